// Network faults on the scriptable server: a response that stops part way,
// the way a real network breaks.
//
// A fault is a kind (the connection closed, reset, or left silent) and a
// moment (before the first byte of the response, in the middle of its body,
// one byte before its end). faultyBytes() serves a file as serveBytes() does,
// byte ranges included, and breaks the first response it makes; the
// following ones are served whole, so a retry within the same run succeeds.
#pragma once

#include "http_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace kes::test {

enum class NetworkFault { cut, reset, stall };
enum class FaultMoment { start, middle, end };

char const* nameOf(NetworkFault fault);   // "cut", "reset", "stall"
char const* nameOf(FaultMoment moment);   // "start", "middle", "end"

struct FaultPlan {
    NetworkFault fault = NetworkFault::cut;
    FaultMoment moment = FaultMoment::start;
    // How long a stall stays silent before the server closes: far longer
    // than the launcher's own stall limit, so that only the launcher ends it.
    std::chrono::milliseconds stall = std::chrono::seconds(150);
};

// Counts the responses broken so far, shared with the test.
using FaultCount = std::shared_ptr<std::atomic<int>>;

// Serves `content` with byte ranges ("bytes=N-", "bytes=N-M"); the first
// response breaks as `plan` says and adds one to `broken`.
HttpHandler faultyBytes(std::string content, FaultPlan plan, FaultCount broken);

} // namespace kes::test
