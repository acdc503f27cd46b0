// Starting programs as child processes, and the environment handed to them.
//
// Implemented: a program executed directly (no search of PATH) with its own
// argument vector, the caller's environment with some variables changed, a
// working directory, and standard streams inherited, sent to /dev/null or to
// descriptors of the caller. Built on posix_spawn, so a threaded caller is
// never forked: the child shares its memory until the new program runs.
// Left out: process groups and sessions, closing inherited descriptors (ours
// are all opened close-on-exec) and signal settings; no caller needs them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kes {

// Variable name → new value; std::nullopt removes the variable.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>, std::less<>>;

// The calling process's environment, entries "NAME=value" in their order,
// without every entry of a variable named in `changes`, followed by the
// variables `changes` gives a value to.
std::vector<std::string> environmentWith(EnvironmentChanges const& changes);

// The null-terminated pointer array execve and posix_spawn take, pointing into
// `texts`: valid as long as `texts` is neither changed nor destroyed.
std::vector<char*> pointerArray(std::vector<std::string>& texts);

// Where a standard stream of the new program goes: a descriptor of the caller
// (its close-on-exec flag does not matter), or one of these. A failed open's
// -1 therefore leaves the stream inherited.
inline constexpr int inheritStream = -1;
inline constexpr int nullStream = -2;

struct SpawnRequest {
    std::vector<std::string> arguments;  // element 0 is the program's path, executed as it is
    EnvironmentChanges environment;      // applied to the caller's environment
    std::filesystem::path directory;     // working directory; empty keeps the caller's
    int input = inheritStream;
    int output = inheritStream;
    int error = inheritStream;
};

// Starts the program and returns its process id at once; the caller reaps it.
// When the program can't be executed (missing, not executable, a missing
// interpreter, a working directory or stream that can't be set up), the
// returned process has ended with status 127, as a fork child whose exec
// failed would. Throws std::system_error when no process can be made.
pid_t spawn(SpawnRequest const& request);

} // namespace kes
