// What must hold after any run of kestrane_launcher, whatever the network
// did to it: checks that return what they found wrong, as sentences for a
// test's report (empty when all is well), so that a campaign can count
// broken states instead of stopping at the first.
//
//   auto const before = snapshotOutside(work, {state});
//   auto const run = runWatched(runner, {"--install"}, limit);
//   problems = endingProblems(run) + installedProblems(state, Component::game, {old, new})
//            + before.changes(snapshotOutside(work, {state}));
#pragma once

#include "http_server.h"
#include "launcher_runner.h"
#include "updater.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kes::test {

using Problems = std::vector<std::string>;

// A run that may hang: ended is false when the limit passed first (the
// launcher was then killed); seconds is how long it ran.
struct WatchedRun {
    ProcessResult result;
    bool ended = true;
    double seconds = 0;
};
WatchedRun runWatched(LauncherRunner const& runner, std::vector<std::string> const& arguments,
                      std::chrono::seconds limit, std::filesystem::path const& scratch);

// One French sentence for the player: one line, a capital first, a full stop
// (or ?/!) last unless it ends naming a file ("Écriture impossible : PATH"),
// and none of the words libraries and the system write (notFrench).
bool isFrenchSentence(std::string const& text);

// The run ended by itself, without a signal, with 0 and a JSON document or
// with 1 and one French sentence on standard error.
Problems endingProblems(WatchedRun const& run);

// The component's installed manifest (the game's under the installation
// root, which installation.json may name; the launcher's in the state
// directory) is one of `allowed` (null: nothing installed) and its release
// holds every file of it with the manifest's size and digest.
Problems installedProblems(std::filesystem::path const& state, updates::Component component,
                           std::vector<updates::Json> const& allowed);

// The game's installation root as the launcher finds it.
std::filesystem::path installationRootOf(std::filesystem::path const& state);

// Every file below `root` except under `skipped` folders: size, mode and
// digest, to tell that nothing else was touched.
struct TreeSnapshot {
    std::map<std::string, std::string> entries;  // relative path → description
    // What differs in `later`: paths added, removed or changed.
    Problems changes(TreeSnapshot const& later) const;
};
TreeSnapshot snapshotOutside(std::filesystem::path const& root, std::vector<std::filesystem::path> const& skipped);

// The objects fully present in the installation root's and the state's
// object folders (names without ".part"), and the part files with their sizes.
struct KeptObjects {
    std::map<std::string, std::uint64_t> complete;
    std::map<std::string, std::uint64_t> parts;
};
KeptObjects keptObjects(std::filesystem::path const& state);

// A run after `kept` asked for none of the complete objects again and
// resumed every part file it asked for (a Range request, not from 0).
Problems reuseProblems(KeptObjects const& kept, std::vector<LoggedRequest> const& objectRequests);

} // namespace kes::test
