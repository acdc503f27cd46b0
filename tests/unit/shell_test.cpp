#include "preferences.h"
#include "process.h"
#include "product.h"
#include "served_release.h"
#include "settings_panel.h"
#include "task_worker.h"
#include "window.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using kes::test::messageOf;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;
using kes::updates::Json;

namespace {

fs::path preferencesFile(TempDir const& state) { return state / "launcher" / "preferences.json"; }

} // namespace

// A damaged file may have held the player's refusal: it shares nothing, and
// the window's document says so, ready for the first save. Without an answer
// nothing is shared and the main screen asks.
TEST(Preferences, DefaultsAndUnusableFiles) {
    struct Case {
        char const* name;
        std::optional<std::string> file;  // nullopt: no file at all
        bool editor;
        bool share;
        bool answered;
        Json document;  // what the window keeps and rewrites
    };
    Json const refusal = {{"shareStatistics", false}};
    std::vector<Case> const cases = {
        {"missing", std::nullopt, false, false, false, Json::object()},
        {"malformed", "{\"editor\": tru", false, false, true, refusal},
        {"array", "[true]", false, false, true, refusal},
        {"nested 100000 deep", "{\"theme\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false, false,
         true, refusal},
        {"editor not a boolean", R"({"editor": "yes", "shareStatistics": true})", false, false, true, refusal},
        {"over 1 MiB", R"({"editor": true, "pad": ")" + std::string(1 << 20, 'x') + "\"}", false, false, true, refusal},
        {"sharing off", R"({"shareStatistics": false})", false, false, true, Json{{"shareStatistics", false}}},
        {"sharing on", R"({"shareStatistics": true})", false, true, true, Json{{"shareStatistics", true}}},
        {"editor on, unknown kept, not asked yet", R"({"editor": true, "theme": "nuit"})", true, false, false,
         Json{{"editor", true}, {"theme", "nuit"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        if (c.file) writeFile(preferencesFile(state), *c.file);
        auto const loaded = kes::loadPreferences(state.path());
        EXPECT_EQ(loaded.editor, c.editor);
        EXPECT_EQ(loaded.shareStatistics, c.share);
        EXPECT_EQ(kes::sharingAnswered(loaded), c.answered);
        EXPECT_EQ(loaded.document, c.document);
        EXPECT_EQ(loaded.path, preferencesFile(state));
    }
}

// A limit the launcher cannot use means none, and leaves the rest of the file usable.
TEST(Preferences, DownloadLimitInMebibytesPerSecond) {
    std::vector<std::pair<std::string, double>> const cases = {
        {R"({})", 0},
        {R"({"downloadLimit": 2.5})", 2.5},
        {R"({"downloadLimit": 0})", 0},
        {R"({"downloadLimit": 100000})", 100000},
        {R"({"downloadLimit": -3})", 0},
        {R"({"downloadLimit": 1e9})", 0},
        {R"({"downloadLimit": "5"})", 0},
        {R"({"downloadLimit": null, "editor": true})", 0},
    };
    for (auto const& [file, limit] : cases) {
        SCOPED_TRACE(file);
        TempDir state;
        writeFile(preferencesFile(state), file);
        auto const loaded = kes::loadPreferences(state.path());
        EXPECT_EQ(loaded.downloadLimit, limit);
        EXPECT_FALSE(loaded.damaged);
    }
    EXPECT_EQ(kes::limitBytes(2.5), 2621440u);
}

TEST(Preferences, WrongTypesOfTheOtherMembersCountAsDamaged) {
    for (char const* file : {R"({"shareStatistics": "yes"})", R"({"desktopShortcutCreated": 1})"}) {
        SCOPED_TRACE(file);
        TempDir state;
        writeFile(preferencesFile(state), file);
        EXPECT_EQ(messageOf([&] { kes::loadPreferences(state.path()); }), "");
        auto const loaded = kes::loadPreferences(state.path());
        EXPECT_FALSE(loaded.shareStatistics);
        EXPECT_TRUE(loaded.damaged);
    }
}

TEST(Preferences, FirstSaveAfterADamagedFileKeepsItAsideAndWritesTheRefusal) {
    TempDir state;
    writeFile(preferencesFile(state), R"({"shareStatistics": fal)");
    auto preferences = kes::loadPreferences(state.path());
    EXPECT_EQ(readFile(preferencesFile(state)), R"({"shareStatistics": fal)") << "loading changes nothing";
    preferences.editor = true;
    kes::savePreferences(preferences);
    EXPECT_EQ(Json::parse(readFile(preferencesFile(state))), (Json{{"editor", true}, {"shareStatistics", false}}));
    EXPECT_EQ(readFile(preferencesFile(state).string() + ".damaged"), R"({"shareStatistics": fal)");

    // The player ticks the box again: later saves keep nothing more aside.
    preferences.document["shareStatistics"] = true;
    kes::savePreferences(preferences);
    EXPECT_EQ(Json::parse(readFile(preferencesFile(state))), (Json{{"editor", true}, {"shareStatistics", true}}));
    EXPECT_FALSE(fs::exists(preferencesFile(state).string() + ".damaged-2"));
}

TEST(Preferences, SaveRewritesTheWholeDocumentWithTheEditorFlag) {
    TempDir state;
    writeFile(preferencesFile(state), R"({"shareStatistics": false, "theme": "nuit"})");
    auto preferences = kes::loadPreferences(state.path());
    preferences.editor = true;
    kes::savePreferences(preferences);
    EXPECT_EQ(Json::parse(readFile(preferencesFile(state))),
              (Json{{"editor", true}, {"shareStatistics", false}, {"theme", "nuit"}}));

    TempDir fresh;  // no launcher/ folder yet
    auto first = kes::loadPreferences(fresh.path());
    kes::savePreferences(first);
    EXPECT_EQ(Json::parse(readFile(preferencesFile(fresh))), (Json{{"editor", false}}));
}

TEST(Preferences, AnAnswerIsSavedWithWhatTheFileHeld) {
    for (bool const answer : {true, false}) {
        SCOPED_TRACE(answer);
        TempDir state;
        writeFile(preferencesFile(state), R"({"desktopShortcutCreated": true, "theme": "nuit"})");
        auto preferences = kes::loadPreferences(state.path());
        kes::answerSharing(preferences, answer);
        EXPECT_TRUE(kes::sharingAnswered(preferences));
        EXPECT_EQ(preferences.shareStatistics, answer);
        EXPECT_EQ(Json::parse(readFile(preferencesFile(state))),
                  (Json{{"desktopShortcutCreated", true}, {"editor", false}, {"shareStatistics", answer}, {"theme", "nuit"}}));
        auto const again = kes::loadPreferences(state.path());
        EXPECT_TRUE(kes::sharingAnswered(again));
        EXPECT_EQ(again.shareStatistics, answer);
    }
}

TEST(Preferences, FailedShortcutSavesNothingAndReportsItsMessage) {
    // No kestrane_launcher beside this test program: the entry cannot be written.
    TempDir state;
    auto preferences = kes::loadPreferences(state.path());
    EXPECT_EQ(kes::createShortcut(preferences, state.path(), kes::defaultServiceUrl),
              "Exécutable du lanceur introuvable pour le raccourci.");
    EXPECT_FALSE(fs::exists(preferencesFile(state)));
    EXPECT_FALSE(preferences.document.contains("desktopShortcutCreated"));
}

TEST(WindowHitTest, BandsCornersDragAreaAndButtons) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("hit test", 1280, 720, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    struct Case {
        int x, y;
        SDL_HitTestResult expected;
    };
    int const w = 1280, h = 720;
    std::vector<Case> const cases = {
        {3, 3, SDL_HITTEST_RESIZE_TOPLEFT},     {5, 5, SDL_HITTEST_RESIZE_TOPLEFT},
        {w - 3, 2, SDL_HITTEST_RESIZE_TOPRIGHT}, {600, 5, SDL_HITTEST_RESIZE_TOP},
        {2, h - 2, SDL_HITTEST_RESIZE_BOTTOMLEFT}, {w - 1, h - 1, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
        {600, h - 5, SDL_HITTEST_RESIZE_BOTTOM}, {600, h - 6, SDL_HITTEST_NORMAL},
        {5, 300, SDL_HITTEST_RESIZE_LEFT},       {6, 300, SDL_HITTEST_NORMAL},
        {w - 3, 20, SDL_HITTEST_RESIZE_RIGHT},   {w - 6, 300, SDL_HITTEST_NORMAL},
        {200, 20, SDL_HITTEST_DRAGGABLE},        {200, 39, SDL_HITTEST_DRAGGABLE},
        {200, 40, SDL_HITTEST_NORMAL},           {w - 111, 20, SDL_HITTEST_DRAGGABLE},
        {w - 110, 20, SDL_HITTEST_NORMAL},       {w - 60, 20, SDL_HITTEST_NORMAL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        SDL_Point const point{c.x, c.y};
        EXPECT_EQ(kes::windowHitTest(window, &point, nullptr), c.expected);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

TEST(Shell, GameFolderAddressEncodesEveryOtherByte) {
    struct Case {
        char const* folder;
        char const* address;
    };
    for (auto const& c : {Case{"/home/joueur/Mes Jeux/été", "file:///home/joueur/Mes%20Jeux/%C3%A9t%C3%A9"},
                          Case{"/srv/a-b_c.d~e/K+1%", "file:///srv/a-b_c.d~e/K%2B1%25"}}) {
        EXPECT_EQ(kes::folderAddress(c.folder), c.address);
    }
}

// What "Déplacer le jeu" takes for the folder the game is already in.
TEST(SettingsPanel, SameFolderWhateverItsSpelling) {
    TempDir home;
    auto const root = home / "Jeux" / "Kestrane";
    fs::create_directories(root);
    fs::create_directory_symlink(root, home / "raccourci");
    struct Case {
        fs::path target;
        bool same;
    };
    std::vector<Case> const cases = {
        {root, true},
        {root.string() + "/", true},
        {root / "." / ".." / "Kestrane", true},
        {home / "raccourci", true},
        {home / "Jeux", false},
        {root / "Kestrane", false},
        {home / "ailleurs", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target.string());
        EXPECT_EQ(kes::sameFolder(c.target, root), c.same);
    }
    EXPECT_EQ(kes::statisticsPage("http://127.0.0.1:8080/kestrane-desktop"),
              "http://127.0.0.1:8080/kestrane-desktop/statistiques/");
}

// The window's worker against a scripted service, its state read the way the
// frame loop reads it: from another thread, while the task runs.
TEST(Worker, CheckInstallAndOperationsReachTheSnapshot) {
    kes::test::HttpServer server;
    TempDir state;
    kes::test::Release release;
    release.files = {{"assets/world.pak", std::string(400000, 'w')}};
    auto const manifest = kes::test::serveRelease(server, release, "/svc");
    kes::updates::Client client(state.path(), server.url("/svc"), true);
    kes::TaskWorker ui(client, false, false, std::chrono::seconds(30));

    auto const settle = [&] {
        for (int i = 0; i < 3000 && (ui.snapshot().busy() || i == 0); ++i) {
            (void)ui.snapshot();  // read while the worker writes
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ui.snapshot();
    };
    ui.start(true);  // check, then install
    auto const installed = settle();
    EXPECT_TRUE(installed.installed) << installed.status;
    EXPECT_EQ(client.installed(), manifest);

    std::atomic<int> reports{0};
    std::atomic<bool> go{false};
    ui.operation([&](kes::updates::ProgressCallback const& progress) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 1; i <= 50; ++i, ++reports) progress({"Réparation", static_cast<std::uint64_t>(i), 50});
    }, "Réparation du jeu…");
    // One task at a time: a request made meanwhile is dropped.
    ui.operation([](kes::updates::ProgressCallback const&) { ADD_FAILURE() << "a second task ran meanwhile"; }, "");
    go = true;
    auto const repaired = settle();
    EXPECT_EQ(reports, 50);
    EXPECT_EQ(repaired.status, "Opération terminée.");
    EXPECT_FALSE(repaired.error);
}
