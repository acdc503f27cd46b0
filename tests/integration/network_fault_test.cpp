// Network faults against the launcher's command-line modes: a connection cut,
// reset or left silent at the start, in the middle and at the end of the
// manifest, of an object and of a range of a chunked update. After each run:
// it ended by itself, a failure is status 1 with one French sentence, the
// installed release is the previous or the new one and verifies file by
// file, nothing outside the state directory changed, and a run without
// faults then completes, reusing what was kept.
//
// KES_NETWORK_FAULTS=all runs every stall as well (bench/run network); by
// default each target is stalled once, in the middle, since a stall lasts
// as long as the launcher's stall limit.
#include "chunks.h"
#include "launcher_runner.h"
#include "network_faults.h"
#include "network_invariants.h"
#include "served_release.h"
#include "test_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Component;
using kes::updates::Json;

namespace {

enum class Mode { install, launcher, chunked };
enum class Target { manifest, object, range };

char const* nameOf(Mode mode) {
    switch (mode) {
    case Mode::install: return "--install";
    case Mode::launcher: return "--update-launcher";
    case Mode::chunked: return "chunked --install";
    }
    return "?";
}
char const* nameOf(Target target) {
    switch (target) {
    case Target::manifest: return "manifest";
    case Target::object: return "object";
    case Target::range: return "range";
    }
    return "?";
}

struct Scenario {
    Mode mode;
    Target target;
    FaultPlan plan;
    std::string name() const {
        return std::string(nameOf(mode)) + " " + nameOf(target) + " " + kes::test::nameOf(plan.fault) + " " +
               kes::test::nameOf(plan.moment);
    }
};

struct Outcome {
    Scenario scenario;
    int status = -1;
    bool hung = false;
    int broken = 0;  // responses the server broke
    double seconds = 0;
    std::string message;
    Problems problems;
};

// Version n of a release for the mode, and the paths of the files whose
// object (or ranges) the fault targets.
struct Versioned {
    Release release;
    std::string object;  // a file that changes between versions
    std::string ranged;  // the chunked file, or empty
};

Versioned version(Mode mode, int n) {
    Versioned v;
    auto const tag = "v" + std::to_string(n);
    if (mode == Mode::launcher) {
        v.release.component = Component::launcher;
        v.release.files = {{"kestrane_launcher", "#!/bin/sh\necho " + tag + "\n", true},
                           {"lib/libgame.so", std::string(300000, 'l') + tag},
                           {"launcher.png", std::string(120000, 'p') + tag}};
        v.object = "lib/libgame.so";
        return v;
    }
    v.release.files = {{"kestrane", "#!/bin/sh\necho " + tag + "\n", true},
                       {"assets/shared.bin", "same in every version"},
                       {"assets/pack.bin", std::string(500000, 'a') + tag},
                       {"assets/small.bin", std::string(90000, 's') + tag}};
    v.object = "assets/pack.bin";
    if (mode == Mode::chunked) {
        v.release.chunkAverage = kes::updates::smallestChunkAverage;
        auto big = randomBytes(kes::updates::chunkedFileSize + (512u << 10), 7);
        if (n > 1)
            for (std::size_t at = big.size() / 2; at < big.size() / 2 + 1000; ++at) big[at] ^= 0x5a;
        v.release.files.push_back({"assets/big.bin", big, false});
        v.ranged = "assets/big.bin";
    }
    return v;
}

std::string contentOf(Release const& release, std::string const& path) {
    for (auto const& file : filesOf(release))
        if (file.path == path) return file.content;
    return {};
}

std::vector<Scenario> scenarios(bool everyStall) {
    std::vector<Scenario> all;
    for (auto const mode : {Mode::install, Mode::launcher, Mode::chunked})
        for (auto const target : {Target::manifest, Target::object, Target::range}) {
            if (target == Target::range && mode != Mode::chunked) continue;
            for (auto const fault : {NetworkFault::cut, NetworkFault::reset, NetworkFault::stall})
                for (auto const moment : {FaultMoment::start, FaultMoment::middle, FaultMoment::end}) {
                    if (fault == NetworkFault::stall && !everyStall && moment != FaultMoment::middle) continue;
                    all.push_back({mode, target, {fault, moment}});
                }
        }
    return all;
}

// Long enough for the launcher's stall limit and its connection timeout on
// every fetch that a stall may hold up; past it, the run counts as hung.
constexpr std::chrono::seconds hangLimit{120};

Outcome runScenario(Scenario const& scenario) {
    Outcome outcome;
    outcome.scenario = scenario;
    auto& problems = outcome.problems;
    HttpServer server;
    TempDir work, scratch;  // the run's output goes to `scratch`, outside what is watched
    auto const state = work / "state";
    fs::create_directories(work / "home");
    auto const runner = LauncherRunner(state, server.url("/svc"), homeAt(work / "home"));
    auto const component = scenario.mode == Mode::launcher ? Component::launcher : Component::game;
    auto const arguments =
        std::vector<std::string>{scenario.mode == Mode::launcher ? "--update-launcher" : "--install"};

    auto const first = version(scenario.mode, 1);
    auto const firstManifest = serveRelease(server, first.release, "/svc");
    auto const setup = runner.run(arguments);
    if (setup.status != 0) {
        problems.push_back("first installation failed: " + setup.err);
        return outcome;
    }
    auto const second = version(scenario.mode, 2);
    auto const secondManifest = serveRelease(server, second.release, "/svc");
    auto const broken = std::make_shared<std::atomic<int>>(0);
    switch (scenario.target) {
    case Target::manifest:
        server.route("/svc/" + manifestPath(component).generic_string(),
                     faultyBytes(secondManifest.dump(), scenario.plan, broken));
        break;
    case Target::object:
    case Target::range: {
        auto const content = contentOf(second.release, scenario.target == Target::object ? second.object : second.ranged);
        server.route("/svc/objects/" + digestOf(content), faultyBytes(content, scenario.plan, broken));
        break;
    }
    }
    server.clearRequests();

    auto const outside = snapshotOutside(work.path(), {state});
    auto const run = runWatched(runner, arguments, hangLimit, scratch.path());
    outcome.status = run.result.status;
    outcome.hung = !run.ended;
    outcome.seconds = run.seconds;
    outcome.broken = broken->load();
    outcome.message = run.result.err;
    if (!outcome.message.empty() && outcome.message.back() == '\n') outcome.message.pop_back();
    auto const add = [&](Problems const& more) { problems.insert(problems.end(), more.begin(), more.end()); };
    if (outcome.broken == 0) problems.push_back("the fault was never reached");
    add(endingProblems(run));
    // Success means the new release, and only then.
    std::vector<Json> const allowed =
        run.result.status == 0 ? std::vector<Json>{secondManifest} : std::vector<Json>{firstManifest, secondManifest};
    add(installedProblems(state, component, allowed));
    add(installedProblems(state, component == Component::game ? Component::launcher : Component::game, {nullptr}));
    add(outside.changes(snapshotOutside(work.path(), {state})));

    // Then without faults: the new release, from what was kept.
    auto const kept = keptObjects(state);
    server.clearRequests();
    auto const again = runWatched(runner, arguments, hangLimit, scratch.path());
    if (again.result.status != 0) problems.push_back("the run after the fault failed: " + again.result.err);
    add(endingProblems(again));
    add(installedProblems(state, component, {secondManifest}));
    add(reuseProblems(kept, objectRequests(server, "/svc")));
    return outcome;
}

// Runs every scenario, several at once: a stall keeps its launcher waiting,
// not working.
std::vector<Outcome> runAll(std::vector<Scenario> const& all) {
    std::vector<Outcome> outcomes(all.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    auto const count = std::min<std::size_t>(all.size(), std::max(4u, std::thread::hardware_concurrency() * 2));
    for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back([&] {
            for (std::size_t index; (index = next++) < all.size();) outcomes[index] = runScenario(all[index]);
        });
    for (auto& worker : workers) worker.join();
    return outcomes;
}

} // namespace

TEST(NetworkFaults, EveryFaultLeavesAnInstalledReleaseAndAFrenchSentence) {
    auto const every = std::getenv("KES_NETWORK_FAULTS") && std::string(std::getenv("KES_NETWORK_FAULTS")) == "all";
    auto const started = std::chrono::steady_clock::now();
    auto const outcomes = runAll(scenarios(every));
    double longestStall = 0;
    int broken = 0, notFrench = 0, hangs = 0;
    std::cout << std::left << std::setw(40) << "case" << std::setw(8) << "status" << std::setw(9) << "seconds"
              << "message\n";
    for (auto const& outcome : outcomes) {
        SCOPED_TRACE(outcome.scenario.name());
        std::cout << std::setw(40) << outcome.scenario.name() << std::setw(8) << outcome.status << std::setw(9)
                  << std::fixed << std::setprecision(1) << outcome.seconds << outcome.message << "\n";
        for (auto const& problem : outcome.problems) ADD_FAILURE() << problem;
        broken += !outcome.problems.empty();
        notFrench += outcome.status == 1 && !isFrenchSentence(outcome.message);
        hangs += outcome.hung;
        if (outcome.scenario.plan.fault == NetworkFault::stall) longestStall = std::max(longestStall, outcome.seconds);
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "network faults: " << outcomes.size() << " injected, " << broken << " broken, " << notFrench
              << " not French, " << hangs << " hangs; longest stall run " << std::setprecision(1) << longestStall
              << " s; " << seconds << " s in all\n";
}
