/*
 * Runs the launcher as a child process in a private home, steers its window with xdotool and
 * follows it through a diagnostics document that is polled from disk. Desk supplies one
 * environment for both the launcher and xdotool, so they meet on the same display; Window gives
 * each run its own folder and takes click positions from the document. The release helpers put a
 * game on an HTTP server and install it or break the installation off. ServiceSwitch relays to
 * that server from a port of its own that can be switched on and off, using one accepting thread
 * and one thread per connection.
 */
#include "window_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kes::updates::Json;

namespace kes::test {
namespace {

// The path prefix under which releases are served and which the launcher gets in --url; both sides
// must use the same one.
constexpr char base[] = "/kestrane-desktop";

// Without a line break find() gives npos and the whole text is returned.
std::string firstLine(std::string const& text) { return text.substr(0, text.find('\n')); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A non-blocking listener on 127.0.0.1:port (0: the system's pick); -1 when the port is taken.
int listenOn(std::uint16_t port) {
    // Non-blocking because acceptLoop() accepts while it holds the mutex: a blocking accept would
    // shut out on() and off(). Close-on-exec keeps started programs from inheriting the socket,
    // which would hold the port open after off().
    int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return -1;
    // Lets on() bind the port again while connections from an earlier period still linger in
    // TIME_WAIT.
    int const yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 64) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

// Stores an answer to the statistics question before any launcher starts, so the window need not
// ask.
Desk::Desk() { writeFile(state() / "launcher" / "preferences.json", R"({"shareStatistics": true})"); }

// The argument only selects this constructor, which leaves the preferences file unwritten.
Desk::Desk(Unanswered) {}

EnvChanges Desk::environment() const {
    auto variables = homeAt(home.path());
    // xdotool speaks only X11, so the window has to be an X11 client on this display. insert()
    // keeps a name that is already set, whereas the loop below overwrites: extraEnvironment has
    // the last word.
    variables.insert({{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "x11"}});
    for (auto const& [name, value] : extraEnvironment) variables[name] = value;
    return variables;
}

// Built anew at each call, so a change to extraEnvironment reaches the processes started after it
// and none that already run.
LauncherRunner Desk::launcher() const { return LauncherRunner(state(), {}, environment()); }

ProcessResult Desk::command(std::vector<std::string> const& arguments) const { return launcher().run(arguments); }

Window::Window(Desk const& desk, std::vector<std::string> const& arguments) : desk_(desk) {
    // Counts across all desks of the test process, so two windows on one desk never share a folder
    // and neither reads the other's document.
    static std::atomic<int> windows{0};
    folder_ = desk.home / ("window-" + std::to_string(++windows));
    fs::create_directories(folder_);
    diagnostics_ = folder_ / "diagnostics.json";
    capture_ = folder_ / "capture.png";
    // The caller's arguments follow these, so a repeated option such as --capture comes later and
    // takes effect. document() still reads the path given here, so a caller should not pass
    // another --diagnostics.
    std::vector<std::string> command = {"--diagnostics", diagnostics_.string(), "--capture", capture_.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child_ = desk.launcher().start(command, folder_ / "out", folder_ / "err");
}

Json Window::document() const {
    // Null stands for "nothing written yet", which is normal just after the start; callers have to
    // test for it.
    if (!fs::exists(diagnostics_)) return nullptr;
    try {
        return Json::parse(readFile(diagnostics_));
    } catch (std::exception const&) {
        return nullptr;  // replaced whole by the window, so only a vanished file gets here
    }
}

Json Window::waitFor(std::string const& what, std::function<bool(Json const&)> const& condition,
                     std::chrono::seconds timeout) {
    auto const deadline = Clock::now() + timeout;
    Json last;
    while (true) {
        last = document();
        // The condition comes before the checks on the process and the clock. A window that has
        // already ended can still satisfy it with its last document, and it is tried at least once
        // even with a timeout of zero.
        if (!last.is_null() && condition(last)) return last;
        if (!child_->running())
            throw std::runtime_error("the window ended (status " + std::to_string(child_->status()) +
                                     ") while waiting for " + what + "\nstderr: " + errors() +
                                     "\nlast document: " + last.dump());
        if (Clock::now() > deadline)
            throw std::runtime_error("waited " + std::to_string(timeout.count()) + " s for " + what +
                                     "\nlast document: " + last.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Rect Window::item(std::string const& name) const {
    Json const doc = document();
    // The null test has to come first, as a null document has no items to look into.
    if (doc.is_null() || !doc["items"].contains(name))
        throw std::runtime_error("no rectangle for \"" + name + "\" in " + doc.dump());
    auto const& r = doc["items"][name];
    return {r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>(), r.at(3).get<double>()};
}

void Window::click(std::string const& name) {
    Rect const r = item(name);
    // --sync waits until a window with such a title exists. The search may print several ids, one
    // per line, and the first is taken.
    auto const window = firstLine(xdotool(desk_, {"search", "--sync", "--name", "^Kestrane"}));
    xdotool(desk_, {"mousemove", "--window", window, std::to_string(std::lround(r.x + r.w / 2)),
                    std::to_string(std::lround(r.y + r.h / 2)), "click", "1"});
}

Json Window::clickUntil(std::string const& name, std::string const& what,
                        std::function<bool(Json const&)> const& condition) {
    // Clicks up to three times and waits 5 seconds after each, so the action behind the button
    // must bear being repeated. click() stands outside the try: a missing rectangle or a failing
    // xdotool ends the attempts at once.
    for (int attempt = 1;; ++attempt) {
        click(name);
        try {
            return waitFor(what, condition, std::chrono::seconds(5));
        } catch (std::runtime_error const&) {
            // A window that has ended cannot react to another click, so its error is passed on
            // without further attempts.
            if (attempt == 3 || !child_->running()) throw;
        }
    }
}

// Returns -1 if the process still runs at the deadline and leaves it running; killing it is up to
// the caller.
int Window::wait(std::chrono::seconds timeout) {
    auto const deadline = Clock::now() + timeout;
    while (child_->running()) {
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child_->status();
}

// Asks the window to end with SIGTERM and kills it only if it is still there after 30 seconds. The
// result is then -1, so a forced end can be told from an exit. A window that had already ended
// just gives its status.
int Window::close() {
    if (child_->running()) ::kill(child_->pid(), SIGTERM);
    int const status = wait(std::chrono::seconds(30));
    if (status < 0) child_->kill(SIGKILL);
    return status;
}

std::string Window::errors() const { return readFile(folder_ / "err"); }

namespace {

Image cropped(Image const& image, std::optional<Rect> const& region) {
    if (!region) return image;
    // The corner is clamped first, so the room left for width and height cannot be negative. A
    // region reaching past the edge shrinks: x 950 and width 100 in an image 1000 wide give a
    // width of 50. Fractions are cut off.
    int const x = std::clamp(static_cast<int>(region->x), 0, image.width);
    int const y = std::clamp(static_cast<int>(region->y), 0, image.height);
    int const w = std::clamp(static_cast<int>(region->w), 0, image.width - x);
    int const h = std::clamp(static_cast<int>(region->h), 0, image.height - y);
    Image part{w, h, {}};
    for (int row = y; row < y + h; ++row) {
        // Four bytes per pixel, row after row: in an image 1000 wide, row 2 and x 10 start at byte
        // (2000 + 10) * 4 = 8040. The cast comes before the multiplication, so the offset is not
        // computed in int.
        auto const from = image.rgba.begin() + (static_cast<std::ptrdiff_t>(row) * image.width + x) * 4;
        part.rgba.insert(part.rgba.end(), from, from + static_cast<std::ptrdiff_t>(w) * 4);
    }
    return part;
}

bool updatingReferences() {
    char const* value = std::getenv("KES_UPDATE_REFERENCES");
    return value && std::string(value) == "1";
}

} // namespace

void compareWithReference(fs::path const& capture, std::string const& name, std::optional<Rect> const& region) {
    auto const reference = fs::path(KES_GUI_REFERENCES) / (name + ".png");
    // In this mode nothing is compared. The capture is stored whole, without the region, which is
    // applied to both images only when they are compared.
    if (updatingReferences()) {
        fs::create_directories(reference.parent_path());
        fs::copy_file(capture, reference, fs::copy_options::overwrite_existing);
        return;
    }
    // ASSERT_TRUE needs a function returning void and leaves only this one, so the calling test
    // goes on after a missing reference.
    ASSERT_TRUE(fs::exists(reference)) << reference << " is missing; run with KES_UPDATE_REFERENCES=1, look at it "
                                       << "and keep it once it shows the right screen";
    auto const difference = compareImages(cropped(readPng(capture), region), cropped(readPng(reference), region));
    // Another rasteriser or driver moves edges by a pixel; a changed label,
    // colour or widget changes whole blocks.
    EXPECT_LT(difference.mean, 2.5) << name << ": capture " << capture;
    EXPECT_LT(difference.worst, 30) << name << ": capture " << capture;
}

std::string xdotool(Desk const& desk, std::vector<std::string> const& arguments) {
    // An absolute path, since fakeOpener() can reduce the PATH of this same environment to a
    // single folder.
    std::vector<std::string> command = {"/usr/bin/xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto const result = runProcess(command, desk.environment());
    if (result.status != 0) {
        std::ostringstream text;
        for (auto const& argument : arguments) text << ' ' << argument;
        throw std::runtime_error("xdotool" + text.str() + " failed: " + result.err);
    }
    return result.out;
}

// Fills the asset with a repeated line and cuts it to exactly assetBytes. With a tag of one
// character the line has 30 bytes, so 100 bytes take four lines, 120 bytes, cut to 100. The tag is
// part of the content, so releases with different tags differ in their asset and its digest.
GameRelease::GameRelease(std::string const& game, std::string const& tag, std::size_t assetBytes) {
    std::string const line = "Kestrane world data, build " + tag + ".\n";
    while (asset.size() < assetBytes) asset += line;
    asset.resize(assetBytes);
    release.files = {{"assets/world.pak", asset}, {"kestrane", game, true}};
    // Manifest and digest describe the files as they are now; changing the release or the asset
    // later does not update them.
    manifest = manifestOf(release);
    assetDigest_ = digestOf(asset);
}

std::uint64_t GameRelease::totalBytes() const {
    std::uint64_t total = 0;
    for (auto const& file : filesOf(release)) total += file.content.size();
    return total;
}

std::vector<std::string> serviceArguments(HttpServer const& server) {
    return {"--url", server.url(base), "--allow-local-http"};
}

fs::path fakeOpener(Desk& desk, bool present) {
    auto const bin = desk.home / "bin";
    auto const opened = desk.home / "opened";
    fs::create_directories(bin);
    if (present) {
        // Written under a temporary name and then renamed, so a test polling for the file never
        // reads half an address. mv needs its full path because PATH holds only the bin folder.
        writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".tmp' && /bin/mv '" +
                                        opened.string() + ".tmp' '" + opened.string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    // Replaces PATH instead of extending it, so without the script a search through PATH finds no
    // xdg-open, not even an installed one.
    desk.extraEnvironment["PATH"] = bin.string();
    return opened;
}

ProcessResult flushStatistics(Desk const& desk, HttpServer& server) {
    // Forgets earlier requests, so that a test does not take them for requests of this flush.
    server.clearRequests();
    auto arguments = serviceArguments(server);
    arguments.push_back("--telemetry-flush");
    return desk.command(arguments);
}

// The options apply to the call for the asset alone; serveRelease() gets none of them.
void serve(HttpServer& server, GameRelease const& game, ServeOptions assetOptions) {
    serveRelease(server, game.release, base, game.manifest);
    serveObject(server, base, game.asset, std::move(assetOptions));
}

void installFromCommandLine(Desk const& desk, HttpServer& server, GameRelease const& game) {
    serve(server, game);
    auto arguments = serviceArguments(server);
    arguments.push_back("--install");
    auto const result = desk.command(arguments);
    if (result.status != 0) throw std::runtime_error("--install failed: " + result.err);
}

// Binds port 0 to learn a free port and closes the socket again, so nothing listens there until
// on(). The number stays the same from then on, and arguments() can be handed out before the
// service is switched on.
ServiceSwitch::ServiceSwitch(HttpServer const& server) : target_(server.port()) {
    int const socket = listenOn(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("service switch: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    ::close(socket);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: only the accepting thread adds to relays_, so once it has been joined the
// list can be walked without the lock. The listener is closed last, when no thread uses it any
// more.
ServiceSwitch::~ServiceSwitch() {
    stopping_ = true;
    acceptor_.join();
    for (auto& relay : relays_) relay.join();
    off();
}

void ServiceSwitch::on() {
    std::lock_guard lock(mutex_);
    // Switching on twice is harmless; a second listenOn() would fail, as the port is in use by the
    // first.
    if (listener_ >= 0) return;
    listener_ = listenOn(port_);
    if (listener_ < 0) throw std::runtime_error("service switch: port " + std::to_string(port_) + " was taken");
}

// Stops new connections only; those already handed to a relay go on until one side ends them.
void ServiceSwitch::off() {
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

std::vector<std::string> ServiceSwitch::arguments() const {
    return {"--url", "http://127.0.0.1:" + std::to_string(port_) + base, "--allow-local-http"};
}

void ServiceSwitch::acceptLoop() {
    while (!stopping_) {
        {
            // The lock spans the test and the accept, so off() cannot close the descriptor between
            // them. It is released before the sleep, which gives on() and off() their turn.
            std::lock_guard lock(mutex_);
            // -1 covers both a switched-off service and no client waiting. On Linux the accepted
            // socket does not inherit the non-blocking mode, so a send in relay() waits for room
            // instead of failing.
            int const client = listener_ < 0 ? -1 : ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Owns the client socket and closes it on every path. If the server cannot be reached, the client
// just sees its connection close.
void ServiceSwitch::relay(int client) {
    int const upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(target_);
    if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        int const ends[2] = {client, upstream};
        bool open[2] = {true, true};  // each side still sends
        char buffer[16384];
        while (!stopping_ && (open[0] || open[1])) {
            pollfd descriptors[2] = {{ends[0], short(open[0] ? POLLIN : 0), 0}, {ends[1], short(open[1] ? POLLIN : 0), 0}};
            // The timeout of 100 ms brings the loop back to stopping_ even when neither side
            // sends.
            if (::poll(descriptors, 2, 100) <= 0) continue;
            bool broken = false;
            for (int from = 0; from < 2 && !broken; ++from) {
                if (!(descriptors[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t const n = ::recv(ends[from], buffer, sizeof buffer, 0);
                // Zero is the end of one direction only. It is passed on by shutting down the
                // other socket's sending side, so a client that has finished its request still
                // receives the answer. A negative result ends the whole relay.
                if (n <= 0) {
                    open[from] = false;
                    ::shutdown(ends[1 - from], SHUT_WR);
                    broken = n < 0;
                    continue;
                }
                // send() may take only part: if 10000 of 16384 bytes go out, the next round sends
                // the remaining 6384. MSG_NOSIGNAL turns a closed peer into an error; otherwise
                // SIGPIPE would end the whole test process.
                for (ssize_t sent = 0; sent < n && !broken;) {
                    ssize_t const m = ::send(ends[1 - from], buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                    broken = m <= 0;
                    sent += m;
                }
            }
            if (broken) break;
        }
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
}

// Keeps "no part file" (nullopt) apart from an empty one (0). The error_code overload does not
// throw when the file is absent.
std::optional<std::uint64_t> partBytes(Desk const& desk, std::string const& digest) {
    auto const part = desk.state() / "objects" / (digest + ".part");
    std::error_code error;
    auto const size = fs::file_size(part, error);
    if (error) return std::nullopt;
    return size;
}

// Leaves the desk with a part file of exactly the given size, or throws. The gate holds the asset
// back after that many bytes, and the installation is killed while it waits.
void interruptInstallation(Desk const& desk, HttpServer& server, GameRelease const& game, std::uint64_t bytes,
                           bool pause) {
    auto const gate = std::make_shared<Gate>();
    serve(server, game, {0, bytes, gate});
    auto arguments = serviceArguments(server);
    arguments.push_back("--install");
    {
        auto const install = desk.launcher().start(arguments, desk.home / "install.out", desk.home / "install.err");
        if (!gate->waitUntilReached()) throw std::runtime_error("--install never reached the asset");
        // Kill only once every byte sent has reached the part file.
        auto const deadline = Clock::now() + std::chrono::seconds(10);
        // Passing the deadline is not an error here; the size check after the kill decides.
        // value_or(0) covers the time before the file exists.
        while (partBytes(desk, game.assetDigest()).value_or(0) < bytes && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // SIGKILL gives the process no chance to tidy up, as in a crash or power cut.
        install->kill(SIGKILL);
    }
    // Released only after the kill, so the installation cannot receive more than the chosen bytes.
    gate->release();
    // An absent file compares unequal to every number, so it fails even when zero bytes were asked
    // for.
    if (partBytes(desk, game.assetDigest()) != bytes)
        throw std::runtime_error("the interrupted installation kept " +
                                 std::to_string(partBytes(desk, game.assetDigest()).value_or(0)) + " bytes, not " +
                                 std::to_string(bytes));
    if (pause) {
        auto const result = desk.command({"--pause-download"});
        if (result.status != 0) throw std::runtime_error("--pause-download failed: " + result.err);
    }
}

} // namespace kes::test
