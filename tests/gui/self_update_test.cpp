// The launcher keeping itself current: the window's check installs a launcher
// release and the process restarts into it; a launcher started outside its
// installed release switches into it before opening a window. The process
// is watched through /proc: the restart keeps its id and replaces its image.
#include "window_session.h"

#include <gtest/gtest.h>
#include <csignal>

#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The marker for a process that never restarted. The tests take LD_LIBRARY_PATH still holding
// exactly this value as proof that the first image is still running, so it must differ from any
// release's lib folder.
constexpr char earlierLibraries[] = "/earlier/lib";
fs::path const buildRelease = KES_LAUNCHER_RELEASE;

// Routes the service's launcher manifest and the release's objects.
Json serveLauncher(HttpServer& server, Release const& release) {
    return serveRelease(server, release, "/kestrane-desktop");
}

// A stand-in launcher that writes down what it was started with, then ends.
Release recordingLauncher(fs::path const& record) {
    // The script writes one item per line: first LD_LIBRARY_PATH, an empty line when it is unset,
    // then its own path and each argument. For a script, $0 is the path handed to exec, not
    // argv[0]. The record's path stands in single quotes, so it must not contain one itself.
    Release release;
    release.component = kes::updates::Component::launcher;
    release.files = {{"kestrane_launcher",
                      "#!/bin/sh\n{ echo \"${LD_LIBRARY_PATH-}\"; printf '%s\\n' \"$0\" \"$@\"; } > '" +
                          record.string() + "'\n",
                      true}};
    return release;
}

// The launcher release this build made, file by file.
Release builtLauncher() {
    Release release;
    release.component = kes::updates::Component::launcher;
    for (auto const& entry : fs::recursive_directory_iterator(buildRelease)) {
        // The check follows symbolic links, so a link to a library is packed under its own name
        // with the content of its target, while folders are skipped and exist only through the
        // relative paths of their files.
        if (!entry.is_regular_file()) continue;
        release.files.push_back({fs::relative(entry.path(), buildRelease).generic_string(), readFile(entry.path()),
                                 (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none});
    }
    return release;
}

// Splits at each separator and keeps empty pieces in the middle, but adds none after a closing
// separator: "a\n\nb\n" gives "a", "" and "b". This suits /proc files too, where each argument
// ends with a NUL. Empty text gives an empty list.
std::vector<std::string> lines(std::string const& text, char separator = '\n') {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

// What /proc tells about a running process.
struct ProcessImage {
    // The kernel reports this path with links already resolved, which is why the tests compare it
    // with canonical paths.
    fs::path executable;
    std::vector<std::string> arguments;
    std::string libraryPath;  // LD_LIBRARY_PATH
    std::string maps;
};

// Takes several separate reads, so a process that restarts in between could give a mixture of two
// images. Callers first wait for a frame or poll until the executable is the expected one. A
// process that has gone makes read_symlink throw.
ProcessImage imageOf(pid_t pid) {
    fs::path const proc = "/proc/" + std::to_string(pid);
    ProcessImage image{fs::read_symlink(proc / "exe"), lines(readFile(proc / "cmdline"), '\0'), "", readFile(proc / "maps")};
    // The kernel shows the environment block the program was started with, so a changed value here
    // comes from a new exec. The prefix "LD_LIBRARY_PATH=" is 16 characters long, hence the substr
    // below.
    for (auto const& variable : lines(readFile(proc / "environ"), '\0'))
        if (variable.starts_with("LD_LIBRARY_PATH=")) image.libraryPath = variable.substr(16);
    return image;
}

// LD_LIBRARY_PATH set for the processes a test starts, so that a restart
// shows by replacing it.
struct EarlierLibraries {
    EarlierLibraries() { ::setenv("LD_LIBRARY_PATH", earlierLibraries, 1); }
    ~EarlierLibraries() { ::unsetenv("LD_LIBRARY_PATH"); }
};

// Installs `release` from the command line and returns its root.
fs::path install(Desk const& desk, HttpServer& server, Release const& release) {
    // The manifest is routed before the command runs, and its revision also names the release
    // folder, so the returned root needs no search of the disk. A failed command is reported with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    Json const manifest = serveLauncher(server, release);
    auto arguments = serviceArguments(server);
    arguments.push_back("--update-launcher");
    auto const result = desk.command(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return desk.state() / "launcher/releases" / manifest["revision"].get<std::string>();
}

// Looks at all requests the server has kept, so a test that installed from the command line first
// must clear them before asking what a window requested.
bool launcherRequested(HttpServer const& server) {
    for (auto const& request : server.requests())
        if (request.path.ends_with("/launcher-linux-x64.json")) return true;
    return false;
}

// A launcher process started from any program file, with a diagnostics document.
class Session {
public:
    Session(Desk const& desk, fs::path const& program, fs::path const& state, std::vector<std::string> extra)
        : diagnostics_(desk.home / "diagnostics.json") {
        // Sessions on one desk share this path. Without the removal, waitFor could accept the
        // document of an earlier session before the new process has written its own.
        fs::remove(diagnostics_);
        auto launcher = desk.launcher();
        launcher.state = state;
        launcher.program = program;
        extra.insert(extra.begin(), {"--diagnostics", diagnostics_.string()});
        // Built from the same settings and the same extra arguments as the start below, so that
        // arguments() can be compared word for word with the process's cmdline. The first element
        // is the program itself.
        arguments_ = launcher.command(extra);
        child_ = launcher.start(extra, desk.home / "out", desk.home / "err");
        err_ = desk.home / "err";
    }
    std::vector<std::string> const& arguments() const { return arguments_; }
    pid_t pid() const { return child_->pid(); }

    // Polls every 20 ms for up to 30 seconds and returns the first document that meets the
    // condition. Otherwise it throws, with the exit status, stderr and last document in the
    // message, so a test stops at the wait that failed.
    Json waitFor(std::string const& what, std::function<bool(Json const&)> const& condition) {
        auto const deadline = Clock::now() + std::chrono::seconds(30);
        Json last;
        while (true) {
            try {
                // The document may be missing or only partly written at this moment. A failed
                // parse counts as no document yet and leads to another try.
                last = Json::parse(readFile(diagnostics_));
            } catch (std::exception const&) {
                last = nullptr;
            }
            if (!last.is_null() && condition(last)) return last;
            // Tested after the condition, so a process that has just ended can still succeed
            // through the last document it left.
            if (!child_->running() || Clock::now() > deadline)
                throw std::runtime_error("no " + what + " (status " + std::to_string(child_->status()) +
                                         ")\nstderr: " + readFile(err_) + "\nlast document: " + last.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int close() {
        child_->kill(SIGTERM);
        return child_->status();
    }
    // Sends no signal, unlike close(), so it is for programs that end by themselves. A restart
    // keeps the process id, so the status is that of whichever program ran last.
    int wait() { return child_->wait(); }
    std::string errors() const { return readFile(err_); }

private:
    fs::path diagnostics_;
    fs::path err_;
    std::vector<std::string> arguments_;
    std::unique_ptr<Child> child_;
};

bool anyFrame(Json const& d) { return d["frames"] >= 1; }

} // namespace

TEST(SelfUpdate, TheWindowsCheckInstallsTheLauncherAndRestartsIntoIt) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        bool restarts;
    };
    // Only the plain start may restart. The frame count of the last case is large so that the run
    // does not reach its end before the test closes it.
    std::vector<Case> const cases = {
        {"a player's start", {}, true},
        {"--no-self-update", {"--no-self-update"}, false},
        {"a diagnostics run", {"--frames", "1000000"}, false},
    };
    EarlierLibraries const earlier;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        HttpServer server;
        auto const record = desk.home / "restarted";
        Json const manifest = serveLauncher(server, recordingLauncher(record));
        serve(server, GameRelease());
        auto arguments = serviceArguments(server);
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto const root = desk.state() / "launcher/releases" / manifest["revision"].get<std::string>();

        Window window(desk, arguments);
        if (c.restarts) {
            // The window's own process ends as the stand-in does, having written what it got.
            ASSERT_EQ(window.wait(), 0) << window.errors();
            std::vector<std::string> expected = {(root / "lib").string(),
                                                 (root / "kestrane_launcher").string(),
                                                 "--state",
                                                 desk.state().string(),
                                                 "--diagnostics",
                                                 window.diagnostics().string(),
                                                 "--capture",
                                                 window.capture().string()};
            expected.insert(expected.end(), arguments.begin(), arguments.end());
            EXPECT_EQ(lines(readFile(record)), expected);
            EXPECT_EQ(Json::parse(readFile(desk.state() / "launcher/current.json")), manifest);
        } else {
            // Waiting for the game check to finish gives the absence checks below their meaning:
            // before that, no launcher request would prove nothing.
            window.waitFor("the game check", [](Json const& d) {
                return d["status"] == "Prêt à installer" && d["busy"] == false;
            });
            EXPECT_FALSE(launcherRequested(server));
            EXPECT_FALSE(fs::exists(desk.state() / "launcher/current.json"));
            EXPECT_EQ(window.close(), 0);
            // Read after the close, so that a restart on the way out would show as well.
            EXPECT_FALSE(fs::exists(record));
        }
    }
}

TEST(SelfUpdate, ALauncherStartedElsewhereSwitchesIntoItsInstalledRelease) {
    enum class Program { build, release, linkedFolder };
    struct Case {
        std::string name;
        Program program;
        std::string state;  // as written on the command line, under the home
        std::vector<std::string> arguments;
        bool switches;
    };
    // --offline keeps the windows from checking: only the start-up switch can restart.
    std::vector<Case> const cases = {
        {"the build's launcher, --offline", Program::build, "state", {"--offline"}, true},
        {"--no-self-update", Program::build, "state", {"--offline", "--no-self-update"}, false},
        {"a diagnostics run", Program::build, "state", {"--offline", "--frames", "1000000"}, false},
        {"the installed release", Program::release, "state", {"--offline"}, false},
        {"a symbolic link to the release's folder", Program::linkedFolder, "state", {"--offline"}, false},
        {"the state written with dot components", Program::release, "./state/./", {"--offline"}, false},
    };
    EarlierLibraries const earlier;
    // All cases share one desk and one installed release, so the state must not change from one
    // case to the next. The real build is installed because each case needs a window that draws.
    Desk desk;
    HttpServer server;
    fs::path const root = install(desk, server, builtLauncher());
    fs::create_directory_symlink(root, desk.home / "linked-release");

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const program = c.program == Program::build     ? fs::path(KES_LAUNCHER)
                                 : c.program == Program::release ? root / "kestrane_launcher"
                                                                 : desk.home / "linked-release/kestrane_launcher";
        // Joining paths does not normalise them, so "./state/./" reaches the command line as
        // written, and the launcher has to recognise it as the same folder.
        fs::path const state = desk.home / c.state;
        Session session(desk, program, state, c.arguments);
        // The switch comes before the window, so after a first frame the process has settled on
        // its final image. Reading /proc earlier could show the program from before the switch.
        session.waitFor("window", anyFrame);
        ProcessImage const image = imageOf(session.pid());
        if (c.switches) {
            auto const expected = fs::canonical(root);
            EXPECT_EQ(image.executable, expected / "kestrane_launcher");
            // Compared with the path as spelled from the state directory, not the canonical one,
            // because this is text the launcher composed and not a link the kernel resolved.
            EXPECT_EQ(image.libraryPath, (root / "lib").string());
            auto arguments = session.arguments();
            // Only the program name changes in a switch; every other argument must arrive as it
            // was given.
            arguments.front() = (root / "kestrane_launcher").string();
            EXPECT_EQ(image.arguments, arguments);
            // Started with the library the release carries, not the build's.
            EXPECT_NE(image.maps.find((expected / "lib/libSDL3.so.0").string()), std::string::npos);
        } else {
            // For the linked folder, this resolves to the release's own program, so the executable
            // alone cannot rule out a restart. The library path and the arguments, which still
            // name the link, do that.
            EXPECT_EQ(image.executable, fs::canonical(program));
            EXPECT_EQ(image.libraryPath, earlierLibraries);
            EXPECT_EQ(image.arguments, session.arguments());
        }
        EXPECT_EQ(session.close(), 0);
    }
}

TEST(SelfUpdate, EqualRevisionsLeaveTheLauncherAsItIs) {
    EarlierLibraries const earlier;
    Desk desk;
    HttpServer server;
    fs::path const root = install(desk, server, builtLauncher());
    serve(server, GameRelease());
    auto const installed = readFile(desk.state() / "launcher/current.json");
    // Drops the requests made by the installation, which did fetch objects, so that the checks
    // below concern the window alone.
    server.clearRequests();

    // Switches into the release at start, whose check then finds the launcher current.
    auto arguments = serviceArguments(server);
    Session session(desk, KES_LAUNCHER, desk.state(), arguments);
    session.waitFor("the game check", [](Json const& d) {
        return d["status"] == "Prêt à installer" && d["busy"] == false && d["online"] == true;
    });
    EXPECT_TRUE(launcherRequested(server));
    EXPECT_TRUE(objectRequests(server, "/kestrane-desktop").empty());
    EXPECT_EQ(imageOf(session.pid()).executable, fs::canonical(root) / "kestrane_launcher");
    EXPECT_EQ(readFile(desk.state() / "launcher/current.json"), installed);
    EXPECT_EQ(std::distance(fs::directory_iterator(desk.state() / "launcher/releases"), fs::directory_iterator()), 1);
    EXPECT_EQ(session.close(), 0);
}

// An executable the system refuses outright (not executable, not a program)
// never will start: refused at the first start, and the started copy runs.
TEST(SelfUpdate, AnInstalledLauncherThatCannotBeExecutedIsRefusedAtOnce) {
    struct Case {
        std::string name;
        std::string content;
        fs::perms mode;
    };
    std::vector<Case> const cases = {
        {"not executable", "#!/bin/sh\nexit 0\n", fs::perms(0644)},
        {"not a program", "not a program\n", fs::perms(0755)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        HttpServer server;
        fs::path const root = install(desk, server, recordingLauncher(desk.home / "restarted"));
        fs::remove(root / "kestrane_launcher");
        writeFile(root / "kestrane_launcher", c.content);
        fs::permissions(root / "kestrane_launcher", c.mode);
        Session session(desk, KES_LAUNCHER, desk.state(), {"--offline"});
        session.waitFor("the started copy's window", anyFrame);
        EXPECT_EQ(imageOf(session.pid()).executable, fs::canonical(KES_LAUNCHER));
        // No release before it: nothing is installed any more.
        EXPECT_FALSE(fs::exists(desk.state() / "launcher/current.json"));
        Json const trial = Json::parse(readFile(desk.state() / "launcher/trial.json"));
        EXPECT_EQ(trial["refused"], Json::array({root.filename().string()}));
        EXPECT_EQ(session.close(), 0);
        EXPECT_EQ(session.errors(), "");
    }
}

TEST(SelfUpdate, ALauncherReleaseThatNeverComesUpIsAbandoned) {
    struct Case {
        std::string name;
        std::string program;  // the release's kestrane_launcher
        int status;           // of a start that switches into it
        int endings;          // starts that end without a window before the refusal
    };
    std::vector<Case> const cases = {
        {"exits with 139", "#!/bin/sh\nexit 139\n", 139, 2},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", 128 + SIGSEGV, 2},
        // The system refuses it outright: refused at the first try, the
        // window comes straight back from the previous release.
        {"not a program", "not a program\n", 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        HttpServer server;
        fs::path const previous = install(desk, server, builtLauncher());
        Json const previousManifest = Json::parse(readFile(desk.state() / "launcher/current.json"));
        serve(server, GameRelease());
        Release bad;
        bad.component = kes::updates::Component::launcher;
        bad.files = {{"kestrane_launcher", c.program, true}};
        Json const badManifest = serveLauncher(server, bad);
        auto arguments = serviceArguments(server);
        arguments.insert(arguments.end(), {"--poll-seconds", "1"});

        // The window of the installed release takes the bad one and restarts into it;
        // the player starts again: both starts end without a window.
        for (int start = 0; start < c.endings; ++start) {
            Session session(desk, KES_LAUNCHER, desk.state(), arguments);
            EXPECT_EQ(session.wait(), c.status) << start;
            EXPECT_EQ(session.errors(), "") << start;
        }
        // The next start opens the previous release's window and says why.
        server.clearRequests();
        Session session(desk, KES_LAUNCHER, desk.state(), arguments);
        session.waitFor("the refusal", [](Json const& d) { return d["message"] == kes::updates::launcherRefusal; });
        EXPECT_EQ(imageOf(session.pid()).executable, fs::canonical(previous) / "kestrane_launcher");
        // Its checks, once a second, never take the refused revision again...
        session.waitFor("a check without the refused release", [&](Json const& d) {
            return launcherRequested(server) && d["busy"] == false && d["frames"] >= 120;
        });
        EXPECT_EQ(Json::parse(readFile(desk.state() / "launcher/current.json")), previousManifest);
        EXPECT_EQ(session.waitFor("the message kept", [](Json const&) { return true; })["message"],
                  kes::updates::launcherRefusal);
        // ...but a later revision is installed and restarted into, and confirms itself.
        Release later = builtLauncher();
        later.files.push_back({"note.txt", "later"});
        Json const laterManifest = serveLauncher(server, later);
        fs::path const laterRoot = desk.state() / "launcher/releases" / laterManifest["revision"].get<std::string>();
        auto const deadline = Clock::now() + std::chrono::seconds(30);
        while (imageOf(session.pid()).executable != laterRoot / "kestrane_launcher" && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(imageOf(session.pid()).executable, fs::canonical(laterRoot) / "kestrane_launcher");
        fs::remove(desk.home / "diagnostics.json");
        session.waitFor("the later release's window", anyFrame);
        Json const trial = Json::parse(readFile(desk.state() / "launcher/trial.json"));
        EXPECT_FALSE(trial.contains("trying")) << trial.dump();
        EXPECT_EQ(trial["refused"], Json::array({badManifest["revision"]}));
        EXPECT_EQ(session.close(), 0);
    }
}

TEST(SelfUpdate, AStartKilledBeforeItsFirstFrameDoesNotCondemnTheRelease) {
    EarlierLibraries const earlier;
    Desk desk;
    HttpServer server;
    fs::path const root = install(desk, server, builtLauncher());
    std::string const revision = root.filename().string();
    // What a start killed before its record, or after the switch but before
    // the first frame, leaves behind.
    for (Json const& left : {Json::object(), Json{{"trying", {{"revision", revision}, {"unconfirmed", 1}}}}}) {
        SCOPED_TRACE(left.dump());
        // Written by hand in place of a real kill, whose timing could not be controlled. A count
        // of 1 must still allow another start; the test above shows a release given up after two
        // failed ones.
        writeFile(desk.state() / "launcher/trial.json", left.dump());
        Session session(desk, KES_LAUNCHER, desk.state(), {"--offline"});
        session.waitFor("window", anyFrame);
        EXPECT_EQ(imageOf(session.pid()).executable, fs::canonical(root) / "kestrane_launcher");
        // Read right after the first frame is reported, so the launcher has to have cleared the
        // attempt by then. In the second case this turns the "trying" entry back into an empty
        // object.
        EXPECT_EQ(Json::parse(readFile(desk.state() / "launcher/trial.json")), Json::object());
        EXPECT_EQ(session.close(), 0);
    }
}

// A release on trial that hangs holding the state's lock, before any frame:
// after 30 s the next start ends it and goes on, the start counted as a
// strike, so that two such starts refuse it and the player gets a window.
TEST(SelfUpdate, AReleaseHangingWithTheLockIsEndedByTheNextStart) {
    Desk desk;
    HttpServer server;
    Release hung;
    hung.component = kes::updates::Component::launcher;
    hung.files = {{"kestrane_launcher",
                   "#!/bin/sh\nexec 9>>'" + (desk.state() / "launcher.lock").string() + "'\nflock -n 9 || exit 3\nexec sleep 600\n",
                   true}};
    fs::path const root = install(desk, server, hung);
    auto const trialFile = desk.state() / "launcher/trial.json";
    // Thirty seconds later, as far as the record can tell.
    auto const age = [&] {
        Json trial = Json::parse(readFile(trialFile));
        trial["trying"]["since"] = trial["trying"]["since"].get<std::int64_t>() - 60;
        kes::updates::atomicJson(trialFile, trial);
    };
    // The start has become the hung release: the script's last exec, holding the lock.
    auto const hanging = [&](pid_t pid) {
        auto const deadline = Clock::now() + std::chrono::seconds(20);
        auto const there = [&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep";
        };
        while (!there() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return there();
    };

    auto const ended = [](kes::test::Child& child) {
        auto const deadline = Clock::now() + std::chrono::seconds(15);
        while (child.running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !child.running();
    };
    auto first = desk.launcher().start({"--offline"}, desk.home / "first.out", desk.home / "first.err");
    ASSERT_TRUE(hanging(first->pid()));
    // Within the 30 s, the lock stands.
    EXPECT_EQ(desk.command({"--offline"}).err, "Un autre lanceur est déjà ouvert.\n");
    age();
    auto second = desk.launcher().start({"--offline"}, desk.home / "second.out", desk.home / "second.err");
    ASSERT_TRUE(ended(*first));
    EXPECT_EQ(first->status(), 128 + SIGTERM);
    ASSERT_TRUE(hanging(second->pid()));
    EXPECT_EQ(Json::parse(readFile(trialFile))["trying"]["unconfirmed"], 2);
    age();
    Session session(desk, KES_LAUNCHER, desk.state(), {"--offline"});
    session.waitFor("the started copy's window", anyFrame);
    ASSERT_TRUE(ended(*second));
    EXPECT_EQ(second->status(), 128 + SIGTERM);
    EXPECT_EQ(Json::parse(readFile(trialFile))["refused"], Json::array({root.filename().string()}));
    EXPECT_EQ(session.close(), 0);
}

// A service that publishes no launcher release answers 404 for its manifest:
// the installation ends with the game's outcome, not with a launcher failure.
TEST(SelfUpdate, AServiceWithoutLauncherReleaseLeavesTheGamesOutcome) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    serve(server, game);
    auto arguments = serviceArguments(server);
    arguments.insert(arguments.end(), {"--width", "1280", "--height", "720"});
    Window window(desk, arguments);
    window.waitFor("the first check", [](Json const& d) {
        return d["status"] == "Prêt à installer" && d["busy"] == false && d["online"] == true;
    });
    EXPECT_TRUE(launcherRequested(server));
    Json const installed = window.clickUntil("play", "the game installed", [](Json const& d) {
        return d["busy"] == false && d["gameCommit"] == releaseCommit;
    });
    EXPECT_EQ(installed["message"], "Votre prochaine aventure vous attend.");
    EXPECT_EQ(installed["status"], "Jeu à jour");
    EXPECT_FALSE(fs::exists(desk.state() / "launcher/current.json"));
    EXPECT_EQ(window.close(), 0) << window.errors();
}
