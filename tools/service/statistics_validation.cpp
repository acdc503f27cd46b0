/*
 * Decides from JSON types and values alone whether a parsed document may go on to storage,
 * changing nothing and answering false for a wrong shape. Both validators establish first that the
 * value is an object, because the key lookups after that rely on it.
 */
#include "statistics_validation.h"

#include <algorithm>

namespace kes::service {
namespace {

// A missing key gives false just as a wrong type does, so callers need no separate presence check.
bool member(Json const& object, char const* key, bool (Json::*test)() const noexcept) {
    auto const found = object.find(key);
    return found != object.end() && ((*found).*test)();
}

} // namespace

bool lowerHex(Json const& value, std::size_t length) {
    if (!value.is_string()) return false;
    auto const& text = value.get_ref<std::string const&>();
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validProfile(Json const& profile) {
    if (!profile.is_object() || !member(profile, "cpu", &Json::is_string) || !member(profile, "os", &Json::is_string) ||
        !member(profile, "ramMiB", &Json::is_number_integer) ||
        !member(profile, "logicalCores", &Json::is_number_integer) || !member(profile, "gpus", &Json::is_array))
        return false;
    auto const& gpus = profile.at("gpus");
    return std::all_of(gpus.begin(), gpus.end(), [](Json const& gpu) { return gpu.is_string(); });
}

bool validEvent(Json const& event) {
    if (!event.is_object()) return false;
    auto const schema = event.find("schema");
    // The integer test comes first because the JSON library compares numbers across types: 1.0
    // would equal 1, yet is refused here.
    if (schema == event.end() || !schema->is_number_integer() || *schema != 1) return false;
    for (auto const* key : {"id", "installation", "profileHash", "session"})
        if (!event.contains(key) || !lowerHex(event.at(key), 64)) return false;
    // The null default covers a missing kind, so at() runs only on a string; otherwise kind stays
    // empty and the event is refused.
    auto const kind = event.value("kind", Json()).is_string() ? event.at("kind").get<std::string>() : "";
    if (kind == "launch") return member(event, "commit", &Json::is_string);
    if (kind == "performance") return member(event, "report", &Json::is_object);
    return false;
}

} // namespace kes::service
