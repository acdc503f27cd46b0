/*
 * Runs the launcher under a time limit and judges what it left behind: its ending, the installed
 * release, the files around it and the objects it kept. The checks read the disk and the run's
 * captured output, and return their findings as lists of sentences that a caller can join. Two of
 * them compare moments: a TreeSnapshot or a KeptObjects must be taken before the run whose effects
 * it is to judge. The installation root is worked out in one place, so the checks on the game's
 * release and on its objects look in the same folder.
 */
#include "network_invariants.h"

#include "invariants.h"

#include "manifest_builder.h"
#include "process.h"

#include <signal.h>

#include <array>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace kes::test {

using updates::Json;

WatchedRun runWatched(LauncherRunner const& runner, std::vector<std::string> const& arguments,
                      std::chrono::seconds limit, fs::path const& scratch) {
    // The two output files have fixed names in scratch, so runs that overlap in time need a
    // scratch folder each.
    WatchedRun run;
    auto const out = scratch / "watched.out", err = scratch / "watched.err";
    auto const start = std::chrono::steady_clock::now();
    {
        auto const child = runner.start(arguments, out, err);
        while (child->running()) {
            // The limit is tested between sleeps of 20 ms, so run.seconds may exceed it slightly.
            // SIGKILL cannot be caught, which ends even a launcher that ignores other signals.
            if (std::chrono::steady_clock::now() - start > limit) {
                run.ended = false;
                child->kill(SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.result.status = child->status();
    }
    // Measured after the block, so the time includes collecting the status and destroying the
    // child.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.result.out = readFile(out);
    run.result.err = readFile(err);
    return run;
}

bool isFrenchSentence(std::string const& text) {
    auto line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // Final line feeds were dropped above; one that remains means several lines, and an empty text
    // is no sentence either.
    if (line.empty() || line.find('\n') != std::string::npos) return false;
    // Without the cast, a signed char would hold 0xC3 as a negative number and the comparison
    // below would fail.
    auto const first = static_cast<unsigned char>(line.front());
    // A capital, accented capitals (É, À, …) being two bytes from 0xC3.
    if (!((first >= 'A' && first <= 'Z') || first == 0xC3)) return false;
    // A sentence, or one of the launcher's labels naming a file ("Écriture impossible : /…").
    bool const names = line.rfind(" : /") != std::string::npos;
    if (auto const last = line.back(); last != '.' && last != '?' && last != '!' && !names) return false;
    // The system's and the libraries' own texts, as the file-system campaign reads them.
    if (!notFrench(line).empty()) return false;
    // What libcurl, the C library, the standard library and the JSON library write.
    static constexpr std::array<char const*, 26> foreign = {
        "error",   "Error",     "failed",  "Failed",     "failure", "Failure",    "timeout",
        "Timeout", "timed out", "reached", "Couldn't",   "could not", "No such", "denied",
        "what()",  "std::",     "basic_",  "exception",  "errno",   "Connection", "connection was",
        "Operation", "Resolving", "peer",  "Unknown",    "unknown"};
    // The search is by substring and minds case, which is why some words are listed with and
    // without a capital.
    for (auto const* word : foreign)
        if (line.find(word) != std::string::npos) return false;
    return true;
}

Problems endingProblems(WatchedRun const& run) {
    Problems problems;
    auto const& result = run.result;
    // Stops here because the status then tells of the kill, not of the launcher, and would add a
    // misleading second problem.
    if (!run.ended) {
        problems.push_back("hung (killed after " + std::to_string(static_cast<int>(run.seconds)) + " s)");
        return problems;
    }
    // Statuses above 128 stand for 128 plus the signal number: 139 reads as signal 11.
    if (result.status > 128) problems.push_back("ended by signal " + std::to_string(result.status - 128));
    if (result.status == 1) {
        if (!isFrenchSentence(result.err)) problems.push_back("not one French sentence: " + result.err);
        if (!result.out.empty()) problems.push_back("a failure printed on standard output: " + result.out);
    } else if (result.status == 0) {
        try {
            // A parser can report bad input by throwing or by returning a discarded value; the
            // throw sends both to the same message.
            if (Json::parse(result.out).is_discarded()) throw std::runtime_error("discarded");
        } catch (std::exception const&) {
            problems.push_back("success without a JSON document: " + result.out);
        }
        if (!result.err.empty()) problems.push_back("success with a message: " + result.err);
    } else if (result.status >= 0 && result.status <= 128) {
        // Statuses 2 to 128 arrive here; the higher ones were already reported as signals.
        problems.push_back("exit status " + std::to_string(result.status));
    }
    return problems;
}

// Follows installation.json when there is one. It may hold the path as a bare string or as a
// string member of an object, where the first string found wins; with neither, the state directory
// itself is the root.
fs::path installationRootOf(fs::path const& state) {
    auto const pointer = state / "installation.json";
    if (!fs::exists(pointer)) return state;
    auto const document = Json::parse(readFile(pointer));
    if (document.is_string()) return fs::path(document.get<std::string>());
    for (auto const& [key, value] : document.items())
        if (value.is_string()) return fs::path(value.get<std::string>());
    return state;
}

Problems installedProblems(fs::path const& state, updates::Component component, std::vector<Json> const& allowed) {
    Problems problems;
    bool const game = component == updates::Component::game;
    auto const root = game ? installationRootOf(state) : state / "launcher";
    auto const what = std::string(game ? "game" : "launcher");
    auto const current = root / "current.json";
    // Stays null when there is no current.json, so a caller that accepts an empty installation
    // must put a null in allowed.
    Json installed = nullptr;
    if (fs::exists(current)) {
        try {
            installed = Json::parse(readFile(current));
        } catch (std::exception const& e) {
            return {what + " current.json unreadable: " + e.what()};
        }
    }
    // Whole documents are compared, so a manifest with an allowed revision but another file list
    // is refused too.
    if (std::find(allowed.begin(), allowed.end(), installed) == allowed.end()) {
        problems.push_back(what + " current.json names an unexpected release: " +
                           (installed.is_null() ? std::string("none") : installed.value("revision", "?")));
        // The files are not checked against a manifest that is itself unexpected.
        return problems;
    }
    if (installed.is_null()) return problems;
    auto const release = root / "releases" / installed["revision"].get<std::string>();
    for (auto const& entry : installed["files"]) {
        auto const path = release / entry["path"].get<std::string>();
        // The error code turns a missing file into one more problem, where an exception would hide
        // the state of the files after it.
        std::error_code ec;
        auto const size = fs::file_size(path, ec);
        if (ec) {
            // The size is compared first, so a file of the wrong length is reported without being
            // read and hashed.
            problems.push_back(what + " file missing: " + entry["path"].get<std::string>());
        } else if (size != entry["size"].get<std::uint64_t>() ||
                   digestOf(readFile(path)) != entry["sha256"].get<std::string>()) {
            problems.push_back(what + " file differs from its manifest: " + entry["path"].get<std::string>());
        }
    }
    return problems;
}

// Looks both ways: entries missing or different in later, then entries that only later has. A
// renamed file therefore gives two problems, one removed and one added.
Problems TreeSnapshot::changes(TreeSnapshot const& later) const {
    Problems problems;
    for (auto const& [path, description] : entries) {
        auto const found = later.entries.find(path);
        if (found == later.entries.end()) problems.push_back("removed outside: " + path);
        else if (found->second != description) problems.push_back("changed outside: " + path);
    }
    for (auto const& [path, description] : later.entries)
        if (!entries.contains(path)) problems.push_back("added outside: " + path);
    return problems;
}

TreeSnapshot snapshotOutside(fs::path const& root, std::vector<fs::path> const& skipped) {
    TreeSnapshot snapshot;
    std::set<fs::path> skip;
    // Both sides are made canonical, so a folder given through a link or a relative path still
    // matches. The weak form also accepts a folder that does not exist yet.
    for (auto const& folder : skipped) skip.insert(fs::weakly_canonical(folder));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto const path = it->path();
        if (skip.contains(fs::weakly_canonical(path))) {
            // A plain continue would skip the folder's own entry but still descend into it.
            it.disable_recursion_pending();
            continue;
        }
        auto const relative = fs::relative(path, root).string();
        // Describes a link itself, not its target, so a link is recorded by type and mode and its
        // target is not read.
        auto const status = it->symlink_status();
        // The mode is written in decimal: 0644 appears as 420. Times are left out, so rewriting a
        // file with the same bytes is no change.
        std::string description = std::to_string(static_cast<int>(status.type())) + " " +
                                  std::to_string(static_cast<unsigned>(status.permissions()));
        if (status.type() == fs::file_type::regular) description += " " + digestOf(readFile(path));
        snapshot.entries[relative] = description;
    }
    return snapshot;
}

KeptObjects keptObjects(fs::path const& state) {
    KeptObjects kept;
    // The objects of the installation in use: a copy a move could not clean
    // away from the folder it left is not the game's any more.
    for (auto const& folder : {installationRootOf(state) / "objects"}) {
        std::error_code ec;
        // A missing objects folder sets ec and ends the loop at once: nothing is kept.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            auto const name = it->path().filename().string();
            std::error_code sizeError;
            auto const size = it->file_size(sizeError);
            if (sizeError) continue;
            // Strips the five characters of ".part" so that both maps are keyed by digest. A
            // complete object is known by its 64-character name, the length of a SHA-256 in
            // hexadecimal; other names are ignored.
            if (name.ends_with(".part")) kept.parts[name.substr(0, name.size() - 5)] = size;
            else if (name.size() == 64) kept.complete[name] = size;
        }
    }
    return kept;
}

Problems reuseProblems(KeptObjects const& kept, std::vector<LoggedRequest> const& objectRequests) {
    Problems problems;
    for (auto const& request : objectRequests) {
        // The last component of the request path is the object's digest, the key used in kept.
        auto const digest = request.path.substr(request.path.rfind('/') + 1);
        if (kept.complete.contains(digest)) problems.push_back("kept object fetched again: " + digest);
        auto const part = kept.parts.find(digest);
        // An empty part has nothing to resume and may be fetched from the start. For a part of 500
        // bytes, "bytes=500-" passes, while no Range or "bytes=0-" is a problem.
        if (part != kept.parts.end() && part->second > 0 && (!request.range || *request.range == "bytes=0-"))
            problems.push_back("part file not resumed: " + digest);
    }
    return problems;
}

} // namespace kes::test
