// Consent withdrawn while the game started by JOUER runs: what the game
// records from then on is neither kept nor sent, even once the player shares
// again. Driven like a player: the real demo game, real clicks.
#include "window_session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

namespace {

// Not the launcher's title, so that the clicks find the launcher's window;
// plain ASCII, which xdotool matches whatever the locale.
constexpr char gameTitle[] = "Vexmoria test run";

// The demo game published as the installed game, its SDL3 in lib/ as the
// build folder has it, with the capability that makes JOUER pass it a report
// path, and a service of its own to report to.
Release demoGame(HttpServer const& server) {
    auto gameplay = Json::parse(readFile(fs::path(KES_GAME_DATA) / "gameplay.json"));
    gameplay["title"] = gameTitle;
    Release release;
    release.files = {{"kestrane", readFile(KES_GAME), true},
                     {"lib/libSDL3.so.0", readFile(fs::path(KES_GAME).parent_path() / "lib/libSDL3.so.0")},
                     {"data/gameplay.json", gameplay.dump()},
                     {"data/combat.json", readFile(fs::path(KES_GAME_DATA) / "combat.json")},
                     {"service.json", Json{{"url", server.url("/kestrane-desktop")}, {"allowLocalHttp", true}}.dump()}};
    release.capabilities = {"rendering-statistics-v1"};
    return release;
}

fs::path preferencesFile(Desk const& desk) { return desk.state() / "launcher" / "preferences.json"; }

bool sharingSaved(Desk const& desk, bool on) {
    std::error_code ignored;
    if (!fs::exists(preferencesFile(desk), ignored)) return false;
    auto const saved = Json::parse(readFile(preferencesFile(desk)));
    return saved.contains("shareStatistics") && saved["shareStatistics"] == on;
}

// The id of the one session report in STATE/telemetry/sessions, or "".
std::string reportedSession(Desk const& desk) {
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(desk.state() / "telemetry/sessions", ignored)) {
        auto const name = entry.path().filename().string();
        if (name.size() == 64 + 5 && entry.path().extension() == ".json") return entry.path().stem().string();
    }
    return {};
}

void waitUntil(std::string const& what, std::function<bool()> const& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("waited 30 s for " + what);
}

} // namespace

TEST(Consent, WithdrawnWhileTheGameRunsNothingMoreIsKeptOrSent) {
    Desk desk;
    HttpServer server;
    auto const game = demoGame(server);
    serveRelease(server, game, "/kestrane-desktop");
    server.route("/kestrane-desktop/telemetry/profile", respond(200, R"({"needDetails": false})"));
    server.route("/kestrane-desktop/telemetry/event", respond(200, R"({"accepted": true})"));
    auto arguments = serviceArguments(server);
    arguments.push_back("--install");
    auto const installed = desk.command(arguments);
    ASSERT_EQ(installed.status, 0) << installed.err;

    // As a player starts it: no frame limit, so the reporter follows the box.
    arguments = serviceArguments(server);
    arguments.insert(arguments.end(), {"--no-self-update", "--width", "1440", "--height", "1200"});
    Window window(desk, arguments);
    window.waitFor("the game up to date", [](Json const& d) { return d["status"] == "Jeu à jour" && d["busy"] == false; });
    window.clickUntil("play", "the game running", [](Json const& d) { return d["status"] == "Aventure en cours"; });
    std::string session;
    waitUntil("the game's first report", [&] { return !(session = reportedSession(desk)).empty(); });
    // The player puts the game aside to reach the launcher.
    std::string gameId;
    waitUntil("the game's window", [&] {
        try {
            auto const found = xdotool(desk, {"search", "--name", std::string("^") + gameTitle + "$"});
            gameId = found.substr(0, found.find('\n'));
        } catch (std::runtime_error const&) {
            // Not mapped yet: xdotool finds nothing and fails.
        }
        return !gameId.empty();
    });
    xdotool(desk, {"windowmove", gameId, "3100", "0"});

    window.clickUntil("settings", "the settings panel",
                      [](Json const& d) { return d["items"].contains("share-statistics"); });
    window.clickUntil("share-statistics", "sharing off saved", [&](Json const&) { return sharingSaved(desk, false); });
    // The window empties the store once its upload in progress is over: what
    // the service receives from now on was sent after the withdrawal.
    auto const link = desk.state() / "telemetry/sessions" / (session + ".profile.json");
    waitUntil("the store emptied", [&] { return !fs::exists(link); });
    server.clearRequests();
    auto const report = desk.state() / "telemetry/sessions" / (session + ".json");
    auto const gameLog = desk.state() / "game.log";
    // The game looks before its next report: it stops, or (what must not be) writes again.
    waitUntil("the game to look at the consent", [&] {
        return fs::exists(report) || readFile(gameLog).find("partage des statistiques retiré") != std::string::npos;
    });

    auto const status = desk.state() / "telemetry/status.json";
    fs::remove(status);
    window.clickUntil("share-statistics", "sharing on saved", [&](Json const&) { return sharingSaved(desk, true); });
    // Consent given again uploads at once.
    waitUntil("the upload after sharing came back", [&] { return fs::exists(status); });

    auto const pid = xdotool(desk, {"getwindowpid", gameId});
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    window.waitFor("the game's end", [](Json const& d) { return d["status"] != "Aventure en cours"; });

    EXPECT_FALSE(fs::exists(report)) << "the game's last report after the withdrawal";
    for (auto const& entry : fs::directory_iterator(desk.state() / "telemetry/queue")) {
        auto const event = Json::parse(readFile(entry.path()));
        EXPECT_NE(event.value("session", ""), session) << event.value("kind", "") << " event queued";
    }
    for (auto const& request : server.requests()) {
        if (request.path != "/kestrane-desktop/telemetry/event") continue;
        auto const event = Json::parse(request.body);
        EXPECT_NE(event.value("session", ""), session) << event.value("kind", "") << " event sent after the withdrawal";
    }
    EXPECT_EQ(window.close(), 0) << window.errors();
}

namespace {

bool statisticsPosted(HttpServer const& server) {
    for (auto const& request : server.requests())
        if (request.path.starts_with("/kestrane-desktop/telemetry/")) return true;
    return false;
}

// The window's first check is over: from here the reporter, when allowed, has had its first tick.
bool checked(Json const& d) { return d["busy"] == false && d["online"] == true; }

// Lets `count` frames pass.
Json later(Window& window, int count) {
    int const frame = window.document()["frames"].get<int>();
    return window.waitFor("later frames", [&](Json const& d) { return d["frames"] >= frame + count; });
}

} // namespace

// As a player starts the launcher the first time: the question waits for an
// answer, nothing is sent before it, the answer is kept and never asked again.
TEST(Consent, AskedOnceAndNothingIsSentBeforeTheAnswer) {
    struct Case {
        char const* button;
        bool sharing;
    };
    for (auto const& c : std::vector<Case>{{"consent-yes", true}, {"consent-no", false}}) {
        SCOPED_TRACE(c.button);
        Desk desk(Desk::unanswered);
        HttpServer server;
        serve(server, GameRelease());
        server.route("/kestrane-desktop/telemetry/profile", respond(200, R"({"needDetails": false})"));
        server.route("/kestrane-desktop/telemetry/event", respond(200, R"({"accepted": true})"));
        auto arguments = serviceArguments(server);
        arguments.push_back("--no-self-update");
        {
            Window window(desk, arguments);
            Json const first = window.waitFor("the first check", checked);
            EXPECT_EQ(first["consentAsked"], true);
            EXPECT_EQ(later(window, 60)["consentAsked"], true);
            EXPECT_FALSE(statisticsPosted(server)) << "shared before the player answered";
            EXPECT_FALSE(sharingSaved(desk, true));
            // Not even an installation id or a profile on disk.
            EXPECT_FALSE(fs::exists(desk.state() / "telemetry")) << "recorded before the player answered";

            window.clickUntil(c.button, "the answer taken", [](Json const& d) { return d["consentAsked"] == false; });
            EXPECT_TRUE(sharingSaved(desk, c.sharing));
            if (c.sharing) {
                waitUntil("the first upload", [&] { return statisticsPosted(server); });
            } else {
                later(window, 60);
                EXPECT_FALSE(statisticsPosted(server));
            }
            EXPECT_EQ(window.close(), 0) << window.errors();
        }
        // Asked once: the next start keeps the answer and does not ask again.
        {
            Window window(desk, arguments);
            window.waitFor("the first check", checked);
            EXPECT_EQ(later(window, 30)["consentAsked"], false);
            EXPECT_TRUE(sharingSaved(desk, c.sharing));
            EXPECT_EQ(window.close(), 0) << window.errors();
        }
        auto const result = flushStatistics(desk, server);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.sharing ? "{\"sent\":true}\n" : "{\"sent\":false}\n");
        EXPECT_EQ(statisticsPosted(server), c.sharing);
    }
}

// The answer can also come from the settings box: the question is gone then.
TEST(Consent, TheSettingsBoxAnswersTheQuestionToo) {
    Desk desk(Desk::unanswered);
    HttpServer server;
    serve(server, GameRelease());
    auto arguments = serviceArguments(server);
    arguments.insert(arguments.end(), {"--no-self-update", "--width", "1440", "--height", "1200"});
    {
        Window window(desk, arguments);
        EXPECT_EQ(window.waitFor("the first check", checked)["consentAsked"], true);
        window.clickUntil("settings", "the settings panel",
                          [](Json const& d) { return d["items"].contains("share-statistics"); });
        window.clickUntil("share-statistics", "sharing on saved", [&](Json const&) { return sharingSaved(desk, true); });
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
    Window window(desk, arguments);
    window.waitFor("the first check", checked);
    EXPECT_EQ(later(window, 30)["consentAsked"], false);
    EXPECT_EQ(window.close(), 0) << window.errors();
}

// The question's link opens the statistics page of the service in use, or
// says that nothing could open it.
TEST(Consent, TheLinkOpensThePageOfTheServiceInUse) {
    for (bool const opener : {true, false}) {
        SCOPED_TRACE(opener ? "with an opener" : "without any opener");
        Desk desk(Desk::unanswered);
        HttpServer server;
        serve(server, GameRelease());
        auto const opened = fakeOpener(desk, opener);
        auto arguments = serviceArguments(server);
        arguments.push_back("--no-self-update");
        Window window(desk, arguments);
        window.waitFor("the first check", checked);
        std::string const page = server.url("/kestrane-desktop") + "/statistiques/";
        if (opener) {
            window.clickUntil("consent-page", "the page opened", [&](Json const&) { return fs::exists(opened); });
            EXPECT_EQ(readFile(opened), page);
        } else {
            Json const shown = window.clickUntil("consent-page", "the failure shown", [](Json const& d) {
                return d["message"].get<std::string>().starts_with("Aucune application");
            });
            EXPECT_EQ(shown["message"], "Aucune application n’a pu ouvrir la page des statistiques : " + page);
        }
        EXPECT_EQ(later(window, 10)["consentAsked"], true) << "opening the page is not an answer";
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
}
