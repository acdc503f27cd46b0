/*
 * Exercises an update client's checks and its reading of local state, against a scripted HTTP
 * server and a temporary state folder. Each test routes a reply or writes a state record, calls
 * the client, then compares the returned JSON or the exact exception text, where an empty text
 * stands for success. The fixture holds server, folder and client, so a record written in one step
 * is still there for the next call unless the test removes it. The tests with a table of cases
 * therefore overwrite or delete their files on each round.
 */
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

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

// The manifest's text with one more member, "notes", holding `value` as written.
std::string withNotes(Json const& manifest, std::string const& value) {
    // The substr(1) drops the manifest's own opening brace, so {"a":1} with the value [] becomes
    // {"notes":[],"a":1}. The manifest must be an object with at least one member, or the comma
    // would be left dangling. The value goes in as raw text, so depths that would be costly to
    // build as a JSON tree can still be served.
    return "{\"notes\":" + value + "," + manifest.dump().substr(1);
}

// nested(2) gives [[]]. Depth must be at least 1, since 0 gives an empty text, which is not a JSON
// value.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Expected both for an unsupported format number and for a document nested too deeply.
constexpr char incompatible[] = "Version incompatible avec ce lanceur.";

} // namespace

class Check : public ::testing::Test {
protected:
    HttpServer server;
    TempDir state;
    // Must stay declared after the server and the folder: members are initialized in declaration
    // order, and this one takes its arguments from both.
    Client client{state.path(), server.url("/svc"), true};
};

TEST_F(Check, FetchesAndValidatesEachComponentsManifest) {
    auto const game = manifestOf(Release{});
    auto const launcher = manifestOf(launcherRelease());
    server.route("/svc/current/linux-x64.json", respond(200, game.dump()));
    server.route("/svc/current/launcher-linux-x64.json", respond(200, launcher.dump()));
    EXPECT_EQ(client.check(), game);
    EXPECT_EQ(client.checkLauncher(), launcher);
    // A check that succeeds leaves no temporary manifest behind; the next test covers one that is
    // refused.
    EXPECT_FALSE(fs::exists(state / "available.tmp"));
    for (auto const& r : server.requests()) {
        EXPECT_EQ(r.userAgent, "KestraneLauncher/1");
        EXPECT_EQ(r.cacheControl, "no-cache");
    }
}

TEST_F(Check, ARefusedManifestStaysUntilTheNextCheck) {
    // A well-formed launcher manifest on the game's route, so only the component can be the reason
    // for the refusal.
    server.route("/svc/current/linux-x64.json", respond(200, manifestOf(launcherRelease()).dump()));
    EXPECT_EQ(messageOf([&] { client.check(); }), "Composant de mise à jour incorrect.");
    EXPECT_TRUE(fs::exists(state / "available.tmp"));
    server.route("/svc/current/linux-x64.json", respond(200, manifestOf(Release{}).dump()));
    client.check();
    EXPECT_FALSE(fs::exists(state / "available.tmp"));

    // The link's target is never created, so a test that follows links would report the path as
    // absent. The refusal has to come from looking at the link itself.
    fs::create_symlink(state / "elsewhere", state / "available.tmp");
    EXPECT_EQ(messageOf([&] { client.check(); }), "Lien symbolique refusé.");
}

TEST_F(Check, ServiceFailuresCarryTheTransportMessage) {
    server.route("/svc/current/linux-x64.json", respond(503, "busy"));
    EXPECT_TRUE(messageOf([&] { client.check(); }).starts_with("Téléchargement"));
    Client unreachable(state.path(), "http://127.0.0.1:1/svc", true);
    EXPECT_TRUE(messageOf([&] { unreachable.check(); }).starts_with("Téléchargement interrompu : "));
}

// A captive portal or a misconfigured server answers 200 with a web page:
// the player is told which server answered with what, not a parser's report.
TEST_F(Check, AReplyThatIsNotJsonNamesTheServer) {
    auto const host = "127.0.0.1:" + std::to_string(server.port());
    auto const unreadable = "Réponse illisible du serveur " + host + " : ce n’est pas un document JSON.";
    auto const page = "Le serveur " + host +
                      " a répondu par une page web au lieu des mises à jour : ce réseau demande peut-être de vous "
                      "connecter avant d’accéder à Internet.";
    // A game manifest with format 2, served below on the launcher's route too. The same message is
    // expected there, so the format has to be judged before the component.
    auto bad = manifestOf(Release{});
    bad["format"] = 2;
    struct Case {
        std::string name;
        std::string body;
        std::string message;
        bool transfer;
        bool webPage = false;
    };
    std::vector<Case> const cases = {
        {"a web page", "<!DOCTYPE html><html><body>Connectez-vous au Wi-Fi</body></html>", page, true, true},
        {"a web page after blank lines, larger than a manifest read ahead",
         "\r\n\n  <html><body>" + std::string(20000, 'x') + "</body></html>", page, true, true},
        {"an empty body", "", unreadable, true},
        {"a cut manifest", manifestOf(Release{}).dump().substr(0, 40), unreadable, true},
        // JSON that is a manifest of the wrong kind keeps its own message.
        {"valid JSON, refused manifest", bad.dump(), incompatible, false},
    };
    for (auto const& c : cases) {
        for (auto const component : {Component::game, Component::launcher}) {
            SCOPED_TRACE(c.name + (component == Component::game ? " (game)" : " (launcher)"));
            server.route("/svc/current/linux-x64.json", respond(200, c.body));
            server.route("/svc/current/launcher-linux-x64.json", respond(200, c.body));
            // Reset for each request: if nothing is thrown, the message stays empty and the
            // comparison below fails.
            std::string message;
            bool transfer = false;
            try {
                component == Component::game ? client.check() : client.checkLauncher();
            } catch (kes::updates::TransferError const& error) {
                message = error.what();
                transfer = true;
                EXPECT_EQ(error.host, host);
                EXPECT_FALSE(error.unreachable);
                EXPECT_EQ(error.webPage, c.webPage);
            } catch (std::exception const& error) {
                message = error.what();
            }
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(transfer, c.transfer);
        }
    }
}

TEST_F(Check, InstalledStateFollowsCurrentJsonAndTheExecutable) {
    EXPECT_EQ(client.installed(), Json::object());
    EXPECT_EQ(client.gameRoot(), fs::path());
    EXPECT_EQ(client.launcherRoot(), fs::path());

    auto const manifest = manifestOf(Release{});
    auto const release = state / ("releases/" + manifest["revision"].get<std::string>());
    // The record alone does not count as an installation; the executable in releases/REVISION must
    // exist as well.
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
    // Back to the default folder, so that the records written next are the ones read.
    fs::remove(state / "installation.json");

    auto other = manifest;
    other["format"] = 2;
    kes::updates::atomicJson(state / "current.json", other);
    EXPECT_EQ(messageOf([&] { client.installed(); }), "Version incompatible avec ce lanceur.");

    fs::remove(state / "current.json");
    // Another dangling link: it must be refused, not taken for a missing record, which would read
    // as nothing installed.
    fs::create_symlink(state / "x.json", state / "current.json");
    EXPECT_EQ(messageOf([&] { client.installed(); }), "Lien symbolique refusé.");
}

// Trees this deep take gigabytes to print or store; refused before one is built.
TEST_F(Check, DocumentsNestedDeeperThanAManifestNeedsAreRefused) {
    std::string objects;
    for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
    objects += "0" + std::string(10000, '}');
    struct Case {
        std::string name;
        std::string notes;  // the extra member's value, as written
        std::string message;
    };
    // The manifest's own braces are one level, so nested(63) reaches 64, the deepest accepted, and
    // nested(64) makes 65. Brackets inside strings must not count. In the last case the string is
    // one escaped backslash and ends at the next quote, so what follows counts: object, array and
    // 63 more make 65. Taking that quote as escaped would hide those brackets.
    std::vector<Case> const cases = {
        {"64 levels in all", nested(63), ""},
        {"65 levels in all", nested(64), incompatible},
        {"60000 levels", nested(60000), incompatible},
        {"10000 nested objects", objects, incompatible},
        {"brackets inside a string", "\"" + std::string(100000, '[') + "\"", ""},
        {"escaped quote inside a string", "\"\\\"" + std::string(1000, '{') + "\"", ""},
        {"escaped backslash ends the string", "[\"\\\\\"," + nested(63) + "]", incompatible},
    };
    auto const manifest = manifestOf(Release{});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/svc/current/linux-x64.json", respond(200, withNotes(manifest, c.notes)));
        EXPECT_EQ(messageOf([&] { client.check(); }), c.message);
    }
}

TEST_F(Check, TornStateRecordsTellThePlayerWhatToDo) {
    // A torn current.json counts as nothing installed, so installing writes it again;
    // a torn installation.json is named, since the folder it held cannot be guessed.
    for (char const* content : {"", "{\"format\": 1, \"plat", "[1,2"}) {
        SCOPED_TRACE(content);
        writeFile(state / "current.json", content);
        EXPECT_EQ(client.installed(), Json::object());
        fs::create_directories(state / "launcher");
        writeFile(state / "launcher" / "current.json", content);
        EXPECT_EQ(client.installedLauncher(), Json::object());
        EXPECT_EQ(client.launcherRoot(), fs::path());
        writeFile(state / "installation.json", content);
        EXPECT_EQ(messageOf([&] { client.installationRoot(); }),
                  "Fichier d’installation endommagé : " + (state / "installation.json").string() +
                      ". Supprimez-le pour revenir au dossier par défaut.");
        fs::remove(state / "installation.json");
    }
}

TEST_F(Check, StateRecordsThatAreNotFilesAreNamedNotWaitedOn) {
    struct Case {
        std::string file;
        std::function<void()> read;
    };
    std::vector<Case> const cases = {
        {"current.json", [&] { client.installed(); }},
        {"launcher/current.json", [&] { client.installedLauncher(); }},
        {"download.json", [&] { client.pending(); }},
        {"installation.json", [&] { client.installationRoot(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto const path = state / c.file;
        fs::create_directories(path.parent_path());
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here,
        // so a client that simply opened the path would hang. ASSERT ends the test if the FIFO
        // cannot be made, as the read would then prove nothing.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        EXPECT_EQ(messageOf(c.read), "Fichier d’état invalide : " + path.string());
        fs::remove(path);
    }
}

TEST_F(Check, DeeplyNestedStateFilesAreRefused) {
    // 101 levels with the manifest's own braces, and 102 once download.json wraps it, both beyond
    // the 64 accepted.
    auto const manifest = withNotes(manifestOf(Release{}), nested(100));
    struct Case {
        std::string file;
        std::string content;
        std::function<void()> read;
    };
    std::vector<Case> const cases = {
        {"current.json", manifest, [&] { client.installed(); }},
        {"download.json", "{\"manifest\":" + manifest + ",\"paused\":false}", [&] { client.pending(); }},
        {"installation.json", "{\"directory\":\"/elsewhere\",\"notes\":" + nested(100) + "}",
         [&] { client.installationRoot(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(state / c.file, c.content);
        EXPECT_EQ(messageOf(c.read), incompatible);
        // Removed so that the next reader meets only its own bad record, since the expected
        // message is the same for each and names no file.
        fs::remove(state / c.file);
    }
}
