// The form in which PostgreSQL queues an event for folding: whatever folding
// reads of an event comes back from it unchanged.
#include "service/statistics/event.h"

#include <gtest/gtest.h>

using kes::service::Json;
using kes::service::statistics::Arrival;
using kes::service::statistics::decode;
using kes::service::statistics::encode;

namespace {

// The default of 64 characters is the length of a SHA-256 digest in hexadecimal; callers pass 40
// for a commit.
std::string hex(char c, std::size_t n = 64) { return std::string(n, c); }

Arrival launch(std::string const& commit) {
    Arrival out{hex('1'), hex('2'), hex('3'), commit, {}, 0, 0, std::nullopt};
    return out;
}

// The sample total is added up from the buckets after they are moved into the report, so the two
// agree: {167, 1100} and {1000, 100} give 1200.
Arrival report(std::map<std::int64_t, std::int64_t> buckets, std::int64_t frames, bool editor,
               std::optional<std::string> commit) {
    // The event's own commit stays empty, as only a launch fills it; a commit named by a report
    // goes into out.report.commit.
    Arrival out{hex('4'), hex('5'), hex('6'), std::nullopt, {}, 0, 0, std::nullopt};
    out.report.buckets = std::move(buckets);
    for (auto const& [bucket, count] : out.report.buckets) out.report.samples += count;
    out.report.frames = frames;
    out.report.editor = editor;
    out.report.commit = std::move(commit);
    return out;
}

} // namespace

TEST(StatisticsEvent, EveryEventComesBackFromItsQueuedForm) {
    struct Case {
        char const* name;
        Arrival event;
    };
    std::vector<Case> const cases = {
        {"launch", launch(hex('a', 40))},
        // A launch's commit is not checked on arrival: any text comes back.
        {"launch naming an odd commit", launch("pas un commit")},
        {"report naming its commit", report({{167, 1100}, {1000, 100}}, 5000, false, hex('b', 40))},
        {"editor report", report({{0, 3}, {80, 7}}, 10, true, std::nullopt)},
        {"report without samples", report({}, 42, false, std::nullopt)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Order, reception time and stored commit reach decode as separate arguments. The encoded
        // event holds none of these values, so a match shows that they were taken from there.
        auto expected = c.event;
        expected.order = 17;
        expected.received = 1738324800;
        expected.storedCommit = hex('c', 40);
        EXPECT_EQ(decode(encode(c.event).dump(), 17, 1738324800, hex('c', 40)), expected);
    }
}

TEST(StatisticsEvent, TextOfAnotherFormIsNoEvent) {
    // Empty text, an array, a bare string and a truncated object: each must give an empty result,
    // not an exception.
    for (auto const* text : {"", "[]", "\"launch\"", "{\"id\""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode(text, 1, 1, std::nullopt), std::nullopt);
    }
}
