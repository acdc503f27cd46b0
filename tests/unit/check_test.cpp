#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "updater.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Client;
using kes::updates::Component;
using kes::updates::Json;

namespace {

Release launcherRelease() {
    Release release;
    release.component = Component::launcher;
    return release;
}

} // namespace

class Check : public ::testing::Test {
protected:
    HttpServer server;
    TempDir state;
    Client client{state.path(), server.url("/svc"), true};
};

TEST_F(Check, FetchesAndValidatesEachComponentsManifest) {
    auto const game = manifestOf(Release{});
    auto const launcher = manifestOf(launcherRelease());
    server.route("/svc/current/linux-x64.json", respond(200, game.dump()));
    server.route("/svc/current/launcher-linux-x64.json", respond(200, launcher.dump()));
    EXPECT_EQ(client.check(), game);
    EXPECT_EQ(client.checkLauncher(), launcher);
    EXPECT_FALSE(fs::exists(state / "available.tmp"));
    for (auto const& r : server.requests()) {
        EXPECT_EQ(r.userAgent, "KestraneLauncher/1");
        EXPECT_EQ(r.cacheControl, "no-cache");
    }
}

TEST_F(Check, ARefusedManifestStaysUntilTheNextCheck) {
    server.route("/svc/current/linux-x64.json", respond(200, manifestOf(launcherRelease()).dump()));
    EXPECT_EQ(messageOf([&] { client.check(); }), "Composant de mise à jour incorrect.");
    EXPECT_TRUE(fs::exists(state / "available.tmp"));
    server.route("/svc/current/linux-x64.json", respond(200, manifestOf(Release{}).dump()));
    client.check();
    EXPECT_FALSE(fs::exists(state / "available.tmp"));

    fs::create_symlink(state / "elsewhere", state / "available.tmp");
    EXPECT_EQ(messageOf([&] { client.check(); }), "Lien symbolique refusé.");
}

TEST_F(Check, ServiceFailuresCarryTheTransportMessage) {
    server.route("/svc/current/linux-x64.json", respond(503, "busy"));
    EXPECT_TRUE(messageOf([&] { client.check(); }).starts_with("Téléchargement"));
    Client unreachable(state.path(), "http://127.0.0.1:1/svc", true);
    EXPECT_TRUE(messageOf([&] { unreachable.check(); }).starts_with("Téléchargement interrompu : "));
}

TEST_F(Check, InstalledStateFollowsCurrentJsonAndTheExecutable) {
    EXPECT_EQ(client.installed(), Json::object());
    EXPECT_EQ(client.gameRoot(), fs::path());
    EXPECT_EQ(client.launcherRoot(), fs::path());

    auto const manifest = manifestOf(Release{});
    auto const release = state / ("releases/" + manifest["revision"].get<std::string>());
    kes::updates::atomicJson(state / "current.json", manifest);
    EXPECT_EQ(client.installed(), Json::object());  // no executable yet
    writeFile(release / "kestrane", "x");
    EXPECT_EQ(client.installed(), manifest);
    EXPECT_EQ(client.gameRoot(), release);

    // After a move the game follows installation.json; the launcher never moves.
    TempDir elsewhere;
    fs::copy(state / "current.json", elsewhere / "current.json");
    writeFile(elsewhere / ("releases/" + manifest["revision"].get<std::string>() + "/kestrane"), "x");
    kes::updates::atomicJson(state / "installation.json", Json{{"directory", elsewhere.path().string()}});
    EXPECT_EQ(client.gameRoot(), elsewhere / ("releases/" + manifest["revision"].get<std::string>()));
    fs::remove(state / "installation.json");

    auto other = manifest;
    other["format"] = 2;
    kes::updates::atomicJson(state / "current.json", other);
    EXPECT_EQ(messageOf([&] { client.installed(); }), "Version incompatible avec ce lanceur.");

    fs::remove(state / "current.json");
    fs::create_symlink(state / "x.json", state / "current.json");
    EXPECT_EQ(messageOf([&] { client.installed(); }), "Lien symbolique refusé.");
}
