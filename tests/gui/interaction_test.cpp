// A player's session with the mouse: install from the main button against a
// slow server, pause, close the window, come back, resume.
#include "window_session.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Json;

// Runs three windows in turn on one Desk and one server. The Desk's state directory is the only
// thing carried from one window to the next, so whatever the later windows know of the download
// comes from download.json and the part file. The first window starts the download and pauses it,
// the second must show the pause without touching the network, and the third must finish from the
// same byte.
TEST(Interaction, PauseByClickIsKeptAcrossARestartAndResumesByClick) {
    Desk desk;
    HttpServer server;
    GameRelease const game;
    // About fifteen seconds for the whole asset: time enough to press Pause.
    serve(server, game, {.bytesPerSecond = 200 << 10});
    auto arguments = serviceArguments(server);
    // A frame limit would keep self-update out of the way, but two of the windows run without one,
    // so it is switched off by name.
    arguments.push_back("--no-self-update");

    {
        // As a player starts it: no frame limit.
        Window window(desk, arguments);
        window.waitFor("the first check", [](Json const& d) {
            return d["status"] == "Prêt à installer" && d["online"] == true && d["busy"] == false;
        });
        window.clickUntil("play", "the installation to start", [](Json const& d) { return d["busy"] == true; });
        // At 204800 bytes a second, 100000 bytes take about half a second, so there is something
        // worth keeping while most of the transfer is still ahead. The pause item must be on
        // screen too, or the next click has no target.
        window.waitFor("bytes of the asset", [&](Json const& d) {
            return d["status"] == "Installation en cours" && d["progress"]["total"] == game.totalBytes() &&
                   d["progress"]["done"] > 100000 && d["items"].contains("pause");
        });
        // Paused alone is not enough: once busy is false as well, the transfer is over and the
        // files read below no longer grow.
        Json const paused = window.clickUntil("pause", "the pause", [](Json const& d) {
            return d["paused"] == true && d["busy"] == false;
        });
        EXPECT_EQ(paused["status"], "Téléchargement en pause");
        EXPECT_EQ(paused["downloadPending"], true);

        // The record and the part file must agree on the byte count, since the resumption starts
        // from that count.
        auto const record = Json::parse(readFile(desk.state() / "download.json"));
        EXPECT_EQ(record["paused"], true);
        EXPECT_EQ(record["manifest"], game.manifest);
        auto const kept = partBytes(desk, game.assetDigest());
        // Stops the test here if there is no part file, because the lines below dereference the
        // optional.
        ASSERT_TRUE(kept) << "no part file for the asset";
        EXPECT_GT(*kept, 100000u);
        EXPECT_EQ(record["done"], *kept);
        // The right size could still hide wrong bytes, so the content is compared with the same
        // length of the asset's beginning.
        EXPECT_EQ(readFile(desk.state() / "objects" / (game.assetDigest() + ".part")), game.asset.substr(0, *kept));

        window.click("close-window");
        EXPECT_EQ(window.wait(), 0) << window.errors();
        // Compares two optionals: a part file that vanished on closing fails just as one that grew
        // or shrank.
        EXPECT_EQ(partBytes(desk, game.assetDigest()), kept) << "the received bytes are kept";
    }

    // Forgets the first window's requests, so that an empty list further down speaks for the
    // second window alone.
    server.clearRequests();
    auto const kept = *partBytes(desk, game.assetDigest());
    {
        // The next start waits for the player.
        auto limited = arguments;
        // With 30 frames the window ends by itself, and wait() returns without a click that could
        // disturb the paused state.
        limited.insert(limited.end(), {"--frames", "30"});
        Window window(desk, limited);
        ASSERT_EQ(window.wait(), 0) << window.errors();
        Json const doc = window.document();
        EXPECT_EQ(doc["frames"], 30);
        EXPECT_EQ(doc["paused"], true);
        EXPECT_EQ(doc["busy"], false);
        EXPECT_EQ(doc["downloadPending"], true);
        EXPECT_EQ(doc["status"], "Téléchargement en pause");
        EXPECT_EQ(doc["progress"]["done"], kept);
        EXPECT_TRUE(server.requests().empty()) << server.requests().front().path;
    }

    {
        // REPRENDRE continues from the bytes kept.
        serve(server, game);
        Window window(desk, arguments);
        window.waitFor("the paused screen", [](Json const& d) { return d["paused"] == true; });
        window.clickUntil("play", "the resumption", [](Json const& d) { return d["paused"] == false; });
        Json const done = window.waitFor("the game to be installed", [](Json const& d) {
            return d["status"] == "Jeu à jour" && d["busy"] == false;
        });
        EXPECT_EQ(done["gameCommit"], releaseCommit);
        EXPECT_EQ(done["downloadPending"], false);
        EXPECT_FALSE(fs::exists(desk.state() / "download.json"));
        bool resumed = false;
        // Range offsets count from zero, so with 150000 bytes kept the first missing one is 150000
        // and the header reads "bytes=150000-". One such request is enough, whatever else the
        // window asked for.
        for (auto const& request : server.requests())
            resumed = resumed || (request.path.ends_with(game.assetDigest()) &&
                                  request.range == "bytes=" + std::to_string(kept) + "-");
        EXPECT_TRUE(resumed) << "the asset was not asked from byte " << kept;
        EXPECT_EQ(window.close(), 0) << window.errors();
    }
}
