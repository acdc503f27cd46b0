// What the statistics routes accept. Anything else is refused before it
// reaches the database.
#pragma once

#include "json.h"

#include <cstddef>

namespace kes::service {

using Json = nlohmann::json;

// A string of exactly `length` lower-case hexadecimal digits.
bool lowerHex(Json const& value, std::size_t length);

// {"cpu": string, "os": string, "ramMiB": integer, "logicalCores": integer,
//  "gpus": [string...]}; other members are kept but not looked at.
bool validProfile(Json const& profile);

// {"schema": 1, "id", "installation", "profileHash", "session": 64 hex each,
//  "kind": "launch" with a string "commit", or "performance" with an object
//  "report"}. The report's own members are read leniently when stored.
bool validEvent(Json const& event);

} // namespace kes::service
