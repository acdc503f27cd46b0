// Driving the launcher's window from tests: a private display and home, the
// window process with its diagnostics document, clicks through xdotool, and a
// small game release served by the scriptable test server.
#pragma once

#include "display.h"
#include "launcher_runner.h"
#include "process.h"
#include "served_release.h"
#include "test_home.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {

// A display, a home with its own XDG folders and a state directory: what one
// player's machine looks like to the launcher.
class Desk {
public:
    // A player who answered yes to the statistics question at an earlier
    // start: the window shows the screen a test is about, and shares as before.
    Desk();
    // A first start: the question is still to be asked.
    enum Unanswered { unanswered };
    explicit Desk(Unanswered);

    Display display;
    TempDir home;
    EnvChanges extraEnvironment;  // on top of the desk's own, for the windows started afterwards
    std::filesystem::path state() const { return home / "state"; }
    EnvChanges environment() const;
    // The launcher on the desk's state directory, display and home.
    LauncherRunner launcher() const;
    // The launcher's command line on the same state directory (no window).
    ProcessResult command(std::vector<std::string> const& arguments) const;
};

// Widget rectangle from the diagnostics document: [x, y, w, h].
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

// The launcher window, started with --state, --diagnostics and --capture in
// the desk's home, followed by `arguments`. Killed at destruction if still
// running.
class Window {
public:
    Window(Desk const& desk, std::vector<std::string> const& arguments);

    std::filesystem::path const& diagnostics() const { return diagnostics_; }
    std::filesystem::path const& capture() const { return capture_; }

    // The document of the last frame; null before the first one.
    updates::Json document() const;
    // Polls the document until `condition` holds and returns that document;
    // throws with `what` and the last document on timeout or when the window ends.
    updates::Json waitFor(std::string const& what, std::function<bool(updates::Json const&)> const& condition,
                          std::chrono::seconds timeout = std::chrono::seconds(30));
    // A rectangle the current document records; throws when absent.
    Rect item(std::string const& name) const;
    // Moves the pointer to the centre of the widget and presses the left button.
    void click(std::string const& name);
    // Clicks like a player who clicks again when nothing happened: up to three
    // times, each followed by up to five seconds of waiting for `condition`.
    updates::Json clickUntil(std::string const& name, std::string const& what,
                             std::function<bool(updates::Json const&)> const& condition);
    // Asks the window to close like the desktop does (SIGTERM becomes a quit
    // event) and returns the exit status.
    int close();
    // Waits for the window to end by itself; -1 after the timeout.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    std::string errors() const;

private:
    Desk const& desk_;
    std::filesystem::path folder_;
    std::filesystem::path diagnostics_;
    std::filesystem::path capture_;
    std::unique_ptr<Child> child_;
};

// Compares a capture with its reviewed reference in tests/gui/reference
// (NAME.png), or replaces the reference when KES_UPDATE_REFERENCES=1: look at
// it before keeping it. With a region, only that part of both is compared:
// the rest may show what changes from run to run (a temporary folder).
void compareWithReference(std::filesystem::path const& capture, std::string const& name,
                          std::optional<Rect> const& region = std::nullopt);

// Runs xdotool on the desk's display; throws when it fails.
std::string xdotool(Desk const& desk, std::vector<std::string> const& arguments);

// A game release with one large asset listed first, so that an installation
// spends nearly all its time on that one object and a byte count of it shows
// up unchanged in the progress. `game` becomes the "kestrane" program.
struct GameRelease {
    Release release;
    updates::Json manifest;
    std::string asset;  // content of the large asset

    explicit GameRelease(std::string const& game = "#!/bin/sh\nexit 0\n", std::string const& tag = "1",
                         std::size_t assetBytes = 3 << 20);
    std::string const& assetDigest() const { return assetDigest_; }
    std::uint64_t totalBytes() const;

private:
    std::string assetDigest_;
};

// Routes the service's game manifest and every object of the release (under
// the base path of serviceArguments); the large asset is served with
// `assetOptions`.
void serve(HttpServer& server, GameRelease const& game, ServeOptions assetOptions = {});

// Installs `game` into the desk's state from the command line.
void installFromCommandLine(Desk const& desk, HttpServer& server, GameRelease const& game);

// Leaves an interrupted installation of `game` in the desk's state: starts
// `--install`, lets the large asset stop after `bytes` and kills the launcher.
// With `pause`, then marks the download paused with `--pause-download`.
void interruptInstallation(Desk const& desk, HttpServer& server, GameRelease const& game, std::uint64_t bytes,
                           bool pause);

// The common part of a window's command line against the test server.
std::vector<std::string> serviceArguments(HttpServer const& server);

// The desk's PATH narrowed to a folder of its own holding, with `present`,
// an xdg-open that writes the address it is given to the returned file (whole,
// through a rename), and without it nothing that could open an address.
std::filesystem::path fakeOpener(Desk& desk, bool present);

// `--telemetry-flush` on the desk's state against the test server, whose
// request log is emptied first.
ProcessResult flushStatistics(Desk const& desk, HttpServer& server);

// A service that stops and comes back on the same address: a port in front of
// `server` that refuses connections while off and relays them both ways while
// on. Starts off.
class ServiceSwitch {
public:
    explicit ServiceSwitch(HttpServer const& server);
    ServiceSwitch(ServiceSwitch const&) = delete;
    ServiceSwitch& operator=(ServiceSwitch const&) = delete;
    ~ServiceSwitch();

    // Listening again once it returns.
    void on();
    // New connections are refused from now on; those already open go on.
    void off();
    // The common part of a window's command line against this address.
    std::vector<std::string> arguments() const;

private:
    void acceptLoop();
    void relay(int client);

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    int listener_ = -1;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

// Bytes of STATE/objects/DIGEST.part, or nullopt when there is none.
std::optional<std::uint64_t> partBytes(Desk const& desk, std::string const& digest);

} // namespace kes::test
