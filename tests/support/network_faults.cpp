/*
 * Builds an HTTP handler that breaks its first answer and sends the later ones whole. A request is
 * first turned into a complete response in memory, paired with the size of its body. The handler
 * then sends all of it, or a prefix whose length the planned moment sets, and ends the exchange as
 * the planned fault says. One atomic flag, shared by the handler's copies, picks the request that
 * gets the fault.
 */
#include "network_faults.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kes::test {

char const* nameOf(NetworkFault fault) {
    switch (fault) {
    case NetworkFault::cut: return "cut";
    case NetworkFault::reset: return "reset";
    case NetworkFault::stall: return "stall";
    }
    return "?";
}

char const* nameOf(FaultMoment moment) {
    switch (moment) {
    case FaultMoment::start: return "start";
    case FaultMoment::middle: return "middle";
    case FaultMoment::end: return "end";
    }
    return "?";
}

namespace {

// The whole response serveBytes would give: 200, 206 with Content-Range, or 416.
std::pair<std::string, std::size_t> responseTo(HttpRequest const& request, std::string const& content) {
    auto const range = request.header("Range");
    if (!range) return {httpResponse(200, content), content.size()};
    auto const asked = rangeOf(*range);
    // Past this check the content has at least one byte, so content.size() - 1 below cannot wrap.
    if (!asked || asked->first >= content.size())
        return {httpResponse(416, {}, {{"Content-Range", "bytes */" + std::to_string(content.size())}}), 0};
    auto const first = asked->first;
    // Both ends are inclusive: of 10 bytes, a range from 4 with no end gives end 9 and a body of
    // 6.
    auto const end = std::min<std::uint64_t>(asked->second.value_or(content.size() - 1), content.size() - 1);
    auto const body = content.substr(first, end - first + 1);
    auto const contentRange =
        "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + std::to_string(content.size());
    return {httpResponse(206, body, {{"Content-Range", contentRange}}), body.size()};
}

} // namespace

HttpHandler faultyBytes(std::string content, FaultPlan plan, FaultCount broken) {
    auto const armed = std::make_shared<std::atomic<bool>>(true);
    return [content = std::move(content), plan, broken, armed](HttpRequest const& request, HttpConnection& connection) {
        auto const [whole, bodySize] = responseTo(request, content);
        // exchange() hands the old value to one caller only, so of several simultaneous requests a
        // single one is broken.
        if (!armed->exchange(false)) {
            connection.send(whole);
            return;
        }
        ++*broken;
        auto const head = whole.size() - bodySize;
        std::size_t sent = 0;
        switch (plan.moment) {
        case FaultMoment::start: sent = 0; break;
        // With a head of 200 bytes and a body of 1000, 700 bytes are sent.
        case FaultMoment::middle: sent = head + bodySize / 2; break;
        case FaultMoment::end: sent = whole.size() - (bodySize > 0 ? 1 : 0); break;
        }
        if (!connection.send(std::string_view(whole).substr(0, sent))) return;
        switch (plan.fault) {
        case NetworkFault::cut: break;  // the server's usual close, early
        case NetworkFault::reset: connection.reset(); break;
        case NetworkFault::stall: connection.pause(plan.stall); break;
        }
    };
}

} // namespace kes::test
