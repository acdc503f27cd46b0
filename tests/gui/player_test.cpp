// A player's session where things go wrong around them: a service that stops
// or hangs, a game that fails, a check that starts while a question is open,
// focus coming and going, clicks outside the panel. The window must recover
// by itself, keep the failures the player has to read, close at once and let
// an installed game start, even beside an update stopped half way.
#include "window_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;
using namespace std::chrono_literals;

namespace {

constexpr char manifestPath[] = "/kestrane-desktop/current/linux-x64.json";
constexpr char gameFailure[] = "Le jeu n’a pas pu démarrer correctement. Utilisez Réparer dans les paramètres.";
constexpr char upToDate[] = "Votre prochaine aventure vous attend.";
constexpr char otherCommit[] = "fedcba9876543210fedcba9876543210fedcba98";

// The status dot after a failure, and the primary button's outline.
constexpr Pixel failureDot = {242, 146, 105, 255};
constexpr Pixel gold = {238, 198, 123, 255};

// A frame limit keeps self-update, the desktop entry and statistics sharing
// out of the way; 1440 × 1200 shows the whole settings panel at scale 1.
std::vector<std::string> windowArguments(std::vector<std::string> arguments, std::vector<std::string> const& extra = {},
                                         int width = 1440, int height = 1200) {
    arguments.insert(arguments.end(),
                     {"--width", std::to_string(width), "--height", std::to_string(height), "--frames", "1000000"});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

bool idle(Json const& d) { return d["busy"] == false; }

std::string message(Json const& d) { return d.value("message", std::string()); }

int manifestRequests(HttpServer const& server) {
    int count = 0;
    for (auto const& request : server.requests()) count += request.path == manifestPath;
    return count;
}

// Waits for a check after the `before` first ones, then for a frame that
// shows it over. The document on disk may be the frame before the one that
// started it, and a button starts it after that frame's state was taken:
// only the second frame after it is sure to know of the check.
Json checkOver(Window& window, HttpServer const& server, int before, std::string const& what) {
    window.waitFor(what, [&](Json const&) { return manifestRequests(server) > before; });
    int const frame = window.document()["frames"].get<int>();
    return window.waitFor(what + " to end", [&](Json const& d) { return idle(d) && d["frames"] > frame + 1; });
}

// From now on the service accepts game checks and never answers them.
std::shared_ptr<Gate> hangChecks(HttpServer& server, GameRelease const& game) {
    auto gate = std::make_shared<Gate>();
    server.route(manifestPath, [gate, body = game.manifest.dump()](HttpRequest const&, HttpConnection& connection) {
        if (connection.wait(*gate)) connection.send(httpResponse(200, body));
    });
    return gate;
}

Json framesLater(Window& window, int frames) {
    int const frame = window.document()["frames"].get<int>();
    return window.waitFor(std::to_string(frames) + " frames",
                          [&](Json const& d) { return d["frames"] >= frame + frames; });
}

std::string windowId(Desk const& desk) {
    auto const found = xdotool(desk, {"search", "--sync", "--name", "^Kestrane"});
    return found.substr(0, found.find('\n'));
}

// Where the window sits on the screen: x, y, width, height.
std::array<int, 4> geometry(Desk const& desk) {
    auto const text = xdotool(desk, {"getwindowgeometry", "--shell", windowId(desk)});
    auto const value = [&](std::string const& name) {
        return std::stoi(text.substr(text.find(name + "=") + name.size() + 1));
    };
    return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

void pointerAt(Desk const& desk, int x, int y) {
    xdotool(desk, {"mousemove", "--window", windowId(desk), std::to_string(x), std::to_string(y)});
}

void clickAt(Desk const& desk, int x, int y) {
    xdotool(desk, {"mousemove", "--window", windowId(desk), std::to_string(x), std::to_string(y), "click", "1"});
}

// Waits until the window manager has given the window the focus, or taken it.
void waitForFocus(Desk const& desk, bool focused) {
    auto const window = windowId(desk);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // Without a focused window (the pointer on the root) xdotool fails.
    auto const has = [&] {
        auto const focus = runProcess({"/usr/bin/xdotool", "getwindowfocus"}, desk.environment());
        return focus.status == 0 && focus.out == window + "\n";
    };
    while (has() != focused) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string("the window never ") + (focused ? "got" : "lost") + " the focus");
        std::this_thread::sleep_for(20ms);
    }
}

// Under the window manager the focus follows the pointer.
void pointerIn(Desk const& desk) {
    pointerAt(desk, 1000, 150);
    waitForFocus(desk, true);
}

// The player turns to another window and comes back.
void leaveAndReturn(Desk const& desk) {
    auto const [x, y, w, h] = geometry(desk);
    int const outside = x + w + 60 < Display::screenWidth ? x + w + 60 : x - 60;
    xdotool(desk, {"mousemove", std::to_string(outside), std::to_string(y + h / 2)});
    waitForFocus(desk, false);
    pointerIn(desk);
}

// The status dot, drawn at (43 s, 270 s) with radius 4 s.
Pixel statusDot(Image const& capture) {
    double const s = std::max(0.78, std::min(capture.height / 810.0, capture.width / 1440.0));
    return capture.at(static_cast<int>(43 * s), static_cast<int>(270 * s));
}

// Columns of outline colour across the left edge of a rectangle, low in it
// where the button's gradient is far from that colour.
int outlineWidth(Image const& capture, Rect const& r) {
    int const y = static_cast<int>(r.y + r.h * 0.8);
    int const x0 = static_cast<int>(r.x);
    int columns = 0;
    for (int x = x0 - 10; x <= x0 + 10; ++x) columns += colourDistance(capture.at(x, y), gold) <= 30;
    return columns;
}

// A game that notes each start beside its save ($4), then runs `body`.
std::string gameScript(std::string const& body) {
    return "#!/bin/sh\necho started >> \"$(dirname \"$4\")/starts\"\n" + body;
}

// Presses JOUER and waits for the game to run and end.
void playOnce(Window& window) {
    window.clickUntil("play", "the game to run", [](Json const& d) { return d["status"] == "Aventure en cours"; });
    window.waitFor("the game to end", [](Json const& d) { return d["status"] != "Aventure en cours"; });
}

int gameStarts(Desk const& desk) {
    auto const file = desk.state() / "starts";
    if (!fs::exists(file)) return 0;
    auto const text = readFile(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(Player, FailedInstallLeavesNothingToResumeAndTheWindowFindsTheServiceAgain) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    serve(server, game);
    ServiceSwitch service(server);  // stopped
    Window window(desk, windowArguments(service.arguments(), {"--poll-seconds", "3"}, 1280, 720));
    window.waitFor("the first check to fail", [](Json const& d) { return idle(d) && d["status"] == "Prêt à installer"; });

    Json const attempt = window.clickUntil("play", "the installation attempt", [](Json const& d) {
        return d["downloadPending"] == true || message(d).starts_with("Téléchargement interrompu : ");
    });
    Json const failed =
        window.waitFor("the attempt to end", [&](Json const& d) { return idle(d) && d["frames"] > attempt["frames"]; });
    // Nothing was downloaded: INSTALLER again, not REPRENDRE, and checks go on.
    EXPECT_EQ(failed["downloadPending"], false);
    EXPECT_FALSE(fs::exists(desk.state() / "download.json"));
    EXPECT_EQ(failed["status"], "Prêt à installer");
    EXPECT_TRUE(message(failed).starts_with("Téléchargement interrompu : ")) << failed.dump();
    EXPECT_EQ(failed["server"], "Serveur indisponible");

    service.on();
    // Without a click, within about one interval of the checks.
    Json const back = window.waitFor(
        "the service found again", [](Json const& d) { return idle(d) && d["online"] == true; }, 12s);
    EXPECT_EQ(back["server"], "Serveur en ligne");
    EXPECT_EQ(back["status"], "Prêt à installer");
    EXPECT_EQ(back["downloadPending"], false);
    EXPECT_EQ(back["latestCommit"], releaseCommit);
    EXPECT_EQ(window.close(), 0) << window.errors();
}

TEST(Player, FailureTextStaysThroughChecksUntilThePlayerActs) {
    struct Case {
        char const* name;
        std::string game;
        std::string failure;
        // Causes the failure once the settings panel is open.
        std::function<void(Window&, Desk const&)> fail;
    };
    std::vector<Case> const cases = {
        {"the game exits with status 1", gameScript("sleep 1\nexit 1\n"), gameFailure,
         [](Window& window, Desk const&) { playOnce(window); }},
        {"a move into a folder inside the current one", gameScript("exit 0\n"),
         "Choisissez un dossier distinct du dossier actuel et du cache du lanceur.",
         [](Window& window, Desk const& desk) {
             window.click("installation-directory");
             framesLater(window, 5);
             xdotool(desk, {"key", "--delay", "30", "End"});
             xdotool(desk, {"type", "--delay", "20", "--", "/jeu"});
             window.clickUntil("move", "the refused move", [](Json const& d) {
                 return idle(d) && message(d).starts_with("Choisissez un dossier distinct");
             });
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        WindowManager manager(desk.display);
        HttpServer server;
        GameRelease const game(c.game);
        installFromCommandLine(desk, server, game);
        Window window(desk, windowArguments(serviceArguments(server), {"--poll-seconds", "4"}));
        window.waitFor("the first check", [](Json const& d) { return idle(d) && d["status"] == "Jeu à jour"; });
        window.clickUntil("settings", "the settings panel", [](Json const& d) { return d["items"].contains("check"); });

        auto const checked = [&](std::string const& what, auto&& cause) {
            int const before = manifestRequests(server);
            cause();
            return checkOver(window, server, before, what);
        };

        c.fail(window, desk);
        EXPECT_EQ(message(window.document()), c.failure);
        Json doc = checked("an automatic check", [] {});
        EXPECT_EQ(message(doc), c.failure) << "after an automatic check";
        doc = checked("a check on return", [&] { leaveAndReturn(desk); });
        EXPECT_EQ(message(doc), c.failure) << "after a check on return";

        // The player acts: the failure gives way.
        int const before = manifestRequests(server);
        window.clickUntil("check", "the player's check", [&](Json const&) { return manifestRequests(server) > before; });
        doc = checkOver(window, server, before, "the player's check");
        EXPECT_EQ(message(doc), upToDate);

        c.fail(window, desk);
        doc = checked("an automatic check after the second failure", [] {});
        EXPECT_EQ(message(doc), c.failure);
        ASSERT_EQ(window.close(), 0) << window.errors();
        EXPECT_LE(colourDistance(statusDot(readPng(window.capture())), failureDot), 12)
            << "the failure's dot is gone after a check";
    }
}

TEST(Player, ClosingEndsAtOnceWhileACheckHangs) {
    struct Case {
        char const* name;
        std::function<void(Window&, Desk const&)> close;
    };
    std::vector<Case> const cases = {
        {"close button", [](Window& window, Desk const&) { window.click("close-window"); }},
        {"Alt+F4 of the window manager",
         [](Window&, Desk const& desk) {
             pointerIn(desk);
             xdotool(desk, {"key", "alt+F4"});
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        WindowManager manager(desk.display);
        HttpServer server;
        GameRelease const game;
        serve(server, game);
        auto const gate = hangChecks(server, game);
        Window window(desk, windowArguments(serviceArguments(server)));
        ASSERT_TRUE(gate->waitUntilReached());
        window.waitFor("the held check on screen", [](Json const& d) { return d["busy"] == true; });
        c.close(window, desk);
        // The service would hold the check for the transfers' whole stall limit.
        EXPECT_EQ(window.wait(10s), 0) << "still running 10 s after the close request\n" << window.errors();
    }
}

TEST(Player, UninstallConfirmationWaitsForACheckThatStartedMeanwhile) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    installFromCommandLine(desk, server, game);
    Window window(desk, windowArguments(serviceArguments(server), {"--poll-seconds", "3"}));
    Json const start =
        window.waitFor("the first check", [](Json const& d) { return idle(d) && d["status"] == "Jeu à jour"; });
    auto const root = fs::path(start["installationDirectory"].get<std::string>());
    ASSERT_TRUE(fs::exists(root / "current.json"));
    window.clickUntil("settings", "the settings panel", [](Json const& d) { return d["items"].contains("uninstall"); });
    window.clickUntil("uninstall", "the confirmation",
                      [](Json const& d) { return d["items"].contains("confirm-uninstall"); });

    // The next automatic check comes while the question is open, and hangs.
    auto const gate = hangChecks(server, game);
    ASSERT_TRUE(gate->waitUntilReached());
    window.waitFor("the held check on screen", [](Json const& d) { return d["busy"] == true; });
    window.click("confirm-uninstall");
    Json const held = framesLater(window, 30);
    EXPECT_EQ(held["gameCommit"], releaseCommit);
    EXPECT_TRUE(fs::exists(root / "current.json"));

    // Once the check is over the same question, still open, takes the answer.
    gate->release();
    window.waitFor("the check to end", [](Json const& d) { return idle(d); });
    window.clickUntil("confirm-uninstall", "the game removed", [&](Json const& d) {
        return idle(d) && d["gameCommit"] == "" && !fs::exists(root / "current.json");
    });
    EXPECT_EQ(window.close(), 0) << window.errors();
}

TEST(Player, OneCheckAtStartAndOneOnEachReturn) {
    Desk desk;
    WindowManager manager(desk.display);
    HttpServer server;
    GameRelease const game;
    serve(server, game);
    Window window(desk, windowArguments(serviceArguments(server)));
    window.waitFor("the first check", [](Json const& d) { return idle(d) && d["online"] == true; });
    // The window has the focus for the first time: not a return.
    pointerIn(desk);
    framesLater(window, 120);
    EXPECT_EQ(manifestRequests(server), 1);

    leaveAndReturn(desk);
    checkOver(window, server, 1, "a check on return");
    framesLater(window, 60);
    EXPECT_EQ(manifestRequests(server), 2);
    EXPECT_EQ(window.close(), 0) << window.errors();
}

TEST(Player, ThickOutlineOnlyForKeyboardNavigation) {
    struct Case {
        char const* name;
        std::function<void(Window&, Desk const&)> act;
        bool thick;
    };
    std::vector<Case> const cases = {
        {"untouched (the width the others are compared with)", [](Window&, Desk const&) {}, false},
        {"mouse click", [](Window& window, Desk const&) { playOnce(window); }, false},
        {"keyboard", [](Window&, Desk const& desk) { xdotool(desk, {"key", "--delay", "100", "Tab", "Tab", "Tab"}); },
         true},
    };
    std::optional<int> untouched;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        HttpServer server;
        GameRelease const game(gameScript("sleep 1\n"));
        installFromCommandLine(desk, server, game);
        // Scale 2, so that the two outlines are 3 and 6 pixels wide.
        Window window(desk, windowArguments(serviceArguments(server), {"--offline"}, 2880, 1620));
        window.waitFor("the installed game", [](Json const& d) { return d["status"] == "Jeu installé"; });
        pointerAt(desk, 2000, 1400);  // over the illustration, so the button is drawn unhovered
        c.act(window, desk);
        pointerAt(desk, 2000, 1400);
        framesLater(window, 10);
        Rect const button = window.item("play");
        ASSERT_EQ(window.close(), 0) << window.errors();
        int const width = outlineWidth(readPng(window.capture()), button);
        if (!untouched) {
            untouched = width;
            EXPECT_GE(width, 2) << "no outline in " << window.capture();
        } else if (c.thick) {
            EXPECT_GE(width, *untouched + 2) << window.capture();
        } else {
            EXPECT_LE(width, *untouched + 1) << window.capture();
        }
    }
}

TEST(Player, SettingsPanelStaysUsableAfterAClickOutsideIt) {
    struct Case {
        char const* name;
        std::function<void(Window&, Desk const&)> clickOutside;
    };
    std::vector<Case> const cases = {
        {"on the illustration", [](Window&, Desk const& desk) { clickAt(desk, 1250, 700); }},
        {"on the primary button", [](Window& window, Desk const&) { playOnce(window); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        HttpServer server;
        GameRelease const game(gameScript("sleep 1\n"));
        installFromCommandLine(desk, server, game);
        Window window(desk, windowArguments(serviceArguments(server)));
        window.waitFor("the first check", [](Json const& d) { return idle(d) && d["status"] == "Jeu à jour"; });
        window.clickUntil("settings", "the settings panel", [](Json const& d) { return d["items"].contains("editor"); });
        c.clickOutside(window, desk);
        framesLater(window, 10);
        auto const preferences = desk.state() / "launcher" / "preferences.json";
        window.clickUntil("editor", "the workshop box saved", [&](Json const&) {
            return fs::exists(preferences) && Json::parse(readFile(preferences)).value("editor", false);
        });
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
}

TEST(Player, InstalledGameStartsWhileACheckHangs) {
    Desk desk;
    HttpServer server;
    GameRelease const game(gameScript("sleep 2\n"));
    installFromCommandLine(desk, server, game);
    auto const gate = hangChecks(server, game);
    Window window(desk, windowArguments(serviceArguments(server)));
    ASSERT_TRUE(gate->waitUntilReached());
    window.waitFor("the held check on screen", [](Json const& d) { return d["busy"] == true; });
    Json const playing =
        window.clickUntil("play", "the game to start", [](Json const& d) { return d["status"] == "Aventure en cours"; });
    EXPECT_EQ(playing["busy"], true) << "the check still waits for the service";
    EXPECT_EQ(gameStarts(desk), 1);
    EXPECT_EQ(window.close(), 0) << window.errors();
}

// An update stopped half way leaves the installed game playable in one click,
// and the update one click away.
TEST(Player, InstalledGamePlaysWhileAnUpdateWaits) {
    struct Case {
        char const* name;
        bool paused;
        std::string status;  // the status line, before and after the game
        std::string reason;  // how the status message begins
    };
    std::vector<Case> const cases = {
        {"paused by the player", true, "Téléchargement en pause", "Téléchargement en pause."},
        // Not paused: the window resumes it at start by itself, and that fails.
        {"service unreachable", false, "Mise à jour interrompue", "Téléchargement interrompu : "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        HttpServer server;
        GameRelease const game(gameScript("sleep 1\n"));
        installFromCommandLine(desk, server, game);
        GameRelease update(gameScript("exit 0\n"), "2");
        update.manifest["commit"] = otherCommit;
        interruptInstallation(desk, server, update, 1 << 20, c.paused);
        serve(server, update);
        ServiceSwitch service(server);  // stopped
        Window window(desk, windowArguments(service.arguments()));
        Json const stopped = window.waitFor("the update stopped", [&](Json const& d) {
            return idle(d) && d["status"] == c.status && d["items"].contains("resume");
        });
        EXPECT_TRUE(message(stopped).starts_with(c.reason)) << message(stopped);
        EXPECT_EQ(stopped["gameCommit"], releaseCommit);

        window.clickUntil("play", "the installed game to start",
                          [](Json const& d) { return d["status"] == "Aventure en cours"; });
        Json const after =
            window.waitFor("the game to end", [](Json const& d) { return d["status"] != "Aventure en cours"; });
        EXPECT_EQ(gameStarts(desk), 1);
        EXPECT_EQ(after["status"], c.status);
        EXPECT_EQ(message(after), message(stopped)) << "the reason stays readable";
        EXPECT_EQ(after["downloadPending"], true);

        service.on();
        window.clickUntil("resume", "the update to resume",
                          [](Json const& d) { return d["busy"] == true || d["gameCommit"] == otherCommit; });
        Json const updated = window.waitFor(
            "the update installed", [](Json const& d) { return idle(d) && d["gameCommit"] == otherCommit; });
        EXPECT_EQ(updated["downloadPending"], false);
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
}

// An update the disk has no room for is refused before its first byte, so
// nothing is pending: the installed game still plays with one click, the
// update waits beside it, and its reason outlives the automatic checks.
TEST(Player, AnUpdateRefusedForWantOfRoomLeavesJouer) {
    SmallTmpfs disk(16 << 20);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    Desk desk;
    HttpServer server;
    GameRelease const game(gameScript("sleep 1\n"));
    installFromCommandLine(desk, server, game);
    auto move = serviceArguments(server);
    move.insert(move.end(), {"--move-game", (disk.path() / "jeu").string()});
    ASSERT_EQ(desk.command(move).status, 0);
    GameRelease update(gameScript("exit 0\n"), "2");
    update.manifest["commit"] = otherCommit;
    // More than the game's disk holds; never fetched.
    update.manifest["files"].push_back(
        {{"path", "packs/monde.bin"}, {"size", std::uint64_t{1} << 30}, {"sha256", std::string(64, 'e')}});
    serve(server, update);
    Window window(desk, windowArguments(serviceArguments(server), {"--poll-seconds", "1"}));
    window.waitFor("the update offered", [](Json const& d) { return idle(d) && d["status"] == "Mise à jour disponible"; });

    Json const refused = window.clickUntil("play", "the update refused", [](Json const& d) {
        return idle(d) && message(d).starts_with("Espace disque insuffisant dans ") && d["items"].contains("resume");
    });
    EXPECT_EQ(refused["downloadPending"], false);
    int const checks = manifestRequests(server);
    window.waitFor("an automatic check", [&](Json const&) { return manifestRequests(server) > checks + 1; });
    Json const later = window.waitFor("the check over", [](Json const& d) { return idle(d); });
    EXPECT_EQ(message(later), message(refused)) << "the reason stays readable";
    EXPECT_TRUE(later["items"].contains("resume"));

    window.clickUntil("play", "the installed game to start", [](Json const& d) { return d["status"] == "Aventure en cours"; });
    window.waitFor("the game to end", [](Json const& d) { return d["status"] != "Aventure en cours"; });
    EXPECT_EQ(gameStarts(desk), 1);
    EXPECT_EQ(window.close(), 0) << window.errors();
}
