/*
 * Converts a statistics event from its received JSON to an Arrival, and an Arrival to and from a
 * compact JSON text. A set launch marks a launch event; otherwise the report figures count. The
 * compact form leaves out order, received and the stored commit, which decode takes from its
 * caller.
 */
#include "event.h"

#include "../statistics_store.h"
#include "../statistics_validation.h"

#include <algorithm>

namespace kes::service::statistics {
namespace {

// A commit that fails the check is treated like an absent one, so the rest of the report is still
// used.
std::optional<std::string> commitOf(Json const& report) {
    if (auto const commit = report.find("commit"); commit != report.end() && lowerHex(*commit, 40))
        return commit->get<std::string>();
    return std::nullopt;
}

} // namespace

Figures figures(Json const& report) {
    Figures out;
    out.buckets = histogram(report);
    for (auto const& [bucket, count] : out.buckets) out.samples += count;
    out.frames = out.samples;
    // The frame count never falls below the samples: with buckets totalling 7, a reported 5
    // becomes 7 and a reported 10 stays 10. A missing or non-integer count leaves 7.
    if (auto const frames = report.find("frames"); frames != report.end() && frames->is_number_integer())
        out.frames = std::max(out.samples, frames->get<std::int64_t>());
    if (auto const editor = report.find("editor"); editor != report.end() && editor->is_boolean())
        out.editor = editor->get<bool>();
    out.commit = commitOf(report);
    return out;
}

// Any kind other than "launch" is read as a report, and a missing member throws. The order stays 0
// here.
Arrival arrival(Json const& event, std::int64_t received) {
    Arrival out{event.at("id").get<std::string>(), event.at("session").get<std::string>(),
                event.at("profileHash").get<std::string>(), std::nullopt, {}, 0, received, std::nullopt};
    if (event.at("kind") == "launch") out.launch = event.at("commit").get<std::string>();
    else out.report = figures(event.at("report"));
    return out;
}

Json encode(Arrival const& event) {
    Json out = {{"id", event.id}, {"session", event.session}, {"profileHash", event.profileHash}};
    if (event.launch) {
        out["launch"] = *event.launch;
        return out;
    }
    Json buckets = Json::array();
    // Each bucket becomes a pair, such as [16,3], which keeps its key an integer; JSON object keys
    // would have to be strings. The sample total isn't written, since decode adds it up again from
    // the counts.
    for (auto const& [bucket, count] : event.report.buckets) buckets.push_back({bucket, count});
    out["report"] = {{"buckets", buckets}, {"frames", event.report.frames}, {"editor", event.report.editor}};
    if (event.report.commit) out["report"]["commit"] = *event.report.commit;
    return out;
}

std::optional<Arrival> decode(std::string const& text, std::int64_t order, std::int64_t received,
                              std::optional<std::string> storedCommit) {
    auto const in = Json::parse(text, nullptr, false);
    // Parsing without exceptions yields a discarded value for broken text, which isn't an object
    // either. An object with a missing report or a wrongly typed member still throws further down.
    if (!in.is_object()) return std::nullopt;
    Arrival out{in.value("id", ""), in.value("session", ""), in.value("profileHash", ""), std::nullopt, {},
                order, received, std::move(storedCommit)};
    if (in.contains("launch")) {
        out.launch = in.at("launch").get<std::string>();
        return out;
    }
    auto const& report = in.at("report");
    for (auto const& pair : report.at("buckets")) {
        out.report.buckets[pair.at(0).get<std::int64_t>()] = pair.at(1).get<std::int64_t>();
        out.report.samples += pair.at(1).get<std::int64_t>();
    }
    out.report.frames = report.at("frames").get<std::int64_t>();
    out.report.editor = report.at("editor").get<bool>();
    if (report.contains("commit")) out.report.commit = report.at("commit").get<std::string>();
    return out;
}

} // namespace kes::service::statistics
