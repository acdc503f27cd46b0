// What the window decides from its state, without SDL: the status line, the
// primary button and the server indicator for each state; when automatic
// checks come; and the worker's state after tasks that fail, are cancelled or
// change the installation.
#include "process.h"
#include "raw_http.h"
#include "scripted_updates.h"
#include "served_release.h"
#include "task_worker.h"
#include "view.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace fs = std::filesystem;
using kes::Clock;
using kes::Snapshot;
using kes::View;
using kes::Work;
using kes::test::messageOf;
using kes::test::TempDir;
using kes::updates::Json;
using namespace std::chrono_literals;

namespace {

Snapshot installedGame(bool current, bool reachable, Work work = Work::none) {
    Snapshot state;
    state.installed = true;
    state.gameCommit = "0123456789abcdef0123456789abcdef01234567";
    state.online = true;
    state.current = current;
    state.reachable = reachable;
    state.work = work;
    return state;
}

// Waits for the worker's task to end and returns the state it left.
Snapshot settled(kes::TaskWorker const& ui) {
    for (int i = 0; i < 20000 && ui.snapshot().busy(); ++i) std::this_thread::sleep_for(1ms);
    return ui.snapshot();
}

std::string deadUrl() { return "http://127.0.0.1:" + std::to_string(kes::test::unusedLoopbackPort()) + "/svc"; }

// A small game installed from a scripted service that keeps answering.
struct InstalledGame {
    kes::test::HttpServer server;
    TempDir state;
    kes::updates::Client client{state.path(), server.url("/svc"), true};

    InstalledGame() {
        kes::test::Release release;
        release.files = {{"data/a.json", "{}"}};
        auto const manifest = kes::test::serveRelease(server, release, "/svc");
        std::atomic<bool> const never{false};
        client.install(manifest, {}, never);
    }
};

} // namespace

TEST(MainScreenView, StatusButtonAndServerFollowTheState) {
    struct Case {
        char const* name;
        Snapshot state;
        bool gameRunning;
        char const* status;
        char const* label;
        bool enabled;
        bool installs;  // a click on the primary button installs rather than plays
        char const* beside;  // the second button's caption: it resumes or retries the update
        char const* server;
    };
    Snapshot operationAfterMove = installedGame(false, true);
    operationAfterMove.stale = true;
    Snapshot failedBackgroundCheck = installedGame(true, false);
    failedBackgroundCheck.error = true;
    Snapshot hungCheckBeforeAnyAnswer;
    hungCheckBeforeAnyAnswer.installed = true;
    hungCheckBeforeAnyAnswer.gameCommit = "0123456789abcdef0123456789abcdef01234567";
    hungCheckBeforeAnyAnswer.work = Work::check;
    Snapshot updateOffered = installedGame(false, true, Work::check);
    Snapshot pendingDownload;
    pendingDownload.downloadPending = true;
    pendingDownload.work = Work::check;
    Snapshot firstInstallPaused;
    firstInstallPaused.downloadPending = firstInstallPaused.paused = true;
    // Updates stopped half way beside the installed game: paused before any check, or
    // failed (no room) after the service answered.
    Snapshot updatePaused = installedGame(false, false);
    updatePaused.online = false;
    updatePaused.downloadPending = updatePaused.paused = true;
    Snapshot updateFailed = installedGame(false, true);
    updateFailed.downloadPending = updateFailed.error = true;
    Snapshot updateRefused = installedGame(false, true);
    updateRefused.error = true;
    Snapshot updateResuming = installedGame(false, true, Work::install);
    updateResuming.downloadPending = true;
    Snapshot updateChecking = updateFailed;
    updateChecking.work = Work::check;
    std::vector<Case> const cases = {
        {"current game", installedGame(true, true), false, "Jeu à jour", "JOUER", true, false, nullptr,
         "Serveur en ligne"},
        // A check running keeps neither the current game nor one never checked from being played.
        {"current game, check running", installedGame(true, true, Work::check), false, "Recherche des mises à jour",
         "JOUER", true, false, nullptr, "Serveur en ligne"},
        {"installed, first check hanging", hungCheckBeforeAnyAnswer, false, "Recherche des mises à jour", "JOUER",
         true, false, nullptr, "Connexion…"},
        {"update offered", installedGame(false, true), false, "Mise à jour disponible", "METTRE À JOUR", true, true,
         nullptr, "Serveur en ligne"},
        {"update offered, check running", updateOffered, false, "Recherche des mises à jour", "PATIENCE…", false,
         true, nullptr, "Serveur en ligne"},
        {"nothing installed", Snapshot{}, false, "Prêt à installer", "INSTALLER", true, true, nullptr,
         "Serveur indisponible"},
        {"first installation paused", firstInstallPaused, false, "Téléchargement en pause", "REPRENDRE", true, true,
         nullptr, "Serveur indisponible"},
        {"download pending, check running", pendingDownload, false, "Recherche des mises à jour", "PATIENCE…", false,
         true, nullptr, "Connexion…"},
        {"update paused", updatePaused, false, "Téléchargement en pause", "JOUER", true, false, "REPRENDRE",
         "Serveur indisponible"},
        // Refused before its first byte (no room): nothing is pending, the game plays, the update waits beside it.
        {"update refused", updateRefused, false, "Mise à jour disponible", "JOUER", true, false, "METTRE À JOUR",
         "Serveur en ligne"},
        {"update stopped by a failure", updateFailed, false, "Mise à jour interrompue", "JOUER", true, false, "REPRENDRE",
         "Serveur en ligne"},
        // Offered still, so that it does not vanish under the pointer, but not while the game runs.
        {"update stopped, game running", updateFailed, true, "Aventure en cours", "EN JEU", false, false, "REPRENDRE",
         "Serveur en ligne"},
        {"update resuming", updateResuming, false, "Installation en cours", "PATIENCE…", false, false, nullptr,
         "Serveur en ligne"},
        // Checks come every poll beside it: neither the game nor the update's button goes away meanwhile.
        {"update stopped, check running", updateChecking, false, "Recherche des mises à jour", "JOUER", true,
         false, "REPRENDRE", "Serveur en ligne"},
        {"installing", installedGame(false, true, Work::install), false, "Installation en cours", "PATIENCE…", false,
         true, nullptr, "Serveur en ligne"},
        {"moving", installedGame(true, true, Work::operation), false, "Recherche des mises à jour", "PATIENCE…",
         false, false, nullptr, "Serveur en ligne"},
        // After a move the last check's verdict is stale: no update is claimed before the next check.
        {"moved, not checked since", operationAfterMove, false, "Jeu installé", "JOUER", true, false, nullptr,
         "Serveur en ligne"},
        // The last check failed: the game is not claimed current and the server is not claimed online.
        {"current, last check failed", failedBackgroundCheck, false, "Jeu installé", "JOUER", true, false, nullptr,
         "Serveur indisponible"},
        {"game running", installedGame(true, true, Work::check), true, "Aventure en cours", "EN JEU", false, false,
         nullptr, "Serveur en ligne"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        View const view{c.state, c.gameRunning, false};
        EXPECT_STREQ(kes::statusLine(view), c.status);
        EXPECT_STREQ(kes::primaryLabel(view), c.label);
        EXPECT_EQ(kes::primaryEnabled(view), c.enabled);
        EXPECT_EQ(kes::primaryInstalls(c.state), c.installs);
        EXPECT_STREQ(kes::updateBeside(view), c.beside);
        EXPECT_STREQ(kes::serverText(view), c.server);
    }
}

// The play arrow only on a button that takes a click; an hourglass on dulled
// gold while work keeps it waiting.
TEST(MainScreenView, PrimaryButtonLooksBusyOnlyWhileWorkKeepsItWaiting) {
    struct Case {
        char const* name;
        Snapshot state;
        bool gameRunning;
        bool offline;
        kes::PrimaryLook look;
    };
    Snapshot firstInstall;
    firstInstall.work = Work::install;
    firstInstall.downloadPending = true;
    Snapshot firstCheck;
    firstCheck.work = Work::check;
    Snapshot interruptedChecking;
    interruptedChecking.downloadPending = true;
    interruptedChecking.work = Work::check;
    std::vector<Case> const cases = {
        {"installing", firstInstall, false, false, kes::PrimaryLook::busy},
        {"check before any game", firstCheck, false, false, kes::PrimaryLook::busy},
        {"check beside an interrupted first download", interruptedChecking, false, false, kes::PrimaryLook::busy},
        {"moving", installedGame(true, true, Work::operation), false, false, kes::PrimaryLook::busy},
        {"update offered, check running", installedGame(false, true, Work::check), false, false,
         kes::PrimaryLook::busy},
        {"current game, check running", installedGame(true, true, Work::check), false, false, kes::PrimaryLook::ready},
        {"nothing installed", Snapshot{}, false, false, kes::PrimaryLook::ready},
        {"game running", installedGame(true, true), true, false, kes::PrimaryLook::inert},
        {"offline without a game", Snapshot{}, false, true, kes::PrimaryLook::inert},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kes::primaryLook(View{c.state, c.gameRunning, c.offline}), c.look);
    }
}

TEST(CheckSchedule, FocusFailuresAndOperationsMoveTheNextCheck) {
    auto const t0 = Clock::now();
    auto const poll = std::chrono::duration_cast<Clock::duration>(30s);

    kes::CheckSchedule start(poll, t0);
    start.focusGained(t0 + 1s);  // the window's first focus, while the start-up check runs
    EXPECT_FALSE(start.due(t0 + 2s)) << "one check at start";
    start.focusGained(t0 + 5s);  // the player comes back
    EXPECT_TRUE(start.due(t0 + 5s));

    kes::CheckSchedule fromEnd(poll, t0);
    fromEnd.ended(t0 + 20s, false, false);  // a slow check ends
    EXPECT_FALSE(fromEnd.due(t0 + 40s)) << "counted from the end of the last check";
    EXPECT_TRUE(fromEnd.due(t0 + 50s));

    kes::CheckSchedule failed(poll, t0);
    failed.focusGained(t0);
    failed.ended(t0 + 1s, true, false);
    failed.focusGained(t0 + 2s);
    EXPECT_FALSE(failed.due(t0 + 2s)) << "a failed check waits a full interval, focus or not";
    EXPECT_TRUE(failed.due(t0 + 31s));

    kes::CheckSchedule moved(poll, t0);
    moved.ended(t0 + 3s, false, true);
    EXPECT_TRUE(moved.due(t0 + 3s)) << "a move or an uninstall is followed by a check";
}

// The service is down when the player presses INSTALLER: the failure is shown,
// and nothing claims a download that never started.
TEST(Worker, AFailedInstallBeforeAnyDownloadLeavesNothingPending) {
    TempDir state;
    kes::updates::Client client(state.path(), deadUrl(), true);
    kes::TaskWorker ui(client, false, false, 30s);
    ASSERT_TRUE(ui.start(true));
    Snapshot const after = settled(ui);
    EXPECT_TRUE(after.error);
    EXPECT_NE(after.status.find("Téléchargement interrompu"), std::string::npos) << after.status;
    EXPECT_FALSE(after.downloadPending);
    EXPECT_FALSE(after.paused);
    EXPECT_FALSE(after.reachable);
    EXPECT_STREQ(kes::primaryLabel(View{after, false, false}), "INSTALLER");
}

// Uninstalling a paused download leaves no pause behind.
TEST(Worker, UninstallingAPausedDownloadClearsThePause) {
    kes::test::HttpServer server;
    TempDir state;
    kes::test::Release release;
    release.files = {{"assets/world.pak", std::string(400000, 'w')}};
    auto const manifest = kes::test::serveRelease(server, release, "/svc");
    kes::test::writeFile(state / "download.json", Json{{"manifest", manifest}, {"paused", true}}.dump());
    kes::updates::Client client(state.path(), server.url("/svc"), true);
    kes::TaskWorker ui(client, false, false, 30s);
    ui.begin();
    ASSERT_TRUE(ui.snapshot().paused);
    ASSERT_TRUE(ui.operation([&](kes::updates::ProgressCallback const&) { client.uninstallGame(); }, "Désinstallation du jeu…"));
    Snapshot const after = settled(ui);
    EXPECT_EQ(after.status, "Opération terminée.");
    EXPECT_FALSE(after.paused);
    EXPECT_FALSE(after.downloadPending);
}

// A failure the player must read survives the automatic checks that follow;
// a check that cannot reach the service says so, not that a download stopped.
TEST(Worker, HeldMessagesAndUnreachableChecks) {
    kes::test::ScriptedUpdates source;
    source.game = source.offered;

    kes::TaskWorker ui(source, false, false, 1s);
    ui.begin();
    ASSERT_EQ(settled(ui).status, "Votre prochaine aventure vous attend.");
    std::string const failure = "Le jeu n’a pas pu démarrer correctement. Utilisez Réparer dans les paramètres.";
    ui.error(failure);
    source.checkGate = std::make_shared<kes::test::Gate>();
    ui.focusGained();  // the first focus
    ui.focusGained();  // the player clicks back into the window: a check is due at once
    ui.tick(false);
    ASSERT_TRUE(source.checkGate->waitUntilReached());
    ASSERT_TRUE(ui.snapshot().busy());
    source.checkGate->release();
    Snapshot const checked = settled(ui);
    EXPECT_EQ(checked.status, failure);
    EXPECT_TRUE(checked.error);

    // The player acts: a check of their own replaces it.
    ASSERT_TRUE(ui.start(false));
    EXPECT_EQ(settled(ui).status, "Votre prochaine aventure vous attend.");

    InstalledGame desk;
    kes::updates::Client down(desk.state.path(), deadUrl(), true);
    kes::TaskWorker background(down, false, false, 1s);
    background.begin();
    Snapshot const unreachable = settled(background);
    EXPECT_TRUE(unreachable.error);
    EXPECT_EQ(unreachable.status.rfind("Impossible de joindre le serveur de mises à jour (127.0.0.1:", 0), 0u)
        << unreachable.status;
    EXPECT_NE(unreachable.status.find("Votre version installée reste jouable."), std::string::npos);
    EXPECT_FALSE(unreachable.reachable);
    EXPECT_STREQ(kes::serverText(View{unreachable, false, false}), "Serveur indisponible");
}

// A launcher release installed by a check is restarted into, whatever the
// checks that follow: none of them forgets the restart.
TEST(Worker, ARestartOnceDueStaysDue) {
    kes::test::ScriptedUpdates source;
    source.launcherOffered = kes::test::ScriptedUpdates::release("launcher-1");
    kes::TaskWorker ui(source, true, false, 30s);
    ASSERT_TRUE(ui.start(false));
    Snapshot const updated = settled(ui);
    ASSERT_EQ(updated.status, "Le lanceur est à jour. Redémarrage…");
    ASSERT_FALSE(updated.restartPath.empty());
    ASSERT_TRUE(ui.start(false));
    EXPECT_EQ(settled(ui).restartPath, updated.restartPath);
}

// After a move or an uninstall the window asks the service again at once
// instead of showing the last check's verdict on a game that changed.
TEST(Worker, AnOperationIsFollowedByACheck) {
    kes::test::ScriptedUpdates source;
    source.game = source.offered;
    kes::TaskWorker ui(source, false, false, 3600s);
    ui.begin();
    ASSERT_TRUE(settled(ui).current);
    ASSERT_TRUE(ui.operation([](kes::updates::ProgressCallback const&) {}, "Déplacement du jeu…"));
    Snapshot const moved = settled(ui);
    EXPECT_STREQ(kes::statusLine(View{moved, false, false}), "Jeu installé");
    ui.tick(false);
    Snapshot const checked = settled(ui);
    EXPECT_TRUE(checked.current);
    EXPECT_STREQ(kes::statusLine(View{checked, false, false}), "Jeu à jour");
}

// A task the disk refuses is told in French, naming the file, not in the
// library's words.
TEST(Worker, ADiskRefusalIsToldInFrench) {
    kes::test::ScriptedUpdates source;
    source.game = source.offered;
    kes::TaskWorker ui(source, false, false, 3600s);
    ui.begin();
    settled(ui);
    ASSERT_TRUE(ui.operation(
        [](kes::updates::ProgressCallback const&) {
            throw std::filesystem::filesystem_error("cannot rename", "/jeux/kestrane/current.json",
                                                    std::make_error_code(std::errc::io_error));
        },
        "Déplacement du jeu…"));
    Snapshot const failed = settled(ui);
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.status.find("filesystem error"), std::string::npos) << failed.status;
    EXPECT_NE(failed.status.find("/jeux/kestrane/current.json"), std::string::npos) << failed.status;
}

// Pause pressed once the game is installed (the launcher step that follows):
// nothing is left to resume, so nothing says paused.
TEST(Worker, APauseWithNothingToResumeLeavesNoPause) {
    kes::test::HttpServer server;
    TempDir state;
    kes::test::Release game;
    game.files = {{"data/a.json", "{}"}};
    kes::test::serveRelease(server, game, "/svc");
    auto gate = std::make_shared<kes::test::Gate>();
    server.route("/svc/current/launcher-linux-x64.json", [gate](kes::test::HttpRequest const&, kes::test::HttpConnection& connection) {
        connection.wait(*gate);
        connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    kes::updates::Client client(state.path(), server.url("/svc"), true);
    kes::TaskWorker ui(client, true, false, 30s);
    ASSERT_TRUE(ui.start(true));
    ASSERT_TRUE(gate->waitUntilReached());
    ui.pause();
    gate->release();
    Snapshot const after = settled(ui);
    EXPECT_TRUE(after.installed);
    EXPECT_FALSE(after.paused);
    EXPECT_FALSE(after.downloadPending);
    EXPECT_FALSE(after.error);
    EXPECT_EQ(after.status, "Votre prochaine aventure vous attend.");
}

namespace {

constexpr char gameManifestPath[] = "/svc/current/linux-x64.json";

int requestsFor(kes::test::HttpServer const& server, std::string const& path) {
    int count = 0;
    for (auto const& request : server.requests()) count += request.path == path;
    return count;
}

// Lets the frame loop's ticks run until an automatic check has asked the
// service, then returns the state the task left.
Snapshot afterAutomaticCheck(kes::TaskWorker& ui, kes::test::HttpServer const& server) {
    int const before = requestsFor(server, gameManifestPath);
    for (int i = 0; i < 2000 && requestsFor(server, gameManifestPath) == before; ++i) {
        ui.tick(false);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(requestsFor(server, gameManifestPath), before) << "no automatic check came";
    return settled(ui);
}

std::string const worldAsset(400000, 'w');

kes::test::Release worldRelease(std::string const& tag = "1") {
    kes::test::Release release;
    release.files = {{"assets/world.pak", worldAsset}, {"data/a.json", "{\"build\": " + tag + "}"},
                     {"data/b.json", "{}"}};
    return release;
}

std::string assetPath() { return "/svc/objects/" + kes::test::digestOf(worldAsset); }

// The service is cut off after `bytes` of the asset, as when it goes away mid-download.
void cutAssetAfter(kes::test::HttpServer& server, std::size_t bytes) {
    server.route(assetPath(), [bytes](kes::test::HttpRequest const&, kes::test::HttpConnection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(worldAsset.size()) + "\r\n\r\n" +
                        worldAsset.substr(0, bytes));
    });
}

} // namespace

// The service goes away in the middle of a download and comes back: the
// automatic checks go on meanwhile, the server indicator follows each of
// them, and the first one that reaches the service again takes the download
// up where it stopped, without a click.
TEST(Worker, AnInterruptedDownloadIsTakenUpByTheFirstCheckThatReachesTheService) {
    kes::test::HttpServer server;
    TempDir state;
    Json const manifest = kes::test::serveRelease(server, worldRelease(), "/svc");
    cutAssetAfter(server, 100000);
    kes::updates::Client client(state.path(), server.url("/svc"), true);
    kes::TaskWorker ui(client, false, false, 1s);
    ASSERT_TRUE(ui.start(true));
    Snapshot const cut = settled(ui);
    ASSERT_TRUE(cut.downloadPending) << cut.status;
    ASSERT_FALSE(cut.paused);

    // Gone: every connection is closed without a word.
    server.route(gameManifestPath, [](kes::test::HttpRequest const&, kes::test::HttpConnection&) {});
    int const assetRequests = requestsFor(server, assetPath());
    Snapshot const down = afterAutomaticCheck(ui, server);
    EXPECT_FALSE(down.reachable);
    EXPECT_STREQ(kes::serverText(View{down, false, false}), "Serveur indisponible");
    EXPECT_TRUE(down.downloadPending);
    EXPECT_EQ(requestsFor(server, assetPath()), assetRequests) << "nothing is fetched while the check fails";

    // Back: the next check resumes the download from the bytes received.
    server.route(gameManifestPath, kes::test::respond(200, manifest.dump()));
    kes::test::serveObject(server, "/svc", worldAsset);
    Snapshot const back = afterAutomaticCheck(ui, server);
    EXPECT_TRUE(back.installed) << back.status;
    EXPECT_FALSE(back.downloadPending);
    EXPECT_TRUE(back.reachable);
    EXPECT_EQ(back.status, "Votre prochaine aventure vous attend.");
    EXPECT_EQ(client.installed(), manifest);
    bool resumed = false;
    for (auto const& request : server.requests())
        resumed = resumed || (request.path == assetPath() && request.range == "bytes=100000-");
    EXPECT_TRUE(resumed) << "the asset was not resumed from its part file";
}

// A download the player paused is theirs to resume: no check takes it up.
TEST(Worker, APausedDownloadWaitsForThePlayer) {
    kes::test::ScriptedUpdates source;
    source.download = Json{{"manifest", source.offered}, {"paused", true}};
    kes::TaskWorker ui(source, false, false, 1s);
    ui.begin();
    ui.focusGained();
    ui.focusGained();
    for (int i = 0; i < 300; ++i) {  // a second and a half of frames, past the interval
        ui.tick(false);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(source.requests(), 0);
    EXPECT_TRUE(ui.snapshot().paused);
    EXPECT_FALSE(ui.snapshot().busy());
}

// What the status message says while an installation runs and once it ends:
// a resumption only when a download is really taken up again, and a repair
// reports what it restored.
TEST(Worker, InstallationTextsSayWhatIsDone) {
    struct Case {
        char const* name;
        // Prepares the state against the server; the asset is then held part way.
        std::function<void(kes::test::HttpServer&, TempDir const&, kes::updates::Client&)> prepare;
        std::string during;
        std::string after;
    };
    std::atomic<bool> const never{false};
    auto const installFirst = [&](kes::test::HttpServer& server, kes::updates::Client& client) {
        client.install(kes::test::serveRelease(server, worldRelease(), "/svc"), {}, never);
    };
    std::string const revision = kes::test::manifestOf(worldRelease())["revision"].get<std::string>();
    // Removes release files and, for the asset, its object too, so that it must be fetched again.
    auto const damage = [revision](TempDir const& state, std::vector<std::string> const& paths) {
        for (auto const& path : paths) fs::remove(state / "releases" / revision / path);
        fs::remove(state / "objects" / kes::test::digestOf(worldAsset));
    };
    std::vector<Case> const cases = {
        {"first installation", [](auto&, auto const&, auto&) {}, "Installation…",
         "Votre prochaine aventure vous attend."},
        {"interrupted download",
         [](kes::test::HttpServer& server, TempDir const&, kes::updates::Client& client) {
             cutAssetAfter(server, 1000);
             EXPECT_NE(messageOf([&] { client.install(client.check(), {}, std::atomic<bool>{false}); }), "");
         },
         "Reprise de l’installation…", "Votre prochaine aventure vous attend."},
        {"update",
         [&](kes::test::HttpServer& server, TempDir const& state, kes::updates::Client& client) {
             installFirst(server, client);
             damage(state, {"assets/world.pak"});
             kes::test::serveRelease(server, worldRelease("2"), "/svc");
         },
         "Mise à jour…", "Votre prochaine aventure vous attend."},
        {"repair of one file",
         [&](kes::test::HttpServer& server, TempDir const& state, kes::updates::Client& client) {
             installFirst(server, client);
             damage(state, {"assets/world.pak"});
         },
         "Vérification du jeu…", "Jeu réparé : 1 fichier restauré."},
        {"repair of three files",
         [&](kes::test::HttpServer& server, TempDir const& state, kes::updates::Client& client) {
             installFirst(server, client);
             damage(state, {"assets/world.pak", "data/a.json", "data/b.json"});
         },
         "Vérification du jeu…", "Jeu réparé : 3 fichiers restaurés."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        kes::test::HttpServer server;
        TempDir state;
        kes::test::serveRelease(server, worldRelease(), "/svc");
        kes::updates::Client client(state.path(), server.url("/svc"), true);
        c.prepare(server, state, client);
        auto const gate = std::make_shared<kes::test::Gate>();
        kes::test::serveObject(server, "/svc", worldAsset, {0, 2000, gate});
        kes::TaskWorker ui(client, false, false, 30s);
        ASSERT_TRUE(ui.start(true));
        ASSERT_TRUE(gate->waitUntilReached());
        EXPECT_EQ(ui.snapshot().status, c.during);
        gate->release();
        EXPECT_EQ(settled(ui).status, c.after);
    }

    // Nothing damaged: nothing is fetched, and the player reads so.
    kes::test::HttpServer server;
    TempDir state;
    kes::updates::Client client(state.path(), server.url("/svc"), true);
    installFirst(server, client);
    server.clearRequests();
    kes::TaskWorker ui(client, false, false, 30s);
    ASSERT_TRUE(ui.start(true));
    EXPECT_EQ(settled(ui).status, "Jeu vérifié : aucun fichier à réparer.");
    EXPECT_EQ(requestsFor(server, assetPath()), 0);
}

// After an installation the launcher's own update runs: a service that
// publishes no launcher release is no failure, any other refusal is said.
TEST(Worker, NoLauncherReleaseLeavesTheGamesOutcome) {
    struct Case {
        int status;
        std::string begins;
    };
    for (auto const& c : {Case{404, "Votre prochaine aventure vous attend."},
                          Case{503, "Mise à jour du lanceur indisponible : Téléchargement refusé (HTTP 503)."}}) {
        SCOPED_TRACE(c.status);
        kes::test::HttpServer server;
        TempDir state;
        kes::test::serveRelease(server, worldRelease(), "/svc");
        server.route("/svc/current/launcher-linux-x64.json", kes::test::respond(c.status, "absent"));
        kes::updates::Client client(state.path(), server.url("/svc"), true);
        kes::TaskWorker ui(client, true, false, 30s);
        ASSERT_TRUE(ui.start(true));
        Snapshot const after = settled(ui);
        EXPECT_TRUE(after.installed);
        EXPECT_EQ(after.status, c.begins);
        EXPECT_FALSE(after.error);
        EXPECT_EQ(requestsFor(server, "/svc/current/launcher-linux-x64.json"), 1);
    }
}

// A network that shows its sign-in page at every address: the player reads
// that a web page came instead, from which server, and that the installed
// game still plays; the server is not claimed online.
TEST(Worker, AWebPageInsteadOfTheServiceIsSaidPlainly) {
    for (bool const installed : {false, true}) {
        SCOPED_TRACE(installed ? "game installed" : "no game");
        kes::test::HttpServer server;
        TempDir state;
        kes::updates::Client client(state.path(), server.url("/svc"), true);
        std::atomic<bool> const never{false};
        if (installed) client.install(kes::test::serveRelease(server, worldRelease(), "/svc"), {}, never);
        server.route(gameManifestPath,
                     kes::test::respond(200, "<!DOCTYPE html><html><body>Acceptez les conditions</body></html>"));
        kes::TaskWorker ui(client, false, false, 30s);
        ui.begin();
        Snapshot const after = settled(ui);
        std::string expected = "Le serveur 127.0.0.1:" + std::to_string(server.port()) +
                               " a répondu par une page web au lieu des mises à jour : ce réseau demande peut-être "
                               "de vous connecter avant d’accéder à Internet.";
        if (installed) expected += " Votre version installée reste jouable.";
        EXPECT_EQ(after.status, expected);
        EXPECT_TRUE(after.error);
        EXPECT_FALSE(after.reachable);
        EXPECT_STREQ(kes::serverText(View{after, false, false}), "Serveur indisponible");
    }
}
