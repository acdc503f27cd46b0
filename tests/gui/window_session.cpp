#include "window_session.h"

#include <signal.h>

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

constexpr char base[] = "/kestrane-desktop";

std::string firstLine(std::string const& text) { return text.substr(0, text.find('\n')); }

} // namespace

EnvChanges Desk::environment() const {
    auto variables = homeAt(home.path());
    variables.insert({{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "x11"}});
    return variables;
}

LauncherRunner Desk::launcher() const { return LauncherRunner(state(), {}, environment()); }

ProcessResult Desk::command(std::vector<std::string> const& arguments) const { return launcher().run(arguments); }

Window::Window(Desk const& desk, std::vector<std::string> const& arguments) : desk_(desk) {
    static std::atomic<int> windows{0};
    folder_ = desk.home / ("window-" + std::to_string(++windows));
    fs::create_directories(folder_);
    diagnostics_ = folder_ / "diagnostics.json";
    capture_ = folder_ / "capture.png";
    std::vector<std::string> command = {"--diagnostics", diagnostics_.string(), "--capture", capture_.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child_ = desk.launcher().start(command, folder_ / "out", folder_ / "err");
}

Json Window::document() const {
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
    if (doc.is_null() || !doc["items"].contains(name))
        throw std::runtime_error("no rectangle for \"" + name + "\" in " + doc.dump());
    auto const& r = doc["items"][name];
    return {r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>(), r.at(3).get<double>()};
}

void Window::click(std::string const& name) {
    Rect const r = item(name);
    auto const window = firstLine(xdotool(desk_, {"search", "--sync", "--name", "^Kestrane"}));
    xdotool(desk_, {"mousemove", "--window", window, std::to_string(std::lround(r.x + r.w / 2)),
                    std::to_string(std::lround(r.y + r.h / 2)), "click", "1"});
}

Json Window::clickUntil(std::string const& name, std::string const& what,
                        std::function<bool(Json const&)> const& condition) {
    for (int attempt = 1;; ++attempt) {
        click(name);
        try {
            return waitFor(what, condition, std::chrono::seconds(5));
        } catch (std::runtime_error const&) {
            if (attempt == 3 || !child_->running()) throw;
        }
    }
}

int Window::wait(std::chrono::seconds timeout) {
    auto const deadline = Clock::now() + timeout;
    while (child_->running()) {
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child_->status();
}

int Window::close() {
    if (child_->running()) ::kill(child_->pid(), SIGTERM);
    int const status = wait(std::chrono::seconds(30));
    if (status < 0) child_->kill(SIGKILL);
    return status;
}

std::string Window::errors() const { return readFile(folder_ / "err"); }

std::string xdotool(Desk const& desk, std::vector<std::string> const& arguments) {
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

GameRelease::GameRelease(std::string const& game, std::string const& tag, std::size_t assetBytes) {
    std::string const line = "Kestrane world data, build " + tag + ".\n";
    while (asset.size() < assetBytes) asset += line;
    asset.resize(assetBytes);
    release.files = {{"assets/world.pak", asset}, {"kestrane", game, true}};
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

std::optional<std::uint64_t> partBytes(Desk const& desk, std::string const& digest) {
    auto const part = desk.state() / "objects" / (digest + ".part");
    std::error_code error;
    auto const size = fs::file_size(part, error);
    if (error) return std::nullopt;
    return size;
}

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
        while (partBytes(desk, game.assetDigest()).value_or(0) < bytes && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        install->kill(SIGKILL);
    }
    gate->release();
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
