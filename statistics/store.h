// Pieces shared by the profile, the reporter and the game-side recorder: the
// store's layout under STATE/telemetry/ and its small file helpers; not installed.
#pragma once

#include "statistics.h"

#include "descriptor.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kes::statistics::detail {

inline constexpr std::uintmax_t reportLimit = 65536;
inline constexpr int deliveriesPerUpload = 64;
inline constexpr std::chrono::seconds uploadInterval{30};
// What was queued of each session's report: {"SESSION": {"digest", "event"}}.
inline constexpr char queuedFile[] = "queued.json";

[[noreturn]] void fail(std::string const& message);
std::string trim(std::string const& text);
// The first line of a small file, trimmed; empty when it cannot be read.
std::string line(std::filesystem::path const& file);
// An unopenable file reads as empty input, hence the library's parse error.
Json read(std::filesystem::path const& file);
// 64 hex digits from 16 random 32-bit words.
std::string randomId();
// Event ids and profile hashes are taken over the ASCII-escaped form, so any
// other producer gets the same digest whatever its string encoding.
std::string digestAscii(Json const& value);
std::filesystem::path storeOf(updates::Client const& client);
void removeEntries(std::filesystem::path const& directory);
// Deletes every queued event, every session file and queued.json: what a
// withdrawal of consent leaves behind is the installation id, the profiles
// and the status. Raises the filesystem's errors.
void eraseStatistics(std::filesystem::path const& store);
// An exclusive lock on STORE/sessions, held while a game checks consent and
// writes its report and while a withdrawal empties the store; waits for the
// other holder. Empty when the folder cannot be opened or locked. Locks of two
// descriptors exclude each other even in one process: never nest them.
Descriptor holdSessions(std::filesystem::path const& store);
// Deletes whichever of a session's files exist (report, profile link, end
// mark) under STORE/sessions; never raises.
void forgetSession(std::filesystem::path const& store, std::string const& session);

} // namespace kes::statistics::detail
