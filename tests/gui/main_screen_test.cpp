// The main screen in each state a player meets: what the diagnostics document
// reports, the colour of the status dot in the capture, and for the main
// states a comparison with a reviewed capture.
#include "raw_http.h"
#include "window_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;
using namespace std::chrono_literals;

namespace {

// Forty hex digits like a real commit id, and different from releaseCommit, so that gameCommit and
// latestCommit can be told apart in the update cases.
constexpr char otherCommit[] = "fedcba9876543210fedcba9876543210fedcba98";
constexpr std::uint64_t mebibyte = 1 << 20;

// Status dot colours: not installed, installed, last operation failed.
constexpr Pixel gold = {238, 198, 123, 255};
constexpr Pixel green = {116, 233, 163, 255};
// The closest pair is gold and failure: they differ by 4 in red, 52 in green and 18 in blue.
constexpr Pixel failure = {242, 146, 105, 255};

// The window's arguments shared by every case: a fixed size for the
// reference captures, and a frame limit that keeps self-update, the desktop
// entry and statistics sharing out of the picture.
std::vector<std::string> windowArguments(std::vector<std::string> extra) {
    // At about 60 frames a second, a million frames last more than four and a half hours, so each
    // test ends its window itself with close() long before the limit.
    std::vector<std::string> arguments = {"--width", "1280", "--height", "720", "--frames", "1000000"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// The status dot, drawn at (43 s, 270 s) with radius 4 s.
Pixel statusDot(Image const& capture) {
    // The scale follows the tighter of height and width, and never goes under 0.78. For the
    // 1280x720 window both ratios are 0.889, which puts the dot near (38, 240) with a radius of
    // about 3.5 pixels, so truncating to whole pixels still lands inside it.
    double const s = std::max(0.78, std::min(capture.height / 810.0, capture.width / 1440.0));
    return capture.at(static_cast<int>(43 * s), static_cast<int>(270 * s));
}

// A loopback port with nothing listening.
std::string deadUrl() { return "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/kestrane-desktop"; }

// What one case works on: prepare may change each part, then the window runs against it. It stays
// an aggregate so that a test can replace the game alone with a designated initializer and leave
// the other two members to their defaults.
struct Scenario {
    Desk desk;
    HttpServer server;
    GameRelease game;
};

// The defaults describe an idle launcher with no game, no contact with the service and no question
// shown, so a case names only what differs. Designated initializers must follow the order of these
// members.
struct Expected {
    std::string status;
    bool busy = false;
    bool paused = false;
    bool downloadPending = false;
    bool online = false;
    std::string gameCommit;
    std::string latestCommit;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool pauseButton = false;
    bool resumeButton = false;
    bool consentAsked = false;
    Pixel dot = gold;
    std::string detail;   // the speed's line under the bytes
    std::string message;  // the status message, when it matters
    std::string look;     // the primary button's look, when it matters
};

// Empty means two different things here. An empty message or look is not compared, while an empty
// detail, gameCommit or latestCommit must really be empty in the document. The play button is
// required in every state. The dot is left out, because it can only be read from the capture.
bool matches(Json const& doc, Expected const& e) {
    return doc["status"] == e.status && doc["busy"] == e.busy && doc["paused"] == e.paused &&
           doc["downloadPending"] == e.downloadPending && doc["online"] == e.online &&
           doc["gameCommit"] == e.gameCommit && doc["latestCommit"] == e.latestCommit &&
           doc["progress"]["done"] == e.done && doc["progress"]["total"] == e.total &&
           doc["progress"]["detail"] == e.detail &&
           doc["items"].contains("pause") == e.pauseButton && doc["items"].contains("resume") == e.resumeButton &&
           doc["consentAsked"] == e.consentAsked && doc["items"].contains("play") &&
           (e.message.empty() || doc["message"] == e.message) && (e.look.empty() || doc["primary"]["look"] == e.look);
}

// Serves as the label of the wait, so that it spells out the whole expected state. An empty
// message or look in it stands for a value that matches() does not compare.
std::string describe(Expected const& e) {
    return Json{{"status", e.status},   {"busy", e.busy},     {"paused", e.paused},
                {"downloadPending", e.downloadPending},       {"online", e.online},
                {"gameCommit", e.gameCommit},                 {"latestCommit", e.latestCommit},
                {"progress", {{"done", e.done}, {"total", e.total}, {"detail", e.detail}}}, {"pause", e.pauseButton},
                {"resume", e.resumeButton}, {"consentAsked", e.consentAsked}, {"message", e.message},
                {"look", e.look}}
        .dump();
}

} // namespace

// Each case prepares a desk and a server, opens the window, presses the main button if asked, and
// waits for the expected document. It then checks that the state holds, closes the window, and
// looks at the capture and at the requests the server received.
TEST(MainScreen, StatesAtStartAndAfterInstallPress) {
    struct Case {
        char const* name;
        // Prepares the state directory and the server; returns the window's extra arguments.
        std::function<std::vector<std::string>(Scenario&)> prepare;
        bool pressPlay;          // press the main button once the first check is done
        // Only false leads to a check; true adds none of its own.
        bool serviceContacted;   // false: the window must not send a single request
        // Empty skips the check.
        std::string resumedFrom; // Range header expected on the asset, when resuming
        // A function rather than a value, because totals and the server's port are known only once
        // prepare has run.
        std::function<Expected(Scenario const&)> expected;
        // Empty skips the comparison; the dot's colour is checked in any case.
        std::string reference;   // reviewed capture of this state, if any
    };
    std::uint64_t const held = mebibyte;  // bytes of the asset received before the server holds
    // Declared outside the table because both prepare and expected of the paused update refer to
    // it. The lambdas hold it and held by reference, so both must outlive the cases.
    GameRelease update("#!/bin/sh\nexit 0\n", "2");
    update.manifest["commit"] = otherCommit;
    std::vector<Case> const cases = {
        {"not installed",
         [](Scenario& c) {
             serve(c.server, c.game);
             return serviceArguments(c.server);
         },
         false, true, "",
         [](Scenario const&) {
             return Expected{.status = "Prêt à installer", .online = true, .latestCommit = releaseCommit};
         },
         "not-installed"},
        {"first start: the statistics question",
         [](Scenario& c) {
             // Without saved preferences the question has no answer yet. This is the only
             // difference from the case above, whose expected state has no question.
             fs::remove(c.desk.state() / "launcher" / "preferences.json");
             serve(c.server, c.game);
             return serviceArguments(c.server);
         },
         false, true, "",
         [](Scenario const&) {
             return Expected{.status = "Prêt à installer", .online = true, .latestCommit = releaseCommit,
                             .consentAsked = true};
         },
         "consent-question"},
        {"installing, held by a slow server",
         [&](Scenario& c) {
             // Nobody releases this gate, so the asset stops at held bytes and the state stays put
             // for as long as the test looks at it.
             serve(c.server, c.game, {0, held, std::make_shared<Gate>()});
             return serviceArguments(c.server);
         },
         true, true, "",
         [&](Scenario const& c) {
             // Nothing was pending: an installation, not a resumption; the button waits, without its arrow.
             return Expected{.status = "Installation en cours", .busy = true, .downloadPending = true,
                             .online = true, .latestCommit = releaseCommit, .done = held,
                             .total = c.game.totalBytes(), .pauseButton = true,
                             .detail = "En attente du serveur…", .message = "Installation…", .look = "busy"};
         },
         "installing"},
        {"downloading at a steady pace, speed and time left",
         [&](Scenario& c) {
             // Replaced before serve and before expected is computed, so that the server and the
             // expected total both use the larger release. With 4 MiB received of a little over
             // 100, some 96 MiB are left; at 1 MiB a second that is about 96 seconds, shown as
             // "environ 2 min".
             c.game = GameRelease("#!/bin/sh\nexit 0\n", "1", 100u << 20);
             // Four seconds at the limit, then held: the speed and the time
             // left stay as measured for a moment.
             serve(c.server, c.game, {0, 4 * mebibyte, std::make_shared<Gate>()});
             auto arguments = serviceArguments(c.server);
             arguments.insert(arguments.end(), {"--limit-rate", "1"});
             return arguments;
         },
         true, true, "",
         [&](Scenario const& c) {
             return Expected{.status = "Installation en cours", .busy = true, .downloadPending = true,
                             .online = true, .latestCommit = releaseCommit, .done = 4 * mebibyte,
                             .total = c.game.totalBytes(), .pauseButton = true,
                             .detail = "1,0 Mio/s · environ 2 min"};
         },
         "downloading"},
        {"paused download at start",
         [&](Scenario& c) {
             // The last argument leaves the download paused; the unpaused case below passes false.
             // The server works again afterwards, so it is the pause alone that keeps the window
             // from contacting it.
             interruptInstallation(c.desk, c.server, c.game, held, true);
             serve(c.server, c.game);
             return serviceArguments(c.server);
         },
         false, false, "",
         [&](Scenario const& c) {
             // No separate resume item is expected here, unlike the update paused beside an
             // installed game. Nothing has been asked of the service yet, so online stays false
             // and latestCommit empty.
             return Expected{.status = "Téléchargement en pause", .paused = true, .downloadPending = true,
                             .done = held, .total = c.game.totalBytes()};
         },
         "paused"},
        {"unpaused download resumes at start",
         [&](Scenario& c) {
             interruptInstallation(c.desk, c.server, c.game, held, false);
             // The server holds again after half a mebibyte of the resumed transfer. The window
             // asks for "bytes=1048576-", receives 524288 more bytes and stays at 1572864, which
             // shows that the bytes already held are counted and not fetched again.
             serve(c.server, c.game, {0, held / 2, std::make_shared<Gate>()});
             return serviceArguments(c.server);
         },
         false, true, "bytes=" + std::to_string(held) + "-",
         [&](Scenario const& c) {
             return Expected{.status = "Installation en cours", .busy = true, .downloadPending = true,
                             .online = true, .latestCommit = releaseCommit, .done = held + held / 2,
                             .total = c.game.totalBytes(), .pauseButton = true,
                             .detail = "En attente du serveur…", .message = "Reprise de l’installation…",
                             .look = "busy"};
         },
         ""},
        {"update paused beside the installed game",
         [&](Scenario& c) {
             installFromCommandLine(c.desk, c.server, c.game);
             // Interrupts the update and not c.game, which stays the installed release: gameCommit
             // therefore remains releaseCommit while the progress is that of the update.
             interruptInstallation(c.desk, c.server, update, held, true);
             return serviceArguments(c.server);
         },
         false, false, "",
         [&](Scenario const&) {
             return Expected{.status = "Téléchargement en pause", .paused = true, .downloadPending = true,
                             .gameCommit = releaseCommit,
                             // The small files are those of the installed game: only the asset is left.
                             .done = update.totalBytes() - update.asset.size() + held, .total = update.totalBytes(),
                             .resumeButton = true, .dot = green};
         },
         "update-paused"},
        {"update offered",
         [](Scenario& c) {
             installFromCommandLine(c.desk, c.server, c.game);
             GameRelease newer("#!/bin/sh\nexit 0\n", "2");
             newer.manifest["commit"] = otherCommit;
             // Takes the place of the installed release on the server, so the first check finds a
             // commit other than the installed one. Nothing is pressed: the update must be offered
             // without starting.
             serve(c.server, newer);
             return serviceArguments(c.server);
         },
         false, true, "",
         [](Scenario const&) {
             return Expected{.status = "Mise à jour disponible", .online = true, .gameCommit = releaseCommit,
                             .latestCommit = otherCommit, .dot = green};
         },
         ""},
        {"current",
         [](Scenario& c) {
             // The server goes on offering the release just installed, so both commits agree after
             // the check.
             installFromCommandLine(c.desk, c.server, c.game);
             return serviceArguments(c.server);
         },
         false, true, "",
         [](Scenario const&) {
             return Expected{.status = "Jeu à jour", .online = true, .gameCommit = releaseCommit,
                             .latestCommit = releaseCommit, .dot = green};
         },
         "current"},
        {"installed, service unreachable",
         [](Scenario& c) {
             installFromCommandLine(c.desk, c.server, c.game);
             // The window is sent to a dead port instead of the scenario's server. That server
             // still runs, and the check for no requests confirms that the window does not turn to
             // it.
             return std::vector<std::string>{"--url", deadUrl(), "--allow-local-http"};
         },
         false, false, "",
         [](Scenario const&) {
             // The failed check is reported in the status message, hence the dot.
             return Expected{.status = "Jeu installé", .gameCommit = releaseCommit, .dot = failure};
         },
         ""},
        {"installed, a web page instead of the service",
         [](Scenario& c) {
             installFromCommandLine(c.desk, c.server, c.game);
             // Set after the installation, which needs the real manifest. The page comes with
             // status 200, so only its content shows that it is not the service's answer.
             c.server.route("/kestrane-desktop/current/linux-x64.json",
                            respond(200, "<!DOCTYPE html>\n<html><body>Connectez-vous au Wi-Fi</body></html>"));
             return serviceArguments(c.server);
         },
         false, true, "",
         [](Scenario const& c) {
             // The port differs from one server to the next, so the message is built from this
             // scenario's own.
             return Expected{.status = "Jeu installé", .gameCommit = releaseCommit, .dot = failure,
                             .message = "Le serveur 127.0.0.1:" + std::to_string(c.server.port()) +
                                        " a répondu par une page web au lieu des mises à jour : ce réseau demande "
                                        "peut-être de vous connecter avant d’accéder à Internet. Votre version "
                                        "installée reste jouable.",
                             .look = "ready"};
         },
         ""},
        {"offline without a game",
         [](Scenario& c) {
             // The server would answer, so an empty list of requests shows that it is --offline
             // that holds the window back.
             serve(c.server, c.game);
             auto arguments = serviceArguments(c.server);
             arguments.push_back("--offline");
             return arguments;
         },
         false, false, "", [](Scenario const&) { return Expected{.status = "Prêt à installer"}; }, ""},
        {"offline with a game",
         [](Scenario& c) {
             installFromCommandLine(c.desk, c.server, c.game);
             auto arguments = serviceArguments(c.server);
             arguments.push_back("--offline");
             return arguments;
         },
         false, false, "",
         [](Scenario const&) {
             // The same status as with an unreachable service, but a green dot: no check was
             // tried, so none failed.
             return Expected{.status = "Jeu installé", .gameCommit = releaseCommit, .dot = green};
         },
         "offline"},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        auto const arguments = c.prepare(scenario);
        // Preparing a case may install from this same server; those requests must not be taken for
        // the window's.
        scenario.server.clearRequests();
        // Computed after prepare, which may have replaced the game.
        Expected const expected = c.expected(scenario);
        // Declared after the scenario, so it is destroyed first, while its desk and server still
        // exist.
        Window window(scenario.desk, windowArguments(arguments));
        // The press waits for the end of the first check, so that busy can then only come from the
        // installation and not from the check itself.
        if (c.pressPlay) {
            window.waitFor("the first check", [](Json const& d) {
                return d["status"] == "Prêt à installer" && d["online"] == true && d["busy"] == false;
            });
            window.clickUntil("play", "the installation to start", [](Json const& d) { return d["busy"] == true; });
        }
        Json const reached = window.waitFor(describe(expected), [&](Json const& d) { return matches(d, expected); });
        // Still so a moment later: nothing starts by itself from here.
        auto const frame = reached["frames"].get<int>();
        // Twenty frames are about a third of a second at 60 frames a second.
        Json const later = window.waitFor("later frames", [&](Json const& d) { return d["frames"] >= frame + 20; });
        EXPECT_TRUE(matches(later, expected)) << later.dump();
        EXPECT_EQ(later["installationDirectory"], scenario.desk.state().string());

        // The capture is read only after the close. A failure here returns from the whole test, so
        // the cases after this one do not run.
        ASSERT_EQ(window.close(), 0) << window.errors();
        auto const capture = readPng(window.capture());
        EXPECT_LE(colourDistance(statusDot(capture), expected.dot), 12);
        if (!c.reference.empty()) compareWithReference(window.capture(), c.reference);

        auto const requests = scenario.server.requests();
        if (!c.serviceContacted) {
            // The message is evaluated only when the expectation fails, so front() is never called
            // on an empty list.
            EXPECT_TRUE(requests.empty()) << requests.front().path;
        }
        if (!c.resumedFrom.empty()) {
            bool resumed = false;
            // Any one request will do, but its Range must match exactly: for 1 MiB held,
            // "bytes=1048576-". A download started again from zero would not match.
            for (auto const& r : requests)
                resumed = resumed || (r.path.ends_with(scenario.game.assetDigest()) && r.range == c.resumedFrom);
            EXPECT_TRUE(resumed) << "no request for the asset with Range " << c.resumedFrom;
        }
    }
}

TEST(MainScreen, GameRunsWithoutChecksAndItsExitStatusShows) {
    struct Case {
        int exitStatus;
        Pixel dot;
    };
    // Both exits lead back to the status "Jeu à jour"; only the dot tells a clean exit from a
    // failed one.
    std::vector<Case> const cases = {
        {0, green},
        {3, failure},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("game exits with " + std::to_string(c.exitStatus));
        // Runs until the test drops a file beside its save (at most a minute).
        std::string const game = "#!/bin/sh\necho \"started $*\"\nstop=\"$(dirname \"$4\")/stop-game\"\n"
                                 "i=0\nwhile [ ! -e \"$stop\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                 "exit " + std::to_string(c.exitStatus) + "\n";
        // Only the game is given; the script becomes the installed program, so the test decides
        // when it ends and with which status.
        Scenario scenario{.game = GameRelease(game)};
        installFromCommandLine(scenario.desk, scenario.server, scenario.game);
        auto arguments = serviceArguments(scenario.server);
        arguments.insert(arguments.end(), {"--poll-seconds", "2"});
        Window window(scenario.desk, windowArguments(arguments));
        window.waitFor("the game to be current", [](Json const& d) { return d["status"] == "Jeu à jour"; });
        Json const running = window.clickUntil("play", "the game to run", [](Json const& d) {
            return d["status"] == "Aventure en cours";
        });
        // A running game is not an operation of the launcher, so busy stays false.
        EXPECT_EQ(running["busy"], false);

        // The periodic check (every two seconds here) waits while the game runs.
        scenario.server.clearRequests();
        // 180 frames are about three seconds, longer than the two-second period, so a check would
        // fall due in that time if it did not wait for the game.
        auto const frame = running["frames"].get<int>();
        Json const later = window.waitFor("three seconds of play", [&](Json const& d) { return d["frames"] >= frame + 180; });
        EXPECT_EQ(later["status"], "Aventure en cours");
        EXPECT_TRUE(scenario.server.requests().empty());
        // "started --root" is exactly 14 characters: the script's echo and the first argument
        // passed to the game. It also shows that the game's output goes to game.log.
        EXPECT_EQ(readFile(scenario.desk.state() / "game.log").substr(0, 14), "started --root");

        // The script looks for this file every tenth of a second in the directory of its fourth
        // argument.
        writeFile(scenario.desk.state() / "stop-game", "");
        // The overdue check follows a clean exit at once; a failure message stays until the next one.
        window.waitFor("the game to end", [](Json const& d) { return d["status"] == "Jeu à jour"; });
        ASSERT_EQ(window.close(), 0) << window.errors();
        EXPECT_LE(colourDistance(statusDot(readPng(window.capture())), c.dot), 12);
    }
}

TEST(MainScreen, KeepsDrawingWhileTheServiceHoldsACheck) {
    Scenario scenario;
    serve(scenario.server, scenario.game);
    auto const gate = std::make_shared<Gate>();
    // Set after serve, whose route for the manifest it replaces. The handler keeps its own copy of
    // the manifest and shares the gate with the test, and it answers only if the wait succeeds.
    scenario.server.route("/kestrane-desktop/current/linux-x64.json",
                          [gate, body = scenario.game.manifest.dump()](HttpRequest const&, HttpConnection& connection) {
                              if (connection.wait(*gate)) connection.send(httpResponse(200, body));
                          });
    Window window(scenario.desk, windowArguments(serviceArguments(scenario.server)));
    // Makes sure the check has reached the server and is being held before any frame is counted.
    ASSERT_TRUE(gate->waitUntilReached());
    Json const first = window.waitFor("a frame", [](Json const&) { return true; });
    // Real time has to pass here, not a number of frames, since the frames are what is measured.
    // Two seconds give about 120 of them, and asking for more than 30 leaves room for a slow
    // machine.
    std::this_thread::sleep_for(2s);
    Json const second = window.document();
    EXPECT_EQ(second["status"], "Recherche des mises à jour");
    EXPECT_EQ(second["busy"], true);
    // Around 60 frames a second when nothing blocks; a blocked loop adds none.
    EXPECT_GT(second["frames"].get<int>() - first["frames"].get<int>(), 30);

    // The held check now completes normally, which shows that the long wait did no lasting harm.
    gate->release();
    window.waitFor("the check to end", [](Json const& d) { return d["status"] == "Prêt à installer" && d["online"] == true; });
    EXPECT_EQ(window.close(), 0) << window.errors();
}

namespace {

// Moves the pointer over the illustration, so that no widget is drawn hovered.
void pointerAway(Desk const& desk) {
    // --sync waits for the window to exist. The search may print several ids, one to a line; the
    // first is used, and the position is relative to that window.
    auto const found = xdotool(desk, {"search", "--sync", "--name", "^Kestrane"});
    xdotool(desk, {"mousemove", "--window", found.substr(0, found.find('\n')), "1000", "600"});
}

// Counts from the frame reported now, so that what was just changed has been drawn before the
// window is closed and captured.
Json framesLater(Window& window, int frames) {
    int const frame = window.document()["frames"].get<int>();
    return window.waitFor(std::to_string(frames) + " frames", [&](Json const& d) { return d["frames"] >= frame + frames; });
}

} // namespace

// The service goes away in the middle of the first download and comes back:
// the indicator follows the automatic checks meanwhile, and the download is
// taken up by itself where it stopped; the player never clicks again.
TEST(MainScreen, AnInterruptedDownloadResumesByItselfOnceTheServiceIsBack) {
    Scenario scenario;
    serve(scenario.server, scenario.game);
    auto const assetPath = "/kestrane-desktop/objects/" + scenario.game.assetDigest();
    auto const gate = std::make_shared<Gate>();
    // The first mebibyte, then the connection ends when the test says so.
    scenario.server.route(assetPath, [gate, &asset = scenario.game.asset](HttpRequest const&, HttpConnection& connection) {
        // Announces the full size but sends only the first mebibyte, so the end of the connection
        // leaves the download visibly short.
        if (connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(asset.size()) + "\r\n\r\n" +
                            asset.substr(0, mebibyte)))
            connection.wait(*gate);
    });
    ServiceSwitch service(scenario.server);
    service.on();
    // The window gets its address from the switch and not from the server directly, so that off()
    // and on() act on its connections.
    auto arguments = service.arguments();
    arguments.insert(arguments.end(), {"--poll-seconds", "2"});
    Window window(scenario.desk, windowArguments(arguments));
    window.waitFor("the first check", [](Json const& d) {
        return d["status"] == "Prêt à installer" && d["online"] == true && d["busy"] == false;
    });
    // Waits for the whole first mebibyte, otherwise the cut could come earlier and the Range
    // checked at the end would start elsewhere.
    window.clickUntil("play", "the download under way", [](Json const& d) { return d["progress"]["done"] >= mebibyte; });

    // Gone: no new connection is accepted and the one in flight is cut.
    service.off();
    gate->release();
    window.waitFor("the download cut off", [](Json const& d) { return d["busy"] == false && d["downloadPending"] == true; });
    Json const down = window.waitFor(
        "the indicator after the next check", [](Json const& d) { return d["server"] == "Serveur indisponible"; }, 20s);
    EXPECT_EQ(down["downloadPending"], true);
    EXPECT_EQ(down["primary"]["label"], "REPRENDRE");

    // Puts back the complete asset in place of the route that stops after a mebibyte. This comes
    // before the service returns, since the window may resume at its very next check.
    serve(scenario.server, scenario.game);
    service.on();
    Json const back = window.waitFor(
        "the download taken up and installed", [](Json const& d) { return d["busy"] == false && d["gameCommit"] == releaseCommit; },
        30s);
    EXPECT_EQ(back["server"], "Serveur en ligne");
    EXPECT_EQ(back["message"], "Votre prochaine aventure vous attend.");
    EXPECT_EQ(back["downloadPending"], false);
    // The list was never cleared, so it also holds the first request for the asset; only the one
    // with this Range proves the resumption.
    bool resumed = false;
    for (auto const& r : scenario.server.requests())
        resumed = resumed || (r.path == assetPath && r.range == "bytes=" + std::to_string(mebibyte) + "-");
    EXPECT_TRUE(resumed) << "the asset was not taken up from the bytes received";

    // The pointer still rests on the button clicked earlier, and a hovered button would differ
    // from the reference.
    pointerAway(scenario.desk);
    framesLater(window, 10);
    ASSERT_EQ(window.close(), 0) << window.errors();
    // The same screen as a game installed at one go.
    compareWithReference(window.capture(), "current");
}

// Réparer ends by saying what it did: the files it restored, or that there was nothing to repair.
TEST(MainScreen, RepairSaysWhatItRestored) {
    Scenario scenario;
    installFromCommandLine(scenario.desk, scenario.server, scenario.game);
    Window window(scenario.desk, windowArguments(serviceArguments(scenario.server)));
    Json const start = window.waitFor("the first check", [](Json const& d) { return d["status"] == "Jeu à jour" && d["busy"] == false; });
    auto const asset = fs::path(start["installationDirectory"].get<std::string>()) / "releases" /
                       scenario.game.manifest["revision"].get<std::string>() / "assets" / "world.pak";
    // Without this, a wrong path could let the next line write a new file instead of damaging the
    // installed one, and the repair would have nothing to restore.
    ASSERT_TRUE(fs::exists(asset)) << asset;
    writeFile(asset, "damaged");

    window.clickUntil("settings", "the settings panel", [](Json const& d) { return d["items"].contains("repair"); });
    // Exactly one file was damaged, so the message must count one: the other files are verified
    // but not reported as restored.
    Json const repaired = window.clickUntil("repair", "the repair's outcome", [](Json const& d) {
        return d["busy"] == false && d["message"] == "Jeu réparé : 1 fichier restauré.";
    });
    EXPECT_EQ(readFile(asset), scenario.game.asset);
    EXPECT_EQ(repaired["status"], "Jeu à jour");
    // The second message differs from the first, so the outcome still on screen from the first
    // repair cannot end this wait.
    window.clickUntil("repair", "the second repair's outcome", [](Json const& d) {
        return d["busy"] == false && d["message"] == "Jeu vérifié : aucun fichier à réparer.";
    });
    window.click("settings");  // closes the panel again
    pointerAway(scenario.desk);
    framesLater(window, 10);
    ASSERT_EQ(window.close(), 0) << window.errors();
    compareWithReference(window.capture(), "repair-verified");
}
