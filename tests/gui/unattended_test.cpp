// Unattended runs of the window: the diagnostics document and its widget
// rectangles at several sizes, the capture of the last frame, and start-up
// failures over the artwork and fonts beside the executable.
#include "window_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

namespace {

// Adds the name to each failure below. The tolerance of one unit absorbs rounding: at a scale of
// 720/810 "play" is expected at x 33.78 and y 271.11, so a window that rounds or truncates passes.
// The ASSERT leaves only this helper, so after a missing rectangle the caller still checks the
// others.
void expectRect(Json const& items, std::string const& name, double x, double y, double w, double h) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(items.contains(name)) << items.dump();
    auto const& r = items[name];
    EXPECT_NEAR(r[0].get<double>(), x, 1);
    EXPECT_NEAR(r[1].get<double>(), y, 1);
    EXPECT_NEAR(r[2].get<double>(), w, 1);
    EXPECT_NEAR(r[3].get<double>(), h, 1);
}

// Sets compare whole, so a key too many fails a test just as a missing one does, and the order in
// the document does not matter.
std::set<std::string> keysOf(Json const& object) {
    std::set<std::string> keys;
    for (auto const& [key, value] : object.items()) keys.insert(key);
    return keys;
}

} // namespace

TEST(Unattended, WidgetRectanglesFollowTheScale) {
    struct Case {
        int width, height;
        // The expected scale, worked out by hand. 1000x640 gives min(0.790, 0.694) = 0.694, which
        // is raised to 0.78. For 1280x720 both ratios are 0.889, and for 2880x1620 both are 2.
        double s;
    };
    // The scale is min(H / 810, W / 1440), never below 0.78.
    std::vector<Case> const sizes = {{1000, 640, 0.78}, {1280, 720, 720.0 / 810}, {2880, 1620, 2}};
    Desk desk;
    auto const illustration = readPng(fs::path(KES_LAUNCHER).parent_path() / "launcher.png");
    // The pass without progress has to come first: the download.json written for the second pass
    // stays in the desk's state, which all the windows here share.
    for (bool progress : {false, true}) {
        if (progress) {
            // A paused download shows the progress block, which pushes the tabs down.
            GameRelease const game;
            // Written before the window of this pass starts, so that it finds the paused download
            // on start-up.
            writeFile(desk.state() / "download.json", Json{{"manifest", game.manifest}, {"paused", true}}.dump());
        }
        for (auto const& c : sizes) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (progress ? " with progress" : ""));
            Window window(desk, {"--offline", "--frames", "2", "--width", std::to_string(c.width), "--height",
                                 std::to_string(c.height)});
            ASSERT_EQ(window.wait(), 0) << window.errors();
            // Read after the process has ended, so this is the final document and no later frame
            // can replace it.
            Json const doc = window.document();
            double const s = c.s, W = c.width;
            auto const& items = doc["items"];
            // The window buttons keep their size and hang from the right edge, whatever the scale.
            // At a width of 1000 "close-window" spans 950 to 990 and "minimize" 906 to 946, which
            // leaves 4 between them and 10 at the edge.
            expectRect(items, "close-window", W - 50, 8, 40, 30);
            expectRect(items, "minimize", W - 94, 8, 40, 30);
            expectRect(items, "play", 38 * s, 305 * s, 334 * s, 76 * s);
            // The tabs do not move by the same amount: "news" goes down by 36 units and "settings"
            // by 31, so their spacing shrinks from 50 to 45. At scale 2 "news" moves from 832 to
            // 904.
            expectRect(items, "news", 38 * s, (progress ? 452 : 416) * s, 334 * s, 42 * s);
            expectRect(items, "settings", 38 * s, (progress ? 497 : 466) * s, 334 * s, 42 * s);
            // Only what the frames drew: no pause (nothing runs), no panel.
            EXPECT_EQ(keysOf(items), (std::set<std::string>{"close-window", "minimize", "news", "play", "settings"}));

            EXPECT_EQ(doc["frames"], 2);
            EXPECT_EQ(doc["borderless"], true);
            EXPECT_EQ(doc["status"], progress ? "Téléchargement en pause" : "Prêt à installer");
            EXPECT_EQ(doc["textureSize"], (Json{illustration.width, illustration.height}));
            EXPECT_FALSE(doc["renderer"].get<std::string>().empty());
            EXPECT_GT(doc["windowId"].get<std::uint64_t>(), 0u);
            // The default Desk has already stored an answer about statistics.
            EXPECT_EQ(doc["consentAsked"], false);
            // The complete list of fields: adding one to the document or dropping one fails here
            // until the list follows.
            EXPECT_EQ(keysOf(doc), (std::set<std::string>{"borderless", "busy", "consentAsked", "downloadPending",
                                                           "frames", "gameCommit", "installationDirectory", "items",
                                                           "latestCommit", "message", "online", "paused",
                                                           "primary", "progress", "renderer", "sdlError", "server",
                                                           "status", "textureSize", "windowId"}));
            // Offline without a game the button takes no click: no arrow, and no hourglass either.
            EXPECT_EQ(doc["primary"], (Json{{"label", progress ? "REPRENDRE" : "INSTALLER"}, {"look", "inert"}}));
            // The capture has the size asked for on the command line, also where the scale is held
            // at its minimum.
            auto const capture = readPng(window.capture());
            EXPECT_EQ(capture.width, c.width);
            EXPECT_EQ(capture.height, c.height);
        }
    }
}

// Watches the capture and the document from outside while the window runs, then checks what is
// left after it has ended.
TEST(Unattended, CaptureIsWrittenOnceInTheLastFrame) {
    Desk desk;
    auto const shot = desk.home / "out" / "shot.png";  // "out" does not exist yet
    int const frames = 40;
    // Window puts a --capture of its own ahead of these arguments, so the launcher receives the
    // option twice.
    Window window(desk, {"--offline", "--frames", std::to_string(frames), "--width", "1100", "--height", "700",
                         "--capture", shot.string()});
    // The document of frame N is written after its capture, so a capture may
    // appear while the document still tells of frame N - 1, never earlier.
    int earliest = frames;
    // With a timeout of zero wait() serves as a poll, giving -1 while the process runs and its
    // exit status afterwards.
    while (window.wait(std::chrono::seconds(0)) < 0) {
        bool const captured = fs::exists(shot);  // looked at before the document, which is then as recent
        Json const doc = window.document();
        // Keeps the lowest frame number seen next to an existing capture. A capture seen at frame
        // 20 would give 20 and fail below, while 39 passes. If the loop never sees both, the value
        // stays at 40, and reading the file afterwards proves that it was written.
        if (captured && !doc.is_null()) earliest = std::min(earliest, doc["frames"].get<int>());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(window.wait(), 0) << window.errors();
    EXPECT_GE(earliest, frames - 1);
    EXPECT_EQ(window.document()["frames"], frames);
    auto const capture = readPng(shot);
    EXPECT_EQ(capture.width, 1100);
    EXPECT_EQ(capture.height, 700);
    EXPECT_FALSE(fs::exists(window.capture())) << "the last --capture is the one used";
}

TEST(Unattended, UnwritableCaptureEndsTheWindowWithItsMessage) {
    Desk desk;
    // A directory under the capture's name cannot be opened for writing, not even by root, whom
    // file permissions would not stop.
    fs::create_directories(desk.home / "a-folder.png");
    Window window(desk, {"--offline", "--frames", "2", "--capture", (desk.home / "a-folder.png").string()});
    EXPECT_EQ(window.wait(), 1);
    // Compares the whole error output, so any further line on it fails the test.
    EXPECT_EQ(window.errors(), "Capture du lanceur impossible.\n");
}

// Each case starts a fresh copy of the launcher with one resource removed or replaced, and the
// intact first case shows that such a copy can start at all.
TEST(Unattended, MissingOrBrokenResourcesStopTheStart) {
    fs::path const built = fs::path(KES_LAUNCHER).parent_path();
    std::string const png = readFile(built / "kestrane.png");
    struct Case {
        char const* name;
        char const* file;                   // nullptr: every file intact
        // An empty string is not the same as nullopt: it leaves a file of zero bytes, as in the
        // case of the empty serif font.
        std::optional<std::string> content; // nullopt: the file is missing
        std::string message;                // "" : the window opens; "PATH" stands for the file's full path
    };
    std::vector<Case> const cases = {
        {"all present", nullptr, std::nullopt, ""},
        {"no illustration", "launcher.png", std::nullopt, "Ressource du lanceur absente : PATH"},
        {"no logo", "kestrane.png", std::nullopt, "Ressource du lanceur absente : PATH"},
        {"no sans font", "sans.ttf", std::nullopt, "Ressource du lanceur absente : PATH"},
        {"no serif font", "serif.ttf", std::nullopt, "Ressource du lanceur absente : PATH"},
        {"illustration not a picture", "launcher.png", "<svg/>\n", "Illustration du lanceur invalide."},
        {"truncated logo", "kestrane.png", png.substr(0, 200), "Logo du lanceur invalide."},
        {"sans font not a font", "sans.ttf", "not a font\n", "Polices du lanceur invalides."},
        {"serif font empty", "serif.ttf", "", "Polices du lanceur invalides."},
    };
    Desk desk;
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the launcher with its own folder of resources.
        auto const folder = desk.home / ("launcher-" + std::to_string(++n));
        fs::create_directories(folder);
        // copy_file carries the permissions over, so the copy can be executed, and the damage done
        // below stays out of the build folder.
        fs::copy_file(KES_LAUNCHER, folder / "kestrane_launcher");
        for (char const* file : {"launcher.png", "kestrane.png", "sans.ttf", "serif.ttf"})
            fs::copy_file(built / file, folder / file);
        // A copy, because the cases are const and the full path is known only once the numbered
        // folder is.
        std::string message = c.message;
        if (c.file) {
            auto const target = folder / c.file;
            if (c.content) writeFile(target, *c.content);
            else fs::remove(target);
            // Replaces the four letters of PATH. For "no illustration", the second case, the
            // message then ends in launcher-2/launcher.png.
            if (auto const at = message.find("PATH"); at != std::string::npos) message.replace(at, 4, target.string());
        }
        auto launcher = desk.launcher();
        // Without this the run would start the launcher in the build folder, with its intact
        // resources.
        launcher.program = folder / "kestrane_launcher";
        auto const result = launcher.run({"--offline", "--frames", "1"});
        if (message.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_EQ(result.status, 1);
            // Only the end of the output is compared, so other lines may come before the message.
            EXPECT_TRUE(result.err.ends_with(message + "\n")) << result.err;
        }
    }
}
