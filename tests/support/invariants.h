// What must hold after any run of the launcher, however it ended: checks
// shared by the fault campaigns. Each returns "" when the property holds, else
// a short description of what is wrong, so a campaign can count and show it.
#pragma once

#include "process.h"
#include "updater.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kes::test {

// A run that may hang: killed once `limit` has passed.
struct BoundedRun {
    int status = -1;  // exit status, 128 + signal when killed by one
    bool hung = false;
    std::string out;
    std::string err;
};
BoundedRun runBounded(std::vector<std::string> const& arguments, EnvChanges const& env,
                      std::filesystem::path const& folder, std::chrono::seconds limit);

// The last line a run wrote on standard error (progress lines end with a
// carriage return and are skipped): the launcher's message.
std::string lastMessage(std::string const& err);

// "" when `message` reads as a French sentence for the player: not empty, no
// text of the C library's errors, no exception or library wording.
std::string notFrench(std::string const& message);

// "" when the run ended by itself, and a failure is status 1 with a French
// message and nothing on standard output (no result printed as a success).
std::string endedWell(BoundedRun const& run);

// "" when COMPONENT/current.json is absent (`absentAllowed`) or one of
// `accepted`, and every file of its release COMPONENT/releases/REVISION has
// its size and digest. `damaged` lists release paths that may still hold the
// content they had before the run (a repair not yet done).
std::string releaseProblem(std::filesystem::path const& component, std::vector<updates::Json> const& accepted,
                           bool absentAllowed, std::vector<std::string> const& damaged = {});

// Every file and folder below `root`, except below `excluded`, with its kind,
// size and digest.
using Tree = std::map<std::string, std::string>;
Tree snapshot(std::filesystem::path const& root, std::vector<std::filesystem::path> const& excluded);
// "" when the trees are equal, else the first path that differs.
std::string treeChange(Tree const& before, Tree const& after);

// Digests of the objects below `objects` whose content matches their name:
// what a later run must not fetch again.
std::vector<std::string> verifiedObjects(std::filesystem::path const& objects);

} // namespace kes::test
