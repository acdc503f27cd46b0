#include "log.h"

#include "json.h"
#include "pace.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>


namespace kes::service {
namespace {

using Json = nlohmann::json;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct LogState {
    std::mutex mutex;
    std::unique_ptr<std::FILE, FileCloser> file;
};

// A streamed response whose line waits for its last bytes. httplib runs the
// post-routing handler, the content provider and the logger of one response
// on the same worker thread, one response at a time, so the state is per thread.
struct Pending {
    std::shared_ptr<LogState> state;
    Json entry;
    std::uint64_t expected = 0;
    std::uint64_t sent = 0;
};
thread_local Pending pending;

std::string now() {
    auto const time = std::chrono::system_clock::now();
    auto const seconds = std::chrono::system_clock::to_time_t(time);
    auto const millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// Decoded paths may hold any byte; the JSON text must stay valid UTF-8 and one line.
std::string text(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json describe(httplib::Request const& request, httplib::Response const& response) {
    Json entry{{"time", now()}, {"method", request.method}, {"path", request.path}, {"status", response.status}};
    if (request.has_header("Range")) entry["range"] = request.get_header_value("Range");
    return entry;
}

std::uint64_t declaredLength(httplib::Response const& response) {
    auto const value = response.get_header_value("Content-Length");
    std::uint64_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
}

void write(LogState& state, Json entry, std::uint64_t bytes) {
    entry["bytes"] = bytes;
    std::string human = entry["method"].get<std::string>() + ' ' + text(entry["path"]) + ' ' +
                        std::to_string(entry["status"].get<int>()) + ' ' + std::to_string(bytes);
    if (entry.contains("range")) human += " range " + text(entry["range"]);
    auto const line = text(entry) + '\n';
    std::lock_guard lock(state.mutex);
    std::cerr << human << '\n';
    if (state.file) {
        std::fwrite(line.data(), 1, line.size(), state.file.get());
        std::fflush(state.file.get());
    }
}

void flushPending(std::uint64_t bytes) {
    auto const state = std::move(pending.state);
    if (state) write(*state, std::move(pending.entry), bytes);
    pending = {};
}

} // namespace

void beforeSending(std::size_t bytes) {
    pace(bytes);
    if (!pending.state) return;
    pending.sent += bytes;
    if (pending.sent >= pending.expected) flushPending(pending.sent);
}

void installRequestLog(httplib::Server& server, std::filesystem::path const& file) {
    auto state = std::make_shared<LogState>();
    if (!file.empty()) {
        state->file.reset(std::fopen(file.c_str(), "ae"));
        if (!state->file) throw std::runtime_error("Écriture impossible : " + file.string());
    }
    // Runs before the head of every response is sent, once its Content-Length
    // is set: a body that is not in the response itself is streamed.
    server.set_post_routing_handler([state](httplib::Request const& request, httplib::Response& response) {
        pending = {};
        bool const head = request.method == "HEAD";
        auto const length = declaredLength(response);
        if (!head && response.body.empty() && length > 0) {
            pending = {state, describe(request, response), length, 0};
            return;
        }
        write(*state, describe(request, response), head ? 0 : response.body.size());
    });
    // Runs after the body: only a stream that stopped short is still waiting here.
    server.set_logger([](httplib::Request const&, httplib::Response const&) {
        if (pending.state) flushPending(pending.sent);
    });
}

} // namespace kes::service
