/*
 * Exercises launcher pieces without anyone at the screen: a shortcut that can't be made, the zones
 * of a borderless window, folder addresses, folder comparison and the background worker. Most
 * tests call a free function and compare its result with a table. The worker test is the one with
 * two threads: a scripted update source reports progress while the test polls snapshots, and each
 * task must settle before the next is requested, as a request made during a task is dropped.
 */
#include "preferences_file.h"
#include "process.h"
#include "product.h"
#include "scripted_updates.h"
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

TEST(Preferences, FailedShortcutSavesNothingAndReportsItsMessage) {
    // No kestrane_launcher beside this test program: the entry cannot be written.
    TempDir state;
    auto preferences = kes::loadPreferences(state.path());
    EXPECT_EQ(kes::createShortcut(preferences, state.path(), kes::defaultServiceUrl),
              "Exécutable du lanceur introuvable pour le raccourci.");
    // Neither the disk nor the object in memory may record the attempt: the optional stays empty,
    // which differs from holding false.
    EXPECT_FALSE(fs::exists(preferencesFile(state)));
    EXPECT_FALSE(preferences.desktopShortcutCreated.has_value());
}

TEST(WindowHitTest, BandsCornersDragAreaAndButtons) {
    // SDL picks its video driver during SDL_Init, so the hint has to come first. The offscreen
    // driver lets the window exist without a display.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("hit test", 1280, 720, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    struct Case {
        int x, y;
        SDL_HitTestResult expected;
    };
    int const w = 1280, h = 720;
    // The pairs sit on either side of each limit. On the left, x = 5 resizes and 6 doesn't; at the
    // bottom, 715 resizes and 714 doesn't. The drag area ends after y = 39, and the buttons take
    // the last 110 pixels, so 1169 drags and 1170 doesn't. At (1277, 20) the resize band wins over
    // the title area.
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
        // The callback is called directly, so no mouse event has to be produced.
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
    // Encoding works on UTF-8 bytes, so é becomes two escapes, %C3%A9. Slashes and the characters
    // - _ . ~ stay as they are, while a literal % must become %25 or it would read as the start of
    // an escape.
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
    // Spellings that lead to the same directory match, through a final slash, dot segments or a
    // symbolic link. The parent doesn't, and the last two targets don't exist, which must give
    // false and not an exception.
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

// The window's worker over a scripted client, its state read the way the
// frame loop reads it: from another thread, while the task runs.
TEST(Worker, CheckInstallAndOperationsReachTheSnapshot) {
    kes::test::ScriptedUpdates source;
    // The 400 pauses of 50 µs keep the install going for at least 20 ms, long enough for the
    // polling below to overlap it.
    source.duringInstall = [](kes::updates::ProgressCallback const& progress) {
        for (std::uint64_t i = 1; i <= 400; ++i) {
            progress({"Téléchargement", i * 1000, 400000});
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    };
    kes::TaskWorker ui(source, false, false, std::chrono::seconds(30));

    // The i == 0 test forces one round even if the worker doesn't look busy yet. After 3000 rounds
    // the last snapshot is returned as it is, so a stuck task fails the checks instead of
    // blocking.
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
    EXPECT_EQ(source.installed(), source.offered);

    std::atomic<int> reports{0};
    std::atomic<bool> go{false};
    // The task waits for go before reporting, which keeps the worker occupied until the second
    // request has been made. Without that it could finish first, and the second task would rightly
    // run.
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
