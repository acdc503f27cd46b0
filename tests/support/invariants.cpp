/*
 * Runs a program under a time limit and judges what it leaves behind: its status and messages, the
 * installed release, a folder tree and an object store. The functions share no state and hand
 * plain values to each other. runBounded fills the record that endedWell reads, which passes the
 * last message on to notFrench. snapshot is meant to be taken before and after a run with the same
 * exclusions, and treeChange compares the two maps.
 */
#include "invariants.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace kes::test {

BoundedRun runBounded(std::vector<std::string> const& arguments, EnvChanges const& env, fs::path const& folder,
                      std::chrono::seconds limit) {
    BoundedRun run;
    auto const out = folder / "run.out", err = folder / "run.err";
    {
        // The inner block ends the Child's lifetime before its output files are read back.
        Child child(arguments, env, out, err);
        auto const deadline = std::chrono::steady_clock::now() + limit;
        auto pause = std::chrono::milliseconds(1);
        while (child.running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                run.hung = true;
                child.kill(SIGKILL);
                break;
            }
            std::this_thread::sleep_for(pause);
            // Pauses go 1, 2, 4, 8, 16, then stay at 20 ms: a short run is noticed quickly, and a
            // long one costs little polling.
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        run.status = child.status();
    }
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

std::string lastMessage(std::string const& err) {
    std::string last;
    std::size_t start = 0;
    while (start < err.size()) {
        auto end = err.find_first_of("\r\n", start);
        if (end == std::string::npos) end = err.size();
        // Only a carriage return marks progress, so "10%\r20%\rfin" gives "fin" even without a
        // final line feed.
        bool const progress = end < err.size() && err[end] == '\r';
        if (auto const line = err.substr(start, end - start); !progress && !line.empty()) last = line;
        start = end + 1;
    }
    return last;
}

std::string notFrench(std::string const& message) {
    if (message.empty()) return "pas de message";
    for (int code = 1; code < 134; ++code) {
        std::string const text = std::strerror(code);
        // Numbers without a message of their own yield "Unknown error N" and are passed over.
        if (text.rfind("Unknown error", 0) != 0 && message.find(text) != std::string::npos)
            return "texte système : " + message;
    }
    std::string lower = message;
    // Taking unsigned char keeps tolower defined for the bytes of accented UTF-8 letters.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (char const* word : {"filesystem", "error", "failed", "cannot", "std::", "basic_", "json.exception",
                             "invalid argument", "no such", "denied", "what()", "errno"})
        if (lower.find(word) != std::string::npos) return "texte de bibliothèque : " + message;
    return "";
}

std::string endedWell(BoundedRun const& run) {
    // Tested before the status, because a run killed at the limit also has a non-zero one (128 + 9
    // = 137) and would be reported as an abnormal end.
    if (run.hung) return "bloqué";
    if (run.status == 0) return "";
    if (run.status != 1) return "fin anormale (" + std::to_string(run.status) + ")";
    if (!run.out.empty()) return "résultat imprimé malgré l’échec";
    if (auto const why = notFrench(lastMessage(run.err)); !why.empty()) return why;
    return "";
}

std::string releaseProblem(fs::path const& component, std::vector<updates::Json> const& accepted,
                           bool absentAllowed, std::vector<std::string> const& damaged) {
    auto const record = component / "current.json";
    std::error_code ec;
    if (!fs::exists(record, ec)) return absentAllowed ? "" : "pas de current.json";
    updates::Json current;
    try {
        current = updates::Json::parse(readFile(record));
    } catch (std::exception const&) {
        return "current.json illisible";
    }
    // The whole document is compared, not just its revision. The member reads below lean on this:
    // a record equal to an accepted manifest has the same files, sizes and digests.
    if (std::find(accepted.begin(), accepted.end(), current) == accepted.end())
        return "current.json nomme une autre version";
    auto const release = component / "releases" / current.value("revision", "");
    for (auto const& file : current["files"]) {
        auto const name = file["path"].get<std::string>();
        auto const path = release / name;
        // A listed file is skipped entirely, so even its absence passes.
        if (std::find(damaged.begin(), damaged.end(), name) != damaged.end()) continue;
        // The checks run from cheap to costly; a file of the wrong size is never hashed.
        if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != file["size"].get<std::uint64_t>() ||
            updates::sha256(path) != file["sha256"].get<std::string>())
            return "fichier abîmé : " + name;
    }
    return "";
}

Tree snapshot(fs::path const& root, std::vector<fs::path> const& excluded) {
    Tree tree;
    std::error_code ec;
    // A missing root gives an empty tree, so whatever is created there later shows up as added.
    if (!fs::exists(root, ec)) return tree;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto const path = it->path();
        if (std::any_of(excluded.begin(), excluded.end(), [&](fs::path const& skip) { return path == skip; })) {
            // Exclusion matches the exact path only; without this call the iterator would still
            // descend and list the folder's children.
            it.disable_recursion_pending();
            continue;
        }
        auto const name = path.lexically_relative(root).string();
        // Links are tested first because is_directory follows them; a link is recorded by its
        // target, not by what lies behind it.
        if (it->is_symlink(ec)) tree[name] = "lien " + fs::read_symlink(path, ec).string();
        else if (it->is_directory(ec)) tree[name] = "dossier";
        else tree[name] = std::to_string(fs::file_size(path, ec)) + " " + updates::sha256(path);
    }
    return tree;
}

std::string treeChange(Tree const& before, Tree const& after) {
    for (auto const& [name, what] : before) {
        auto const found = after.find(name);
        if (found == after.end()) return "disparu : " + name;
        if (found->second != what) return "changé : " + name;
    }
    // Missing and changed entries were handled above, so only additions remain to be found.
    for (auto const& [name, what] : after)
        if (!before.contains(name)) return "apparu : " + name;
    return "";
}

std::vector<std::string> verifiedObjects(fs::path const& objects) {
    std::vector<std::string> digests;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(objects, ec)) {
        auto const name = entry.path().filename().string();
        // A SHA-256 digest in hexadecimal has 64 digits, so files with names of another length are
        // dismissed without hashing. A partly written object fails the comparison with its name.
        if (name.size() == 64 && entry.is_regular_file(ec) && updates::sha256(entry.path()) == name)
            digests.push_back(name);
    }
    return digests;
}

} // namespace kes::test
