// The recorder inside the game: opens a recorded session and hands uploads to a
// detached launcher process.
#include "store.h"

#include <SDL3/SDL.h>

#include <regex>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kes::telemetry {

using namespace detail;


GameSession::GameSession(fs::path const& state, fs::path const& launcherDirectory, std::string const& commit,
                         std::string url, bool allowLocalHttp)
    : url(std::move(url)), allowLocalHttp(allowLocalHttp) {
    if (!sharingAllowed(state)) return;
    if (!std::regex_match(commit, std::regex("[0-9a-f]{40}"))) return;
    client = std::make_unique<updates::Client>(state, this->url, allowLocalHttp);
    launcher = launcherDirectory / updates::launcherExecutable;
    if (!fs::is_regular_file(launcher)) {
        if (auto const root = client->launcherRoot(); !root.empty()) launcher = root / updates::launcherExecutable;
    }
    reporter = std::make_unique<Reporter>(*client, true);
    session = reporter->launch(commit);
    reportFile = reporter->reportPath(session);
}

GameSession::~GameSession() {
    try {
        if (!reportPath().empty()) updates::atomicJson(storeOf(*client) / "sessions" / (session + ".ended"), Json::object());
        tick(true);
    } catch (...) {
        // A game must be able to quit whatever happened to its statistics.
    }
}

void GameSession::stop(bool withdrawn) {
    if (withdrawn) reporter->sharing(false);
    forgetSession(storeOf(*client), session);
    reportFile.clear();
}

fs::path GameSession::reportPath() {
    if (reportFile.empty()) return {};
    try {
        // Withdrawing consent deletes the session's profile link: its absence
        // tells that sharing went off, even if it came back on since.
        bool const withdrawn = !sharingAllowed(client->stateDirectory);
        if (withdrawn || !fs::exists(storeOf(*client) / "sessions" / (session + ".profile.json"))) stop(withdrawn);
    } catch (std::exception const& error) {
        SDL_Log("Rendering statistics: %s", error.what());
        reportFile.clear();
    }
    return reportFile;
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

} // namespace kes::telemetry
