// The settings panel driven like a player: real clicks on the rectangles of
// the diagnostics document, and what each choice leaves in the state directory.
#include "window_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

namespace {

fs::path preferencesFile(Desk const& desk) { return desk.state() / "launcher" / "preferences.json"; }

Json preferences(Desk const& desk) { return Json::parse(readFile(preferencesFile(desk))); }

bool idle(Json const& d) { return d["busy"] == false; }

// Tall enough for the whole panel without scrolling (the scale stays 1).
std::vector<std::string> windowArguments(HttpServer const& server, std::vector<std::string> const& extra) {
    auto arguments = serviceArguments(server);
    arguments.insert(arguments.end(), {"--no-self-update", "--width", "1440", "--height", "1200"});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Lets a few frames pass, so that a click has taken effect before keys follow it.
void settle(Window& window) {
    int const frame = window.document()["frames"].get<int>();
    window.waitFor("a few frames", [&](Json const& d) { return d["frames"] >= frame + 5; });
}

// Opens the panel once the start-up check is over.
void openSettings(Window& window) {
    window.waitFor("the first check", [](Json const& d) { return idle(d) && d["online"] == true; });
    window.clickUntil("settings", "the settings panel", [](Json const& d) { return d["items"].contains("check"); });
}

} // namespace

// A damaged file shares nothing: the first save keeps it aside and writes the refusal.
TEST(Settings, PreferencesFileAcrossStarts) {
    struct Case {
        char const* name;
        std::optional<std::string> before;  // nullopt: no file
        bool firstStart;                     // the file says no shortcut was made yet
        Json expected;                       // the file after a start and a click on the workshop box
        bool damaged = false;
    };
    std::vector<Case> const cases = {
        {"no file", std::nullopt, true, {{"desktopShortcutCreated", true}, {"editor", true}}},
        {"unknown member", R"({"theme":{"dark":1},"desktopShortcutCreated":true})", false,
         {{"theme", {{"dark", 1}}}, {"desktopShortcutCreated", true}, {"editor", true}}},
        {"an array", "[1,2]", true,
         {{"desktopShortcutCreated", true}, {"editor", true}, {"shareStatistics", false}}, true},
        {"broken JSON", "{\"editor\": tru", true,
         {{"desktopShortcutCreated", true}, {"editor", true}, {"shareStatistics", false}}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        fs::create_directories(desk.home / "Desktop");
        HttpServer server;
        serve(server, GameRelease());
        if (c.before) writeFile(preferencesFile(desk), *c.before);
        else fs::remove(preferencesFile(desk));
        Window window(desk, windowArguments(server, {}));
        openSettings(window);
        if (c.firstStart) {
            // The shortcut is made before the first frame of a first start.
            Json started = {{"desktopShortcutCreated", true}, {"editor", false}};
            if (c.damaged) started["shareStatistics"] = false;
            EXPECT_EQ(preferences(desk), started);
            EXPECT_TRUE(fs::exists(desk.home / "Desktop" / "kestrane-launcher.desktop"));
            if (c.damaged) {
                EXPECT_EQ(readFile(preferencesFile(desk).string() + ".damaged"), *c.before);
            }
        } else {
            EXPECT_EQ(readFile(preferencesFile(desk)), *c.before) << "nothing to save yet";
        }
        window.clickUntil("editor", "the workshop box saved",
                          [&](Json const&) { return preferences(desk).value("editor", false); });
        EXPECT_EQ(preferences(desk), c.expected);
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
}

// A damaged file no longer stops the start; it only means no sharing, and a
// run that saves nothing leaves it as it is.
TEST(Settings, NonBooleanSharingStartsWithoutSharing) {
    Desk desk;
    writeFile(preferencesFile(desk), R"({"shareStatistics":"oui"})");
    auto const result = desk.command({"--offline", "--frames", "1"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(preferencesFile(desk)), R"({"shareStatistics":"oui"})");
    EXPECT_FALSE(fs::exists(preferencesFile(desk).string() + ".damaged"));
}

TEST(Settings, UncheckingSharingStopsUploads) {
    Desk desk;
    HttpServer server;
    serve(server, GameRelease());
    auto const arguments = windowArguments(server, {"--frames", "100000"});
    {
        Window window(desk, arguments);
        openSettings(window);
        window.clickUntil("share-statistics", "sharing off", [&](Json const&) {
            return fs::exists(preferencesFile(desk)) && preferences(desk).value("shareStatistics", true) == false;
        });
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
    auto const result = flushStatistics(desk, server);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"sent\":false}\n");
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().path;
}

// The limit is the player's: saved at once, shown again at the next start.
TEST(Settings, DownloadLimitIsSavedAndShownAgain) {
    Desk desk;
    HttpServer server;
    serve(server, GameRelease());
    auto const arguments = windowArguments(server, {});
    auto const limit = [&] {
        return fs::exists(preferencesFile(desk)) ? preferences(desk).value("downloadLimit", -1.0) : -1.0;
    };
    {
        Window window(desk, arguments);
        openSettings(window);
        EXPECT_FALSE(window.document()["items"].contains("download-limit-value"));
        window.clickUntil("download-limit", "the limit on", [&](Json const& d) {
            return limit() == 5.0 && d["items"].contains("download-limit-value");
        });
        settle(window);
        // The block of the updates, from its buttons to the limit: the rest shows temporary folders.
        auto const top = window.item("check"), bottom = window.item("download-limit-value");
        Rect const block{top.x - 30, top.y - 50, 560, bottom.y + bottom.h + 10 - (top.y - 50)};
        EXPECT_EQ(window.close(), 0) << window.errors();
        compareWithReference(window.capture(), "settings-limit", block);
    }
    Window window(desk, arguments);
    openSettings(window);
    EXPECT_TRUE(window.document()["items"].contains("download-limit-value"));
    window.clickUntil("download-limit", "the limit off", [&](Json const&) { return limit() == 0.0; });
    EXPECT_EQ(window.close(), 0) << window.errors();
}

TEST(Settings, RepairMoveAndUninstallByClicks) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    installFromCommandLine(desk, server, game);
    auto const arguments = windowArguments(server, {"--frames", "100000"});
    Window window(desk, arguments);
    openSettings(window);

    // Repair puts back a damaged file of the installed release.
    auto const revision = game.manifest["revision"].get<std::string>();
    auto const installed = fs::path(window.document()["installationDirectory"].get<std::string>());
    auto const asset = installed / "releases" / revision / "assets" / "world.pak";
    ASSERT_TRUE(fs::exists(asset)) << asset;
    writeFile(asset, "damaged");
    window.clickUntil("repair", "the repaired file", [&](Json const& d) {
        return idle(d) && readFile(asset) == game.asset;
    });

    // Move: a folder typed into the field, then "Déplacer le jeu".
    auto const target = desk.home / "Mes Jeux" / "Kestrane";
    window.click("installation-directory");
    settle(window);
    // Key by key: a chord sent under load can reach the field without its modifier.
    auto const typed = window.document()["installationDirectory"].get<std::string>();
    xdotool(desk, {"key", "--delay", "30", "End"});
    xdotool(desk, {"key", "--delay", "30", "--repeat", std::to_string(typed.size() + 4), "BackSpace"});
    settle(window);
    xdotool(desk, {"type", "--delay", "20", "--", target.string()});
    Json const moved = window.clickUntil("move", "the game in its new folder", [&](Json const& d) {
        return idle(d) && d["installationDirectory"] == target.string();
    });
    EXPECT_EQ(moved["gameCommit"], releaseCommit);
    EXPECT_EQ(readFile(target / "releases" / revision / "assets" / "world.pak"), game.asset);

    // Uninstall asks first; keeping the game changes nothing.
    window.clickUntil("uninstall", "the confirmation", [](Json const& d) {
        return d["items"].contains("confirm-uninstall");
    });
    // Rectangles stay in the document once drawn, so the state tells the outcome.
    window.clickUntil("confirm-uninstall", "the game removed", [&](Json const& d) {
        return idle(d) && d["gameCommit"] == "" && !fs::exists(target / "current.json");
    });
    EXPECT_FALSE(fs::exists(target / "releases"));
    EXPECT_EQ(window.close(), 0) << window.errors();
}

TEST(Settings, UpdateAndInstallationBlocksWaitForARunningCheck) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    serve(server, game);
    auto const arguments = windowArguments(server, {"--frames", "100000"});
    Window window(desk, arguments);
    openSettings(window);

    // The next check is held by the server.
    auto const gate = std::make_shared<Gate>();
    server.route("/kestrane-desktop/current/linux-x64.json",
                 [gate, body = game.manifest.dump()](HttpRequest const&, HttpConnection& connection) {
                     if (connection.wait(*gate)) connection.send(httpResponse(200, body));
                 });
    window.clickUntil("check", "the held check", [](Json const& d) { return d["busy"] == true; });
    ASSERT_TRUE(gate->waitUntilReached());

    auto const before = window.document()["installationDirectory"];
    window.click("repair");
    window.click("installation-directory");
    settle(window);
    xdotool(desk, {"type", "--delay", "20", "--", "-ailleurs"});
    window.click("move");
    // The workshop box stays usable meanwhile.
    window.clickUntil("editor", "the workshop box saved", [&](Json const&) {
        return fs::exists(preferencesFile(desk)) && preferences(desk).value("editor", false);
    });
    gate->release();
    Json const after = window.waitFor("the check to end", [](Json const& d) { return idle(d) && d["online"] == true; });
    EXPECT_EQ(after["status"], "Prêt à installer") << "the repair button did nothing";
    EXPECT_EQ(after["installationDirectory"], before) << "the move button did nothing";
    EXPECT_FALSE(fs::exists(desk.state() / "download.json"));
    EXPECT_EQ(window.close(), 0) << window.errors();
}

// "Ouvrir le dossier du jeu" and "Voir les statistiques des machines" open
// what they name (the page of the service in use), or say that no application
// could open it and what it was.
TEST(Settings, OpeningButtonsOpenWhatTheyNameOrSaySo) {
    for (bool const opener : {true, false}) {
        SCOPED_TRACE(opener ? "with an opener" : "without any opener");
        Desk desk;
        HttpServer server;
        serve(server, GameRelease());
        auto const opened = fakeOpener(desk, opener);
        Window window(desk, windowArguments(server, {"--frames", "100000"}));
        openSettings(window);
        struct Button {
            char const* name;
            std::string address;  // what the desktop is asked to open
            std::string failure;  // what the player reads when nothing can open it
        };
        std::string const root = desk.state().string();
        std::string const page = server.url("/kestrane-desktop") + "/statistiques/";
        std::vector<Button> const buttons = {
            {"folder", "file://" + root, "Aucune application n’a pu ouvrir le dossier du jeu : " + root},
            {"statistics", page, "Aucune application n’a pu ouvrir la page des statistiques : " + page},
        };
        for (auto const& b : buttons) {
            SCOPED_TRACE(b.name);
            fs::remove(opened);
            if (opener) {
                window.clickUntil(b.name, "the address opened", [&](Json const&) { return fs::exists(opened); });
                EXPECT_EQ(readFile(opened), b.address);
            } else {
                Json const shown = window.clickUntil(b.name, "the failure shown",
                                                     [&](Json const& d) { return d["message"] == b.failure; });
                EXPECT_EQ(shown["status"], "Prêt à installer");
            }
        }
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
}

// "Déplacer le jeu" towards the folder the game is already in says so, and moves nothing.
TEST(Settings, MovingToTheSameFolderSaysSo) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    installFromCommandLine(desk, server, game);
    Window window(desk, windowArguments(server, {"--frames", "100000"}));
    openSettings(window);
    std::string const root = desk.state().string();
    ASSERT_EQ(window.document()["installationDirectory"], root);
    Json const said = window.clickUntil("move", "the answer", [&](Json const& d) {
        return d["message"] == "Le jeu est déjà dans ce dossier : " + root;
    });
    EXPECT_EQ(said["busy"], false);
    EXPECT_EQ(said["installationDirectory"], root);
    EXPECT_EQ(said["gameCommit"], releaseCommit);
    EXPECT_EQ(window.close(), 0) << window.errors();
}
