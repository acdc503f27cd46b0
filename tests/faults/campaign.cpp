// Fails every file-system call of each launcher operation in turn, with each
// error that call can meet, and checks what the run left (invariants.h).
//
//   io_fault_campaign [--every K] [--only OPERATION,...]
//
// For each operation a dry run counts the calls of each family; then call N
// of the family fails (every Kth call with --every), and after the run: it
// ended by itself, a failure is a French sentence, the records name a
// complete release, nothing outside the state and installation folders
// changed, and a run without faults completes without fetching again what
// was kept. Prints one line per operation and the total; exits 1 when
// anything was broken, not French or hung.
#include "http_server.h"
#include "invariants.h"
#include "launcher_runner.h"
#include "manifest_builder.h"
#include "served_release.h"
#include "chunks.h"
#include "statistics.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Component;
using kes::updates::Json;

namespace {

// Runs the launcher as a child process and makes one of its file-system calls fail at a time,
// through a library preloaded into it. Campaign::run walks the operations that build describes;
// sweep makes a dry run per family to learn how many calls there are, and one then rebuilds the
// case, injects a single fault, checks what is left and runs the same command again without
// faults. What differs between operations sits in the closures of Operation. The cases share one
// HTTP server and one case folder, which fresh wipes and refills, so they must run one after
// another. Problems add up in Tally, and the totals decide the exit code.
struct Family {
    // Must be a name from the table in io_faults.c. A name the injector does not know selects no
    // family, so the dry run counts 0 calls and sweep makes no case for it.
    char const* name;
    // Each error multiplies the cases: a family with 6 calls and 5 errors takes 30 runs, and as
    // many retries.
    std::vector<char const*> errors;
};
// The errors each kind of call meets on a real disk; "short" is a write that
// takes half of what it was given.
std::vector<Family> const families = {
    {"open", {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EROFS"}},
    {"read", {"EIO"}},
    {"write", {"EIO", "ENOSPC", "EDQUOT", "short"}},
    {"fsync", {"EIO", "ENOSPC", "EDQUOT"}},
    {"rename", {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EROFS"}},
    {"link", {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EROFS"}},
    {"unlink", {"EIO", "EACCES", "EROFS"}},
    {"mkdir", {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EROFS"}},
    {"clone", {"EIO", "ENOSPC", "EDQUOT"}},
    {"copy", {"EIO", "ENOSPC", "EDQUOT"}},
    {"truncate", {"EIO", "ENOSPC", "EROFS"}},
};

// The environment variable wins over the path compiled in through the macro of the same name; an
// empty variable counts as unset.
fs::path injector() {
    char const* named = std::getenv("KES_IO_FAULTS");
    return named && *named ? fs::path(named) : fs::path(KES_IO_FAULTS);
}

// The tag goes at the end of every file, so releases "1" and "2" have the same paths and sizes but
// share no content. With a one-letter tag the sizes are 3001 and 9001 bytes for the two data
// files.
Release game(std::string const& tag) {
    Release release;
    release.files = {{"data/maps.bin", std::string(3000, 'm') + tag}, {"data/sounds.bin", std::string(9000, 's') + tag},
                     {"kestrane", "#!/bin/sh\nexit 0\n" + tag, true}};
    return release;
}
// Starts from game("1") whatever the tag, so two chunked releases differ in data/world.pak alone,
// and there only in the few bytes of the tag at its middle. An update between them has almost
// everything in common to reuse.
Release chunked(std::string const& tag) {
    Release release = game("1");
    std::string big(kes::updates::chunkedFileSize + 65536, 0);
    // Gives varied bytes that depend on the index alone: 0, 187 and 119 for i = 0, 1 and 2. It
    // must stay deterministic, because the served release and the expected manifest come from
    // separate calls.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Overwrites as many bytes as the tag has, so the size of the file does not depend on the tag.
    big.replace(big.size() / 2, tag.size(), tag);
    release.files.push_back({"data/world.pak", big});
    release.chunkAverage = 1 << 20;
    return release;
}
// The component sends this release to the launcher's own folder: the checks look for it in
// state/launcher, not beside the game.
Release launcher(std::string const& tag) {
    Release release;
    release.component = Component::launcher;
    release.files = {{"kestrane_launcher", "#!/bin/sh\nexit 0\n" + tag, true}, {"sans.ttf", std::string(4000, 'f') + tag}};
    return release;
}

// One launcher operation as the campaign runs it, in a case folder of its own.
struct Operation {
    // Compared as it stands with the names given to --only, accents included. A comma cannot
    // appear in it, since main splits the list there.
    std::string name;
    // When not empty, run prints the reason and moves on before any state is built; the operation
    // adds nothing to the totals.
    std::string skip;  // why it cannot run here, or ""
    // Used for the dry run, the faulted run and the retry alike, so the command must make sense
    // when given a second time on what the first left.
    std::vector<std::string> arguments;
    // Builds the state before the run, without faults (`folder` is the case's).
    std::function<void(fs::path const& folder)> prepare;
    // "" when what the run left holds (`succeeded`: it exited 0).
    std::function<std::string(fs::path const& folder, bool succeeded)> check;
    // After a run without faults: "" when the goal is reached.
    std::function<std::string(fs::path const& folder)> done;
    // Folders the operation may change, besides the state.
    std::function<std::vector<fs::path>(fs::path const& folder)> owned = [](fs::path const&) {
        // By default none. Folders listed here are also wiped by fresh and added to those the
        // injector watches.
        return std::vector<fs::path>{};
    };
    // Where one looks for the objects a faulted run kept. An operation that moves the game must
    // point this at the new place, or the retry would be judged on the wrong folder.
    std::function<fs::path(fs::path const& folder)> objects = [](fs::path const& folder) {
        return folder / "state/objects";
    };
};

// Counts problems rather than failed cases: one case can add to notFrench for its message and then
// to broken for its state. injected can be lower than cases, when a run ended without reaching the
// chosen call.
struct Tally {
    long calls = 0, injected = 0, broken = 0, notFrench = 0, hangs = 0, cases = 0;
    double seconds = 0;
    std::string byFamily;  // the calls of each family, for the log
};

class Campaign {
public:
    Campaign(int every, std::set<std::string> only) : every_(every), only_(std::move(only)) {}

    // Returns 0 only when no problem of any of the three kinds was counted. A preparation or a dry
    // run that fails throws instead, and ends the whole campaign through main.
    int run() {
        // Also mounts the second file system when it can and adds the statistics routes to the
        // server, so it must come before the first sweep.
        auto const operations = build();
        Tally total;
        std::printf("%-22s %7s %7s %9s %7s %9s %6s %8s\n", "opération", "appels", "cas", "injectées", "cassés",
                    "non fr.", "blocs", "durée");
        for (auto const& operation : operations) {
            // An empty set means every operation.
            if (!only_.empty() && !only_.contains(operation.name)) continue;
            if (!operation.skip.empty()) {
                std::printf("%-22s ignorée : %s\n", operation.name.c_str(), operation.skip.c_str());
                continue;
            }
            // The time covers preparations, dry runs and retries too, not just the faulted runs.
            auto const started = std::chrono::steady_clock::now();
            Tally tally = sweep(operation);
            tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf("%-22s %7ld %7ld %9ld %7ld %9ld %6ld %7.1fs\n", operation.name.c_str(), tally.calls, tally.cases,
                        tally.injected, tally.broken, tally.notFrench, tally.hangs, tally.seconds);
            // A campaign can take long; flushing shows each line as soon as its operation is done,
            // even when the output goes to a pipe or a file.
            std::fflush(stdout);
            std::fprintf(stderr, "%s : %s\n", operation.name.c_str(), tally.byFamily.c_str());
            total.calls += tally.calls;
            total.cases += tally.cases;
            total.injected += tally.injected;
            total.broken += tally.broken;
            total.notFrench += tally.notFrench;
            total.hangs += tally.hangs;
        }
        std::printf("faults: %ld injected, %ld broken, %ld not French, %ld hangs\n", total.injected, total.broken,
                    total.notFrench, total.hangs);
        return total.broken || total.notFrench || total.hangs ? 1 : 0;
    }

private:
    // At least 1, as main ensures: with 0 the loop in sweep would not advance.
    int every_;
    std::set<std::string> only_;
    HttpServer server_;
    TempDir work_;
    // Held as a member because the closures of the move to another file system keep paths inside
    // it, which must stay mounted until the last sweep. Null when not run as root.
    std::unique_ptr<SmallTmpfs> other_;
    // Filled by the event route during a run and emptied when a statistics case is prepared. It is
    // kept between the faulted run and the retry, so a delivery in either one counts.
    std::set<std::string> received_;  // statistics events the service got

    LauncherRunner runner(fs::path const& folder) const {
        return LauncherRunner(folder / "state", server_.url("/svc"), headless());
    }
    // For preparations, which run without the injector. A failure here throws, since a case built
    // on a half-made state would say nothing about the fault.
    void mustRun(fs::path const& folder, std::vector<std::string> const& arguments) const {
        auto const result = runner(folder).run(arguments);
        if (result.status != 0) throw std::runtime_error(arguments[0] + " sans faute : " + result.err);
    }

    EnvChanges faultEnvironment(Operation const& operation, fs::path const& folder, std::string const& family,
                                long at, std::string const& error) const {
        // Joined with colons, the form the injector splits. The case folder comes first; the extra
        // ones matter when the operation writes outside it, as the move to another file system
        // does. The injector keeps four folders at most.
        std::string under = folder.string();
        for (auto const& extra : operation.owned(folder)) under += ":" + extra.string();
        auto env = headless();
        env.insert({{"LD_PRELOAD", injector().string()},
                    {"KES_FAULT_UNDER", under},
                    {"KES_FAULT_CALLS", family},
                    {"KES_FAULT_AT", std::to_string(at)},
                    {"KES_FAULT_ERROR", error},
                    {"KES_FAULT_REPORT", (folder / "fault.report").string()}});
        return env;
    }

    // The counts the injector reported: calls of the family, fault made.
    static std::pair<long, bool> report(fs::path const& folder) {
        // Reads the first pair only. The injector appends to its report, so one left by an earlier
        // run would be read in place of the new one; fresh wipes it with the folder.
        std::istringstream in(readFile(folder / "fault.report"));
        long calls = 0;
        int made = 0;
        in >> calls >> made;
        return {calls, made != 0};
    }

    // Rebuilds the case from nothing, so no fault leaks into the next run. The order matters: old
    // folders go first, then the neighbour is written, and prepare runs last on a clean folder.
    fs::path fresh(Operation const& operation) {
        auto const folder = work_ / "case";
        fs::remove_all(folder);
        // An owned folder may lie on another file system, out of reach of the removal above.
        for (auto const& extra : operation.owned(folder)) fs::remove_all(extra);
        fs::create_directories(folder / "neighbour");
        // Stands for a player's file beside the launcher's folders. It is not among the excluded
        // paths of one, so the snapshots catch a run that changes or removes it.
        writeFile(folder / "neighbour/save.txt", "une sauvegarde à laisser telle quelle\n");
        operation.prepare(folder);
        return folder;
    }

    // Adds up the cases of one operation. With 10 calls in a family and --every 4, calls 1, 5 and
    // 9 are failed, each with each error of the family.
    Tally sweep(Operation const& operation) {
        Tally tally;
        for (auto const& family : families) {
            // Needed for each family, because the dry run before it really carried the operation
            // out.
            auto folder = fresh(operation);
            fs::remove(folder / "fault.report");
            // Position 0 matches no call, as the injector counts from 1: the run only counts, and
            // the error named here has no effect.
            auto const dry = runBounded(runner(folder).command(operation.arguments),
                                        faultEnvironment(operation, folder, family.name, 0, "EIO"), folder,
                                        std::chrono::seconds(60));
            // An operation that fails without any fault makes its cases meaningless, so the
            // campaign stops here.
            if (dry.status != 0) throw std::runtime_error(operation.name + " sans faute : " + dry.err);
            long const calls = report(folder).first;
            tally.calls += calls;
            tally.byFamily += std::string(tally.byFamily.empty() ? "" : ", ") + family.name + " " + std::to_string(calls);
            for (long at = 1; at <= calls; at += every_)
                for (auto const* error : family.errors) {
                    // A half write has no meaning for the other families, whatever their list
                    // says.
                    if (std::string(error) == "short" && std::string(family.name) != "write") continue;
                    one(operation, family.name, at, error, tally);
                }
        }
        return tally;
    }

    // Judges one fault in two stages: first the message and the state the faulted run left, then a
    // retry without faults. The first problem found in the state or the retry ends the case; a
    // wrong message alone does not.
    void one(Operation const& operation, std::string const& family, long at, std::string const& error,
             Tally& tally) {
        ++tally.cases;
        auto const folder = fresh(operation);
        // What the run may change, plus the files of the test itself. Both snapshots must use this
        // same list, or the difference between lists would read as a change.
        std::vector<fs::path> excluded = {folder / "state", folder / "run.out", folder / "run.err",
                                          folder / "fault.report"};
        for (auto const& extra : operation.owned(folder)) excluded.push_back(extra);
        auto const before = snapshot(folder, excluded);
        server_.clearRequests();
        auto const run = runBounded(runner(folder).command(operation.arguments),
                                    faultEnvironment(operation, folder, family, at, error), folder,
                                    std::chrono::seconds(60));
        // False when the run ended before call N; the checks below still apply to it.
        bool const made = report(folder).second;
        if (made) ++tally.injected;
        std::string const label = operation.name + " " + family + " #" + std::to_string(at) + " " + error;
        // Counts each problem but prints only the first five of each kind per operation, so that
        // one fault repeated over hundreds of calls does not flood the log.
        auto problem = [&](long& counter, std::string const& what) {
            ++counter;
            if (counter <= 5) std::fprintf(stderr, "%s : %s\n", label.c_str(), what.c_str());
        };
        // The kind of problem is read from the wording endedWell returns: a text starting with
        // "texte", or "pas de message", counts as not French. Changing those words there moves the
        // problem to broken.
        if (auto const why = endedWell(run); !why.empty()) {
            if (run.hung) problem(tally.hangs, why);
            else if (why.starts_with("texte") || why == "pas de message") problem(tally.notFrench, why);
            else problem(tally.broken, why);
        }
        // A hung run has no end state to judge, so neither its state nor a retry is looked at.
        if (run.hung) return;
        // A run may succeed despite the fault, by another way or a second try. The check is then
        // stricter: it wants the goal reached, not just a whole state.
        if (auto const why = operation.check(folder, run.status == 0); !why.empty())
            return problem(tally.broken, (run.status == 0 ? "après un succès : " : "") + why);
        if (auto const why = treeChange(before, snapshot(folder, excluded)); !why.empty())
            return problem(tally.broken, "hors des dossiers du lanceur : " + why);

        // Must be taken before the retry, which adds objects of its own; those would then look as
        // if they had been downloaded twice.
        auto const kept = verifiedObjects(operation.objects(folder));
        // Drops the requests of the faulted run, so that the loop below sees those of the retry
        // alone.
        server_.clearRequests();
        // The same command with the plain environment: no preload, hence no fault.
        auto const again = runBounded(runner(folder).command(operation.arguments), headless(), folder,
                                      std::chrono::seconds(60));
        if (again.hung) return problem(tally.hangs, "bloqué à la reprise");
        if (again.status != 0) return problem(tally.broken, "la reprise échoue : " + lastMessage(again.err));
        if (auto const why = operation.done(folder); !why.empty()) return problem(tally.broken, "après la reprise : " + why);
        for (auto const& request : objectRequests(server_, "/svc")) {
            // The last part of the path is the digest, so a request ending in "/ab12" gives
            // "ab12".
            auto const digest = request.path.substr(request.path.rfind('/') + 1);
            if (std::find(kept.begin(), kept.end(), digest) != kept.end())
                return problem(tally.broken, "objet gardé téléchargé à nouveau : " + digest.substr(0, 12));
        }
    }

    // Describes the operations without running any. The closures outlive this function, so they
    // hold the manifests and releases by value, and reach the server through this.
    std::vector<Operation> build() {
        std::vector<Operation> operations;
        auto const first = manifestOf(game("1")), second = manifestOf(game("2"));
        // Makes a prepare step that serves the given release and installs it for real, so the
        // state comes from the launcher itself and not from files written by hand.
        auto installedGame = [this](Release const& release) {
            return [this, release](fs::path const& folder) {
                serveRelease(server_, release, "/svc");
                mustRun(folder, {"--install"});
            };
        };
        auto serve = [this](Release const& release) { serveRelease(server_, release, "/svc"); };

        operations.push_back({"installation", "", {"--install"},
                              [this, serve](fs::path const& folder) {
                                  serve(game("1"));
                                  fs::create_directories(folder / "state");
                              },
                              [first](fs::path const& folder, bool ok) {
                                  // After a failure, having no release yet is accepted here, hence
                                  // !ok; the updates below pass false, since they start from an
                                  // installed one.
                                  return releaseProblem(folder / "state", {first}, !ok);
                              },
                              [first](fs::path const& folder) { return releaseProblem(folder / "state", {first}, false); }});

        auto const chunkOld = manifestOf(chunked("a")), chunkNew = manifestOf(chunked("b"));
        operations.push_back({"mise à jour par blocs", "", {"--install"},
                              [this, installedGame, serve](fs::path const& folder) {
                                  installedGame(chunked("a"))(folder);
                                  serve(chunked("b"));
                              },
                              [chunkOld, chunkNew](fs::path const& folder, bool ok) {
                                  // A fault can strike before or after the record changes to the
                                  // new release, so either one may be named after a failure, as
                                  // long as it is complete. After a success only the new one will
                                  // do.
                                  return releaseProblem(folder / "state", ok ? std::vector{chunkNew}
                                                                             : std::vector{chunkOld, chunkNew}, false);
                              },
                              [chunkNew](fs::path const& folder) {
                                  return releaseProblem(folder / "state", {chunkNew}, false);
                              }});

        operations.push_back({"réparation", "", {"--install"},
                              [installedGame, first](fs::path const& folder) {
                                  installedGame(game("1"))(folder);
                                  auto const damaged = folder / "state/releases" /
                                                       first["revision"].get<std::string>() / "data/sounds.bin";
                                  fs::remove(damaged);  // a copy of its own, not the object's storage
                                  // The same size as the real file, 9000 bytes and the tag "1", so
                                  // the damage shows in the content and not in the length.
                                  writeFile(damaged, std::string(9001, 'x'));
                              },
                              [first](fs::path const& folder, bool ok) {
                                  // After a failed repair the damaged file may still be damaged;
                                  // it is the one file let off, and the rest of the release must
                                  // hold.
                                  return releaseProblem(folder / "state", {first}, false,
                                                        ok ? std::vector<std::string>{} : std::vector<std::string>{"data/sounds.bin"});
                              },
                              [first](fs::path const& folder) { return releaseProblem(folder / "state", {first}, false); }});

        // Makes the check for a move to target. The game may be at the old place or at the new
        // one, never in a third, and the place the record names must hold the complete release.
        auto moved = [first](fs::path const& target) {
            return [first, target](fs::path const& folder, bool ok) -> std::string {
                std::error_code ec;
                bool const there = fs::exists(folder / "state/installation.json", ec);
                if (ok && !there) return "pas de installation.json";
                // Without installation.json the game is still in the state folder, which is how it
                // was before the move.
                auto const root = there ? fs::path(Json::parse(readFile(folder / "state/installation.json"))["directory"].get<std::string>())
                                        : folder / "state";
                if (root != folder / "state" && root != target) return "installation.json nomme " + root.string();
                return releaseProblem(root, {first}, false);
            };
        };
        auto const inside = [](fs::path const& folder) { return folder / "kestrane-jeu"; };
        // The target is fixed now, before any case exists, so "case" must stay the folder name
        // fresh uses. done is left null here and set just below.
        Operation move{"déplacement", "", {"--move-game", inside(work_ / "case").string()}, installedGame(game("1")),
                       moved(inside(work_ / "case")), nullptr};
        // The goal is the same check with a success assumed, which makes installation.json
        // required.
        move.done = [check = moved(inside(work_ / "case"))](fs::path const& folder) { return check(folder, true); };
        move.owned = [inside](fs::path const& folder) { return std::vector{inside(folder)}; };
        move.objects = [inside](fs::path const& folder) { return inside(folder) / "objects"; };
        operations.push_back(move);

        // Starts as a copy of the move, with its preparation, and changes the paths that depend on
        // the target. Between two file systems a rename fails with EXDEV, so the files have to be
        // copied.
        Operation across = move;
        across.name = "déplacement (autre fs)";
        if (::geteuid() != 0) across.skip = "monter un tmpfs demande root";
        else {
            other_ = std::make_unique<SmallTmpfs>(64 << 20);
            // Root may still be refused a mount, in a container for instance; the operation is
            // then skipped, not failed.
            if (!other_->available()) across.skip = "cette machine ne monte pas de tmpfs";
        }
        if (across.skip.empty()) {
            auto const target = other_->path() / "kestrane-jeu";
            across.arguments = {"--move-game", target.string()};
            across.check = moved(target);
            across.done = [check = moved(target)](fs::path const& folder) { return check(folder, true); };
            across.owned = [target](fs::path const&) { return std::vector{target}; };
            across.objects = [target](fs::path const&) { return target / "objects"; };
        }
        operations.push_back(across);

        // Serves both as the check after a success and as the goal of the retry. An empty releases
        // folder may stay.
        auto uninstalled = [](fs::path const& folder) -> std::string {
            std::error_code ec;
            if (fs::exists(folder / "state/current.json", ec)) return "current.json reste";
            if (fs::exists(folder / "state/releases", ec) && !fs::is_empty(folder / "state/releases", ec))
                return "releases/ reste";
            return "";
        };
        operations.push_back({"désinstallation", "", {"--uninstall-game"}, installedGame(game("1")),
                              [first, uninstalled](fs::path const& folder, bool ok) {
                                  // A failed uninstall must leave the whole game or none of it;
                                  // true accepts that no release is named any more.
                                  return ok ? uninstalled(folder) : releaseProblem(folder / "state", {first}, true);
                              },
                              uninstalled});

        auto const launcherOld = manifestOf(launcher("1")), launcherNew = manifestOf(launcher("2"));
        operations.push_back({"mise à jour du lanceur", "", {"--update-launcher"},
                              [this, serve](fs::path const& folder) {
                                  // Release "1" is installed by the launcher's own update command
                                  // before "2" is served, so the run under test replaces a release
                                  // and does not install a first one.
                                  serve(launcher("1"));
                                  mustRun(folder, {"--update-launcher"});
                                  serve(launcher("2"));
                              },
                              [launcherOld, launcherNew](fs::path const& folder, bool ok) {
                                  return releaseProblem(folder / "state/launcher", ok ? std::vector{launcherNew}
                                                                                      : std::vector{launcherOld, launcherNew}, false);
                              },
                              [launcherNew](fs::path const& folder) {
                                  return releaseProblem(folder / "state/launcher", {launcherNew}, false);
                              }});

        server_.route("/svc/telemetry/profile", respond(200, R"({"needDetails": false})"));
        // Notes the id of each event and answers 200 even when the body cannot be parsed; such a
        // body adds no id, so its event is reported as missing later.
        server_.route("/svc/telemetry/event", [this](HttpRequest const& request, HttpConnection& connection) {
            try {
                received_.insert(Json::parse(request.body).value("id", ""));
            } catch (std::exception const&) {
            }
            connection.send(httpResponse(200, R"({"accepted": true})"));
        });
        // Shared by the three closures below: prepare refills it for each case, and the checks
        // must see that same list.
        auto seeded = std::make_shared<std::vector<std::string>>();
        operations.push_back({"envoi des statistiques", "", {"--telemetry-flush"},
                              [this, seeded](fs::path const& folder) {
                                  writeFile(folder / "state/launcher/preferences.json", R"({"shareStatistics": true})");
                                  // Runs in this process, which has no injector, so the events are
                                  // queued without faults.
                                  kes::updates::Client client(folder / "state", server_.url("/svc"), true);
                                  kes::statistics::Reporter reporter(client, true);
                                  reporter.launch(releaseCommit);
                                  seeded->clear();
                                  // The file name without its extension is the id of the event,
                                  // the same one the service receives.
                                  for (auto const& entry : fs::directory_iterator(folder / "state/telemetry/queue"))
                                      seeded->push_back(entry.path().stem().string());
                                  received_.clear();
                              },
                              [this, seeded](fs::path const& folder, bool) -> std::string {
                                  for (auto const& entry : fs::directory_iterator(folder / "state/telemetry/queue")) {
                                      if (entry.path().extension() != ".json") continue;
                                      try {
                                          if (Json::parse(readFile(entry.path())).is_discarded()) return "événement vide";
                                      } catch (std::exception const&) {
                                          return "événement illisible : " + entry.path().filename().string();
                                      }
                                  }
                                  // An event must have been received or still be in the queue.
                                  // Both at once is accepted: the fault may have struck after the
                                  // delivery, before the file was removed.
                                  for (auto const& id : *seeded)
                                      if (!received_.contains(id) && !fs::exists(folder / "state/telemetry/queue" / (id + ".json")))
                                          return "événement perdu : " + id;
                                  return "";
                              },
                              [this, seeded](fs::path const& folder) -> std::string {
                                  for (auto const& id : *seeded)
                                      if (!received_.contains(id)) return "événement jamais reçu : " + id;
                                  std::error_code ec;
                                  // With the error code, a missing queue folder gives an empty
                                  // loop and counts as an empty queue.
                                  for (auto const& entry : fs::directory_iterator(folder / "state/telemetry/queue", ec))
                                      if (entry.path().extension() == ".json") return "file d’attente non vide";
                                  return "";
                              }});
        return operations;
    }
};

} // namespace

int main(int argc, char** argv) {
    int every = 1;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        // Text that is not a number, 0 and negative values all become 1. An option without its
        // value falls through to the usage message.
        if (argument == "--every" && i + 1 < argc) every = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--only" && i + 1 < argc) {
            std::istringstream list(argv[++i]);
            for (std::string name; std::getline(list, name, ',');) only.insert(name);
        } else {
            std::fprintf(stderr, "usage : io_fault_campaign [--every K] [--only OPÉRATION,...]\n");
            return 2;
        }
    }
    // A campaign that could not be carried out exits 2, apart from the 1 of a campaign that found
    // problems.
    try {
        return Campaign(every, only).run();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "campagne interrompue : %s\n", error.what());
        return 2;
    }
}
