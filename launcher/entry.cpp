#include "launcher.h"

#include "desktop_shortcut.h"
#include "restart.h"
#include "shell.h"
#include "telemetry.h"
#include "updater.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes {

namespace {

constexpr char usage[] =
    "Kestrane launcher [--offline] [--check | --install | --check-launcher | --update-launcher] "
    "[--state path] [--url https://...]";

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

struct Settings {
    fs::path state;
    std::string url = defaultServiceUrl;
    fs::path moveTarget;
    fs::path shortcutDirectory;
    bool check = false, install = false, checkLauncher = false, updateLauncher = false;
    bool uninstallGame = false, downloadStatus = false, pauseDownload = false;
    bool machineInfo = false, telemetryFlush = false;
};

// Base-10, leading blanks and one sign accepted, stops at the first non-digit.
std::int32_t number(std::string const& text) {
    errno = 0;
    char const* begin = text.c_str();
    char* end = nullptr;
    long long const value = std::strtoll(begin, &end, 10);
    bool digits = false;
    for (char const* p = begin; p < end; ++p) digits = digits || (*p >= '0' && *p <= '9');
    if (!digits || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) fail("stoi");
    return static_cast<std::int32_t>(value);
}

enum class Early { none, help, version };

Early parse(std::vector<std::string> const& arguments, Options& options, Settings& settings) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        auto value = [&]() -> std::string const& {
            if (i + 1 >= arguments.size()) fail("Valeur manquante : " + argument);
            return arguments[++i];
        };
        if (argument == "--state") settings.state = utf8Path(value());
        else if (argument == "--check") settings.check = true;
        else if (argument == "--url") settings.url = value();
        else if (argument == "--install") settings.install = true;
        else if (argument == "--offline") options.offline = true;
        else if (argument == "--allow-local-http") options.allowLocalHttp = true;
        else if (argument == "--no-self-update") options.noSelfUpdate = true;
        else if (argument == "--check-launcher") settings.checkLauncher = true;
        else if (argument == "--update-launcher") settings.updateLauncher = true;
        else if (argument == "--move-game" || argument == "--install-dir") settings.moveTarget = utf8Path(value());
        else if (argument == "--uninstall-game") settings.uninstallGame = true;
        else if (argument == "--download-status") settings.downloadStatus = true;
        else if (argument == "--pause-download") settings.pauseDownload = true;
        else if (argument == "--poll-seconds") options.pollSeconds = number(value());
        else if (argument == "--machine-info") settings.machineInfo = true;
        else if (argument == "--telemetry-flush") settings.telemetryFlush = true;
        else if (argument == "--create-shortcut") settings.shortcutDirectory = utf8Path(value());
        else if (argument == "--frames") options.frames = number(value());
        else if (argument == "--capture") options.capture = utf8Path(value());
        else if (argument == "--diagnostics") options.diagnostics = utf8Path(value());
        else if (argument == "--width") options.width = number(value());
        else if (argument == "--height") options.height = number(value());
        else if (argument == "--launcher-version") return Early::version;
        else if (argument == "--help") return Early::help;
        else fail("Option inconnue : " + argument);
    }
    return Early::none;
}

bool inRange(Options const& o) {
    return o.frames >= 0 && o.width >= 1000 && o.width <= 7680 && o.height >= 640 && o.height <= 4320 &&
           o.pollSeconds >= 1 && o.pollSeconds <= 3600;
}

fs::path preferencePath() {
    char* path = SDL_GetPrefPath("Nivrocast", "Kestrane");
    if (!path) fail(SDL_GetError());
    fs::path result = path;
    SDL_free(path);
    return result;
}

// The instance lock: one launcher per state directory, released with the descriptor.
class InstanceLock {
public:
    explicit InstanceLock(fs::path const& file) {
        descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (descriptor < 0) {
            // Nobody holds it: saying another launcher is open would send the player the wrong way.
            int const error = errno;
            if (error == EROFS || error == EACCES || error == EPERM)
                fail("Dossier du lanceur en lecture seule : " + file.parent_path().string());
            fail("Verrou du lanceur inutilisable : " + file.string());
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            release();
            fail("Un autre lanceur est déjà ouvert.");
        }
    }
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;
    ~InstanceLock() { release(); }
    void release() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

private:
    int descriptor = -1;
};

void print(Json const& document, int indent = -1) { std::cout << document.dump(indent) << '\n' << std::flush; }

// Prints the manifest fetched before any installation; no second check is made.
void checkFamily(updates::Client& client, Settings const& settings) {
    bool const launcher = settings.checkLauncher || settings.updateLauncher;
    auto const manifest = launcher ? client.checkLauncher() : client.check();
    std::atomic<bool> const never{false};
    if (settings.install) client.install(manifest, {}, never);
    if (settings.updateLauncher) client.installLauncher(manifest, {}, never);
    print(manifest, 2);
}

int run(std::vector<std::string> const& arguments) {
    Options options;
    Settings settings;
    switch (parse(arguments, options, settings)) {
    case Early::help: std::cout << usage << '\n'; return 0;
    case Early::version:
        print(Json{{"platform", updates::platform}, {"updateProtocol", updateProtocol}, {"version", version}});
        return 0;
    case Early::none: break;
    }
    if (!inRange(options)) fail("Options du lanceur invalides.");

    fs::path state = settings.state.empty() ? preferencePath() : settings.state;
    updates::Client client(fs::absolute(state), settings.url, options.allowLocalHttp);
    // A background upload started by the game must never keep the player out:
    // it takes only the statistics' own lock, and gives way to a running upload.
    if (settings.telemetryFlush && settings.shortcutDirectory.empty() && !settings.machineInfo) {
        bool const sharing = telemetry::sharingAllowed(client.stateDirectory);
        print(Json{{"sent", sharing && telemetry::Reporter(client, true).flush()}});
        return 0;
    }
    InstanceLock lock(client.stateDirectory / "launcher.lock");

    if (!settings.shortcutDirectory.empty()) {
        auto const shortcut = createDesktopShortcut(baseDirectory() / updates::launcherExecutable,
                                                    client.stateDirectory, settings.shortcutDirectory);
        print(Json{{"shortcut", utf8(shortcut)}});
        return 0;
    }
    if (settings.machineInfo) {
        print(telemetry::machineProfile());
        return 0;
    }
    // A move comes first and the selection goes on: --move-game DIR --check moves, then checks.
    if (!settings.moveTarget.empty()) client.moveGame(settings.moveTarget, {});
    if (settings.uninstallGame) {
        client.uninstallGame();
        print(Json{{"uninstalled", true}});
        return 0;
    }
    if (settings.pauseDownload) client.pauseDownload(true);
    if (settings.pauseDownload || settings.downloadStatus) {
        print(client.pending());
        return 0;
    }
    if (settings.check || settings.install || settings.checkLauncher || settings.updateLauncher) {
        checkFamily(client, settings);
        return 0;
    }
    if (!settings.moveTarget.empty()) {
        print(Json{{"directory", utf8(client.installationRoot())}});
        return 0;
    }
    // A launcher started anywhere else than its installed release switches into it before
    // showing anything; diagnostics runs and --no-self-update stay where they were started.
    if (options.frames == 0 && !options.noSelfUpdate) {
        fs::path const root = client.launcherRoot();
        if (!root.empty() && !sameDirectory(root, baseDirectory())) {
            lock.release();
            restartInto(root, arguments);
        }
    }
    fs::path const restart = graphical(client, options);
    lock.release();
    if (!restart.empty()) restartInto(restart, arguments);
    return 0;
}

} // namespace

int launcherMain(std::vector<std::string> const& arguments) {
    try {
        return run(arguments);
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n' << std::flush;
        if (arguments.size() <= 1) {
            SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kestrane — Lanceur", error.what(), nullptr);
        }
        return 1;
    }
}

} // namespace kes
