// Faults the campaign (campaign.cpp) found, each kept as a case of its own:
// the launcher run with one file-system call failing, and what it left.
#include "invariants.h"
#include "launcher_runner.h"
#include "manifest_builder.h"
#include "served_release.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

namespace {

class IoFault : public ::testing::Test {
protected:
    HttpServer server;
    TempDir work;
    fs::path state = work / "state";
    Json manifest = serveRelease(server, game(), "/svc");

    static Release game() {
        Release release;
        release.files = {{"data/maps.bin", std::string(3000, 'm')}, {"data/sounds.bin", std::string(9000, 's')}};
        return release;
    }

    // The launcher with call `at` of `family` failing with `error` (0: none);
    // returns the run and the calls of the family it made.
    std::pair<BoundedRun, long> faulted(std::vector<std::string> const& arguments, std::string const& family, long at,
                                        std::string const& error) {
        auto env = headless();
        auto const report = work / "fault.report";
        fs::remove(report);
        env.insert({{"LD_PRELOAD", KES_IO_FAULTS},
                    {"KES_FAULT_UNDER", work.path().string()},
                    {"KES_FAULT_CALLS", family},
                    {"KES_FAULT_AT", std::to_string(at)},
                    {"KES_FAULT_ERROR", error},
                    {"KES_FAULT_REPORT", report.string()}});
        auto run = runBounded(LauncherRunner(state, server.url("/svc")).command(arguments), env, work.path(),
                              std::chrono::seconds(60));
        long calls = 0;
        std::istringstream(readFile(report)) >> calls;
        return {run, calls};
    }
};

} // namespace

// The disk's own refusals used to reach the player as the C++ library wrote
// them ("filesystem error: cannot rename: Input/output error [...]").
TEST_F(IoFault, DiskRefusalsReachThePlayerInFrench) {
    struct Case {
        char const* family;
        char const* error;
    };
    Case const cases[] = {{"rename", "EIO"}, {"rename", "ENOSPC"}, {"rename", "EDQUOT"}, {"rename", "EACCES"},
                          {"rename", "EROFS"}, {"mkdir", "EIO"}, {"open", "EROFS"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.error);
        fs::remove_all(state);
        auto const [run, calls] = faulted({"--install"}, c.family, 1, c.error);
        ASSERT_GT(calls, 0);
        EXPECT_EQ(endedWell(run), "");
        EXPECT_NE(run.status, 0);
    }
}

TEST(PlayerMessage, SystemAndLibraryErrorsBecomeFrenchSentences) {
    fs::path const file = "/jeux/kestrane/current.json";
    for (int code : {EIO, ENOSPC, EDQUOT, EACCES, EPERM, EROFS, ENOENT, ENOTEMPTY, EXDEV, EMFILE, ELOOP}) {
        SCOPED_TRACE(code);
        auto const message =
            kes::updates::playerMessage(fs::filesystem_error("rename", file, std::error_code(code, std::generic_category())));
        EXPECT_EQ(notFrench(message), "");
        EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    }
    std::string damaged;
    try {
        damaged = Json::parse("{broken").dump();
    } catch (std::exception const& error) {
        damaged = kes::updates::playerMessage(error);
    }
    EXPECT_EQ(notFrench(damaged), "");
    // The client's own sentences are already the player's.
    EXPECT_EQ(kes::updates::playerMessage(std::runtime_error("Lecture impossible : /x")), "Lecture impossible : /x");
}

// Uninstalling removed the releases before current.json: a stop part-way
// left a record naming a release with files missing, which still read as
// installed.
TEST_F(IoFault, AStoppedUninstallLeavesTheWholeGameOrNone) {
    auto const install = LauncherRunner(state, server.url("/svc")).run({"--install"});
    ASSERT_EQ(install.status, 0) << install.err;
    ASSERT_EQ(runProcess({"/bin/cp", "-a", state.string(), (work / "installed").string()}).status, 0);
    for (char const* family : {"open", "unlink"}) {
        auto const calls = faulted({"--uninstall-game"}, family, 0, "EIO").second;
        ASSERT_GT(calls, 0);
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE(std::string(family) + " #" + std::to_string(at));
            fs::remove_all(state);
            ASSERT_EQ(runProcess({"/bin/cp", "-a", (work / "installed").string(), state.string()}).status, 0);
            auto const run = faulted({"--uninstall-game"}, family, at, "EIO").first;
            EXPECT_EQ(endedWell(run), "");
            EXPECT_EQ(releaseProblem(state, {manifest}, true), "");
        }
    }
}
