// The recorder inside the game: opens a recorded session, or carries on the
// one the launcher opened for this run, and hands uploads to a detached
// launcher process.
#include "store.h"

#include <SDL3/SDL.h>

#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kes::statistics {

using namespace detail;

namespace {

// The session the launcher opened when `report` is its report path in this
// state directory; empty otherwise.
std::string launcherSession(fs::path const& state, fs::path const& report) {
    if (report.empty() || report.extension() != ".json") return {};
    auto const sessions = (fs::absolute(state) / "telemetry" / "sessions").lexically_normal();
    auto const file = fs::absolute(report).lexically_normal();
    if (file.parent_path() != sessions) return {};
    return file.stem().string();
}

} // namespace

GameSession::GameSession(fs::path const& state, fs::path const& launcherDirectory, std::string const& commit,
                         std::string url, bool allowLocalHttp, fs::path const& report)
    : store(state / "telemetry"), consent(state), url(std::move(url)), allowLocalHttp(allowLocalHttp) {
    if (!consent.allowed()) return;
    auto const adopted = launcherSession(state, report);
    if (!adopted.empty()) {
        // Without its profile link the session is not (or no longer) being recorded.
        if (!fs::exists(store / "sessions" / (adopted + ".profile.json"))) return;
    } else if (!updates::isLowerHex(commit, 40)) {
        return;
    }
    if (!this->url.empty() || adopted.empty()) {
        client = std::make_unique<updates::Client>(state, this->url, allowLocalHttp);
        launcher = launcherDirectory / updates::launcherExecutable;
        if (!fs::is_regular_file(launcher)) {
            if (auto const root = client->launcherRoot(); !root.empty()) launcher = root / updates::launcherExecutable;
        }
    }
    if (adopted.empty()) {
        reporter = std::make_unique<Reporter>(*client, true);
        session = reporter->launch(commit);
    } else {
        // The launcher counted this launch already: one run of the game is one launch.
        session = adopted;
    }
    if (!session.empty()) reportFile = store / "sessions" / (session + ".json");
}

GameSession::~GameSession() {
    try {
        if (!reportFile.empty()) {
            auto const lock = holdSessions(store);
            if (lock.get() >= 0 && !reportPath().empty())
                updates::atomicJson(store / "sessions" / (session + ".ended"), Json::object());
        }
        tick(true);
    } catch (...) {
        // A game must be able to quit whatever happened to its statistics.
    }
}

void GameSession::stop(bool withdrawn) {
    reportFile.clear();
    SDL_Log("Rendering statistics: %s", "partage des statistiques retiré, cette partie n’est plus enregistrée.");
    if (withdrawn) eraseStatistics(store);
    forgetSession(store, session);
}

fs::path GameSession::reportPath() {
    if (reportFile.empty()) return {};
    try {
        // Withdrawing consent deletes the session's profile link: its absence
        // tells that sharing went off, even if it came back on since.
        bool const withdrawn = !consent.allowed();
        if (withdrawn || !fs::exists(store / "sessions" / (session + ".profile.json"))) stop(withdrawn);
    } catch (std::exception const& error) {
        SDL_Log("Rendering statistics: %s", error.what());
        reportFile.clear();
    }
    return reportFile;
}

bool GameSession::writeReport(Json const& report) {
    if (reportFile.empty()) return false;
    auto const lock = holdSessions(store);
    if (lock.get() < 0 || reportPath().empty()) return false;
    updates::atomicJson(reportFile, report);
    return true;
}

void GameSession::tick(bool force) {
    if (!client || reportFile.empty()) return;
    auto const now = Clock::now();
    if (!force && now < due) return;
    due = now + uploadInterval;
    try {
        if (reportPath().empty()) return;
        if (!fs::is_regular_file(launcher)) return;
        std::vector<std::string> arguments = {launcher.string(), "--telemetry-flush", "--state",
                                              client->stateDirectory.string(), "--url", url};
        if (allowLocalHttp) arguments.emplace_back("--allow-local-http");
        std::vector<char const*> argv;
        for (auto const& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);

        SDL_PropertiesID const properties = SDL_CreateProperties();
        SDL_SetPointerProperty(properties, SDL_PROP_PROCESS_CREATE_ARGS_POINTER, argv.data());
        SDL_SetBooleanProperty(properties, SDL_PROP_PROCESS_CREATE_BACKGROUND_BOOLEAN, true);
        SDL_Process* process = SDL_CreateProcessWithProperties(properties);
        SDL_DestroyProperties(properties);
        // Releasing the handle leaves the process running: it is never waited for.
        if (process) SDL_DestroyProcess(process);
    } catch (std::exception const& error) {
        SDL_Log("Rendering statistics: %s", error.what());
    }
}

} // namespace kes::statistics
