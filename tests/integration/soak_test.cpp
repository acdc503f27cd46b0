// Random sequences of what a player does to an installation — install,
// pause, a kill -9 in the middle of a download, resume, update, moves
// between two filesystems, uninstall — with network faults between them.
// After every step the checks of network_invariants.h hold, and each
// sequence ends with a run without faults that completes from what was kept.
//
// KES_SOAK_SEQUENCES (10 by default) and KES_SOAK_SEED (1) choose the run;
// the same seed draws the same sequences and faults (bench/run soak).
#include "launcher_runner.h"
#include "network_faults.h"
#include "network_invariants.h"
#include "served_release.h"
#include "test_home.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Component;
using kes::updates::Json;

namespace {

// The order of the values is part of what a seed means: runSequence casts a draw modulo 6 to this
// type. A new step needs the 6 raised as well, and reordering the values gives every seed a
// different sequence.
enum class Step { install, pause, kill, update, move, uninstall };
// The switch has no default, so a compiler that checks enum switches can point out a step without
// a name. The final return covers values outside the enum.
char const* nameOf(Step step) {
    switch (step) {
    case Step::install: return "install";
    case Step::pause: return "pause";
    case Step::kill: return "kill";
    case Step::update: return "update";
    case Step::move: return "move";
    case Step::uninstall: return "uninstall";
    }
    return "?";
}

// Version n: each file changes every (i + 1) versions, so an update fetches
// some objects and keeps others.
Release version(int n) {
    // Integer division sets the pace. From version 1 to 2 the suffixes go from v1, v0, v0, v0 to
    // v2, v1, v0, v0, so packs 0 and 1 change while 2 and 3 keep their digests; the script changes
    // with every version.
    Release release;
    release.files = {{"kestrane", "#!/bin/sh\necho " + std::to_string(n) + "\n", true}};
    for (int i = 0; i < 4; ++i) {
        std::string content(150000 + 40000 * i, static_cast<char>('a' + i));
        content += "v" + std::to_string(n / (i + 1));
        release.files.push_back({"assets/pack" + std::to_string(i) + ".bin", content});
    }
    return release;
}

// A variable set to an empty string counts as unset, so the numeric parsing in the test gets the
// default instead of throwing.
std::string envOr(char const* name, std::string fallback) {
    auto const* value = std::getenv(name);
    return value && *value ? value : fallback;
}

constexpr std::chrono::seconds hangLimit{120};

// Filled by a worker thread and read after the join. Each entry of steps is a label with the step,
// its faults and, except for a kill, the exit status, so a failure can print the whole path that
// led to it.
struct SequenceResult {
    std::vector<std::string> steps;
    Problems problems;
    bool hung = false;
};

// One sequence of `seed`; `other` is a folder on a second filesystem, or empty.
SequenceResult runSequence(std::uint64_t seed, fs::path const& other) {
    SequenceResult result;
    std::mt19937_64 random(seed);
    // Every decision draws from this one generator, so adding, removing or reordering a draw
    // changes everything after it for the same seed.
    auto const chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    HttpServer server;
    TempDir work, scratch;
    auto const state = work / "state";
    fs::create_directories(work / "home");
    fs::create_directories(work / "moves");  // the player's folder, where moves make theirs
    LauncherRunner const runner(state, server.url("/svc"), homeAt(work / "home"));
    // Grows with each move and never shrinks: folders the game has left stay excluded from the
    // outside snapshots too.
    std::vector<fs::path> roots = {state};  // every installation folder used
    int served = 1, moves = 0;
    auto release = version(served);
    auto manifest = serveRelease(server, release, "/svc");
    Json installed = nullptr;

    auto const objects = [&] {
        std::vector<std::string> contents;
        for (auto const& file : filesOf(release)) contents.push_back(file.content);
        return contents;
    };
    // A cut or a reset on the manifest or one object, for the next step.
    auto const armFault = [&] {
        if (!chance(40)) return std::string();
        // Braced initialisers are evaluated left to right, so the two draws have a fixed order; as
        // plain function arguments they could swap between compilers.
        FaultPlan const plan{random() % 2 ? NetworkFault::cut : NetworkFault::reset,
                             static_cast<FaultMoment>(random() % 3)};
        auto const contents = objects();
        // One value more than there are objects, the extra one standing for the manifest: with 5
        // objects, 0 to 4 pick an object and 5 the manifest.
        auto const pick = random() % (contents.size() + 1);
        // Shared ownership, because the route handler outlives this call.
        auto const count = std::make_shared<std::atomic<int>>(0);
        if (pick == contents.size()) {
            server.route("/svc/" + manifestPath(Component::game).generic_string(),
                         faultyBytes(manifest.dump(), plan, count));
            return std::string(" +") + nameOf(plan.fault) + " manifest";
        }
        server.route("/svc/objects/" + digestOf(contents[pick]), faultyBytes(contents[pick], plan, count));
        return std::string(" +") + nameOf(plan.fault) + " object";
    };
    // A file-system fault on one call of the next step's run, when the
    // injector is built (not in the sanitizer trees).
    auto const armIoFault = [&](EnvChanges& environment) {
#ifdef KES_IO_FAULTS
        if (!chance(30)) return std::string();
        static char const* const calls[] = {"open", "write", "fsync", "rename", "link", "unlink", "mkdir", "read"};
        static char const* const errors[] = {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EROFS", "short"};
        std::string under = work.path().string();
        if (!other.empty()) under += ":" + other.string();
        auto const* call = calls[random() % std::size(calls)];
        // Counts from 1, giving 1 to 40.
        auto const at = 1 + random() % 40;
        auto const* error = errors[random() % std::size(errors)];
        environment.insert({{"LD_PRELOAD", KES_IO_FAULTS},
                            {"KES_FAULT_UNDER", under},
                            {"KES_FAULT_CALLS", call},
                            {"KES_FAULT_AT", std::to_string(at)},
                            {"KES_FAULT_ERROR", error}});
        return std::string(" +") + error + " at " + call + " " + std::to_string(at);
#else
        (void)environment;
        return std::string();
#endif
    };
    auto const add = [&](std::string const& step, Problems const& more) {
        for (auto const& problem : more) result.problems.push_back(step + ": " + problem);
    };
    // No current.json gives a null Json, the same value installed starts with, so "nothing
    // installed" has a single form in the comparisons.
    auto const readInstalled = [&]() -> Json {
        auto const current = installationRootOf(state) / "current.json";
        return fs::exists(current) ? Json::parse(readFile(current)) : Json();
    };

    // Gives 4 to 9 steps.
    int const length = 4 + static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) {
        auto const step = static_cast<Step>(random() % 6);
        auto label = std::string(nameOf(step)) + armFault();
        // Taken before the step and compared after it. The launcher's output goes to scratch, a
        // separate folder, so it does not show up as a change in work.
        auto const outside = snapshotOutside(work.path(), roots);
        // The states the step may leave behind. Pause and move keep this single entry, so they
        // must not change what is installed; the other steps widen or replace it.
        std::vector<Json> allowed = {installed};
        WatchedRun run;
        if (step == Step::kill) {
            // Killed while an object is on its way, or at a random moment
            // when there is nothing to fetch.
            auto const gate = std::make_shared<Gate>();
            auto const contents = objects();
            auto const& held = contents[random() % contents.size()];
            // The size is divided by 2 to 5: an object of 150002 bytes with a divisor of 3 gives
            // 50000.
            serveObject(server, "/svc", held, {0, held.size() / (2 + random() % 4), gate});
            {
                auto const child = runner.start({"--install"}, scratch / "kill.out", scratch / "kill.err");
                if (!gate->waitUntilReached(std::chrono::milliseconds(2000 + random() % 100)))
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
                // Must come before the gate is released, or the held download could go on and
                // finish before the kill.
                child->kill(SIGKILL);
            }
            gate->release();
            serveObject(server, "/svc", held);
            // The kill can land on either side of the switch to the new release, so both the
            // former state and the served manifest are accepted.
            allowed.push_back(manifest);
        } else {
            std::vector<std::string> arguments;
            switch (step) {
            case Step::update:
                // The served version stays raised even if this update fails, so later installs and
                // the final run aim at the new release.
                release = version(++served);
                manifest = serveRelease(server, release, "/svc");
                [[fallthrough]];
            case Step::install: arguments = {"--install"}; break;
            case Step::pause: arguments = {"--pause-download"}; break;
            case Step::move: {
                // With a second filesystem the moves alternate, starting there: move 0 goes to
                // other, move 1 to work/moves, and so on. The seed in the name keeps sequences
                // that share other apart, and the counter gives every move a fresh folder.
                auto const target = (!other.empty() && moves % 2 == 0 ? other : work / "moves") /
                                    ("s" + std::to_string(seed) + "-" + std::to_string(moves));
                ++moves;
                roots.push_back(target);
                arguments = {"--move-game", target.string()};
                break;
            }
            case Step::uninstall: arguments = {"--uninstall-game"}; break;
            case Step::kill: break;
            }
            // The disk fault goes into a copy, so the environment of runner stays unchanged for
            // later steps and the final run.
            auto faulty = runner;
            label += armIoFault(faulty.environment);
            run = runWatched(faulty, arguments, hangLimit, scratch.path());
            result.hung = result.hung || !run.ended;
            add(label, endingProblems(run));
            if (step == Step::install || step == Step::update) {
                allowed.push_back(manifest);
                // Success leaves no choice: the served manifest must be the installed one. A
                // failed run may have stopped before or after the switch.
                if (run.result.status == 0) allowed = {manifest};
            }
            // A successful uninstall must leave nothing; a failed one may leave the former release
            // or nothing, but no third state.
            if (step == Step::uninstall) allowed = run.result.status == 0 ? std::vector<Json>{nullptr}
                                                                         : std::vector<Json>{installed, nullptr};
            label += " → " + std::to_string(run.result.status);
        }
        result.steps.push_back(label);
        add(label, installedProblems(state, Component::game, allowed));
        // These runs only ever install the game, so a launcher component must never appear.
        add(label, installedProblems(state, Component::launcher, {nullptr}));
        add(label, outside.changes(snapshotOutside(work.path(), roots)));
        try {
            // Read back from disk rather than assumed, since several outcomes can be allowed. If
            // it cannot be parsed, the problem is recorded and the previous value stays the
            // baseline for the next step.
            installed = readInstalled();
        } catch (std::exception const& e) {
            add(label, {std::string("current.json unreadable: ") + e.what()});
        }
        // Faults last one step.
        serveRelease(server, release, "/svc");
    }

    // Without faults, the served release is installed from what was kept.
    auto const kept = keptObjects(state);
    // Leaves only the final run's requests in the log, so reuseProblems can compare them with the
    // objects kept before it.
    server.clearRequests();
    auto const last = runWatched(runner, {"--install"}, hangLimit, scratch.path());
    result.hung = result.hung || !last.ended;
    if (last.result.status != 0) result.problems.push_back("final install failed: " + last.result.err);
    add("final install", endingProblems(last));
    add("final install", installedProblems(state, Component::game, {manifest}));
    add("final install", reuseProblems(kept, objectRequests(server, "/svc")));
    return result;
}

} // namespace

TEST(Soak, RandomSequencesWithNetworkAndDiskFaultsKeepEveryInvariant) {
    auto const sequences = std::stoi(envOr("KES_SOAK_SEQUENCES", "10"));
    auto const seed = std::stoull(envOr("KES_SOAK_SEED", "1"));
    // The second filesystem: a small tmpfs, which needs root.
    SmallTmpfs tmpfs(256u << 20);
    fs::path other;
    if (tmpfs.available()) other = tmpfs.path();
    else std::cout << "soak: moves stay on one filesystem (a tmpfs needs root)\n";

    auto const started = std::chrono::steady_clock::now();
    // Sized up front: each worker writes only the element of the index it took, so the results
    // need no lock.
    std::vector<SequenceResult> results(static_cast<std::size_t>(sequences));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    // hardware_concurrency may return 0, hence the minimum of two workers.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        workers.emplace_back([&] {
            for (int index; (index = next++) < sequences;)
                results[static_cast<std::size_t>(index)] = runSequence(seed * 1000003 + static_cast<std::uint64_t>(index), other);
        });
    for (auto& worker : workers) worker.join();

    int broken = 0, hangs = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto const& result = results[i];
        // Counts sequences, not problems: one with three problems adds 1 here but reports three
        // failures below.
        broken += !result.problems.empty();
        hangs += result.hung;
        if (result.problems.empty()) continue;
        std::string steps;
        for (auto const& step : result.steps) steps += "\n  " + step;
        for (auto const& problem : result.problems) ADD_FAILURE() << "sequence " << i << ": " << problem << steps;
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "soak: " << sequences << " sequences (seed " << seed << "), " << broken << " broken, " << hangs
              << " hangs, " << static_cast<int>(seconds) << " s\n";
}
