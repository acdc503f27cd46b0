#include "http_server.h"
#include "internal.h"
#include "process.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kes::updates;
using kes::test::HttpConnection;
using kes::test::HttpRequest;
using kes::test::HttpServer;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;

using kes::test::messageOf;

namespace {

bool startsWith(std::string const& text, std::string const& prefix) { return text.rfind(prefix, 0) == 0; }

// Bytes that differ from one position to the next, so a misplaced block shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + 7) % 256);
    return text;
}

kes::test::HttpHandler raw(std::string bytes) {
    return [bytes = std::move(bytes)](HttpRequest const&, HttpConnection& connection) { connection.send(bytes); };
}

std::string const content = "0123456789";
constexpr char interrupted[] = "Téléchargement interrompu : ";

class Download : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    fs::path part = dir / "object.part";
    std::atomic<bool> cancel{false};

    std::string fetch(std::string const& path, std::uint64_t size, bool resume, ProgressCallback const& progress = {}) {
        return messageOf([&] { detail::download(server.url(path), part, size, progress, cancel, resume); });
    }
};

TEST_F(Download, FetchesTheWholeFileWithItsRequestHeaders) {
    server.route("/file", kes::test::serveBytes(content));
    EXPECT_EQ(fetch("/file", 10, false), "");
    EXPECT_EQ(readFile(part), content);
    auto const log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].userAgent, "KestraneLauncher/1");
    EXPECT_EQ(log[0].cacheControl, "no-cache");
    EXPECT_EQ(log[0].range, std::nullopt);
}

TEST_F(Download, ResumesFromThePartFileOnlyWhenItFits) {
    server.route("/file", kes::test::serveBytes(content));
    struct Case {
        std::string name;
        std::optional<std::string> before;  // part file content, none: absent
        bool resume;
        std::size_t requests;
        std::optional<std::string> range;
        std::string after;
    };
    std::vector<Case> const cases = {
        {"complete part file", content, true, 0, std::nullopt, content},
        {"shorter part file", "0123", true, 1, "bytes=4-", content},
        {"empty part file", "", true, 1, std::nullopt, content},
        {"no part file", std::nullopt, true, 1, std::nullopt, content},
        {"longer part file", "0123456789abc", true, 1, std::nullopt, content},
        {"resume not asked", "0123", false, 1, std::nullopt, content},
        // Resuming trusts the bytes already there; the caller verifies the digest.
        {"foreign bytes kept", "abcd", true, 1, "bytes=4-", "abcd456789"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part);
        if (c.before) writeFile(part, *c.before);
        server.clearRequests();
        EXPECT_EQ(fetch("/file", 10, c.resume), "");
        auto const log = server.requests();
        ASSERT_EQ(log.size(), c.requests);
        if (c.requests > 0) {
            EXPECT_EQ(log[0].range, c.range);
        }
        EXPECT_EQ(readFile(part), c.after);
    }
}

TEST_F(Download, AServerIgnoringTheRangeStartsTheFileOver) {
    server.route("/file", kes::test::respond(200, content));
    writeFile(part, "abcd");
    EXPECT_EQ(fetch("/file", 10, true), "");
    EXPECT_EQ(readFile(part), content);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].range, "bytes=4-");
}

TEST_F(Download, APartialAnswerMustContinueExactlyAtTheOffset) {
    struct Case {
        std::string headers;  // raw header lines of the 206 answer
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"Content-Range: bytes 5-9/10\r\n", true},
        {"content-range:bytes 5-9/10\r\n", true},
        {"CONTENT-RANGE: \t bytes 5-9/10 \t\r\n", true},
        {"Content-Range: bytes 5-5/10\r\n", true},
        {"Content-Range: bytes 0-9/10\r\nContent-Range: bytes 5-9/10\r\n", true},
        {"Content-Range: bytes 4-9/10\r\n", false},
        {"Content-Range: bytes 5-9/11\r\n", false},
        {"Content-Range: bytes 5-10/10\r\n", false},
        {"Content-Range: bytes 5-4/10\r\n", false},
        {"Content-Range: bytes */10\r\n", false},
        {"Content-Range: bytes=5-9/10\r\n", false},
        {"Content-Range: bytes 5-9/10 trailing\r\n", false},
        {"Content-Range: bytes 5-9/18446744073709551626\r\n", false},
        // Numbers are read up to 19 digits, which always fit in 64 bits; a
        // longer run is refused without being examined further.
        {"Content-Range: bytes 5-9/0000000000000000010\r\n", true},
        {"Content-Range: bytes 5-9/00000000000000000010\r\n", false},
        {"Content-Range: bytes 5-9/" + std::string(30000, '1') + "\r\n", false},
        {"Content-Range: bytes " + std::string(30000, '5') + "-9/10\r\n", false},
        {"Content-Range: bytes 5-9/10\r\nContent-Range: bytes 0-9/10\r\n", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.headers.substr(0, 60));
        writeFile(part, "01234");
        server.route("/file", raw("HTTP/1.1 206 Partial Content\r\n" + c.headers +
                                  "Content-Length: 5\r\nConnection: close\r\n\r\n56789"));
        EXPECT_EQ(fetch("/file", 10, true), c.accepted ? "" : "Réponse de reprise invalide.");
        EXPECT_EQ(readFile(part), c.accepted ? content : "01234");
    }
}

TEST_F(Download, RefusedHeadsNeverOpenTheTarget) {
    struct Case {
        std::string response;
        bool resume;
        std::string message;
    };
    std::vector<Case> const cases = {
        {kes::test::httpResponse(302, "moved", {{"Location", "/file"}}), true, "Téléchargement refusé (HTTP 302)."},
        {kes::test::httpResponse(301, "moved", {{"Location", "/file"}}), false, "Téléchargement refusé (HTTP 301)."},
        {kes::test::httpResponse(204), false, "Téléchargement refusé (HTTP 204)."},
        // libcurl's own error-status check comes after the head, so ours speaks first.
        {kes::test::httpResponse(404, "Not Found"), true, "Téléchargement refusé (HTTP 404)."},
        {kes::test::httpResponse(416, "", {{"Content-Range", "bytes */10"}}), true,
         "Téléchargement refusé (HTTP 416)."},
        // A 206 is only meaningful as an answer to a range request.
        {kes::test::httpResponse(206, content, {{"Content-Range", "bytes 0-9/10"}}), false,
         "Réponse de reprise invalide."},
        // Each response starts afresh: an interim answer's range does not carry over.
        {"HTTP/1.1 100 Continue\r\nContent-Range: bytes 5-9/10\r\n\r\n" + kes::test::httpResponse(206, "56789"), true,
         "Réponse de reprise invalide."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.response.substr(0, c.response.find('\r')));
        writeFile(part, "01234");
        server.clearRequests();
        server.route("/file", raw(c.response));
        EXPECT_EQ(fetch("/file", 10, c.resume), c.message);
        EXPECT_EQ(readFile(part), "01234");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(Download, InterimAnswersAreSkippedAndOnlyCrLfEndsAHead) {
    struct Case {
        std::string name;
        std::string response;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + kes::test::httpResponse(200, content), true},
        {"two interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + kes::test::httpResponse(200, content), true},
        {"lone line feed ends the head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\n" + content, false},
        {"line feeds only", "HTTP/1.1 200 OK\nContent-Length: 10\n\n" + content, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part);
        server.route("/file", raw(c.response));
        auto const message = fetch("/file", 10, false);
        if (c.accepted) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(readFile(part), content);
        } else {
            EXPECT_TRUE(startsWith(message, interrupted)) << message;
            EXPECT_FALSE(fs::exists(part));
        }
    }
}

TEST_F(Download, ABodyOverTheCeilingLosesItsWholeLastChunk) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::string response;
        std::string message;
        std::string after;
    };
    std::vector<Case> const cases = {
        {"exactly the size", std::nullopt, kes::test::httpResponse(200, content), "", content},
        {"one byte over", std::nullopt, kes::test::httpResponse(200, content + "x"), interrupted, ""},
        {"resumed one byte over", "01234",
         kes::test::httpResponse(206, "56789x", {{"Content-Range", "bytes 5-9/10"}}), interrupted, "01234"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part);
        if (c.before) writeFile(part, *c.before);
        server.route("/file", raw(c.response));
        auto const message = fetch("/file", 10, true);
        EXPECT_TRUE(c.message.empty() ? message.empty() : startsWith(message, c.message)) << message;
        EXPECT_EQ(readFile(part), c.after);
    }
}

TEST_F(Download, AnEarlyCloseKeepsWhatArrivedForTheNextResume) {
    server.route("/file", raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"));
    EXPECT_TRUE(startsWith(fetch("/file", 10, true), interrupted));
    EXPECT_EQ(readFile(part), "01234");

    server.route("/file", kes::test::serveBytes(content));
    EXPECT_EQ(fetch("/file", 10, true), "");
    EXPECT_EQ(readFile(part), content);
    EXPECT_EQ(server.requests().back().range, "bytes=5-");
}

TEST_F(Download, ReportsEveryChunkCountingTheResumedPart) {
    auto const body = pattern(300000);
    server.route("/file", kes::test::serveBytes(body));
    writeFile(part, body.substr(0, 100000));
    std::vector<Progress> reports;
    EXPECT_EQ(fetch("/file", body.size(), true, [&](Progress const& p) { reports.push_back(p); }), "");
    EXPECT_EQ(readFile(part), body);
    ASSERT_FALSE(reports.empty());
    std::uint64_t previous = 100000;
    for (auto const& report : reports) {
        EXPECT_EQ(report.label, "Téléchargement");
        EXPECT_EQ(report.total, body.size());
        EXPECT_GT(report.done, previous);
        previous = report.done;
    }
    EXPECT_EQ(reports.back().done, body.size());
}

TEST_F(Download, CancellationStopsAStalledTransferAndTheNextCallResumes) {
    auto const body = pattern(100000);
    auto const gate = std::make_shared<kes::test::Gate>();
    server.route("/file", kes::test::serveBytes(body, {.bytesPerSecond = 0, .pauseAfter = 1000, .gate = gate}));
    // The server holds the rest back, so only the cancellation callback can end the wait.
    auto const message = fetch("/file", body.size(), true, [&](Progress const& p) {
        if (p.done >= 1000) cancel = true;
    });
    EXPECT_TRUE(startsWith(message, interrupted)) << message;
    EXPECT_EQ(readFile(part), body.substr(0, 1000));
    gate->release();

    cancel = false;
    server.route("/file", kes::test::serveBytes(body));
    EXPECT_EQ(fetch("/file", body.size(), true), "");
    EXPECT_EQ(readFile(part), body);
    EXPECT_EQ(server.requests().back().range, "bytes=1000-");
}

TEST_F(Download, ACancellationRaisedBeforeTheCallStopsIt) {
    server.route("/file", kes::test::serveBytes(content));
    cancel = true;
    EXPECT_TRUE(startsWith(fetch("/file", 10, false), interrupted));
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Download, ACancellationAtTheLastChunkStillLeavesACompleteFile) {
    // libcurl's final progress update sees the flag, so the call reports an
    // interruption, yet every byte is on disk and the next call needs no request.
    server.route("/file", kes::test::serveBytes(content));
    auto const message = fetch("/file", 10, false, [&](Progress const& p) {
        if (p.done == p.total) cancel = true;
    });
    EXPECT_TRUE(startsWith(message, interrupted)) << message;
    EXPECT_EQ(readFile(part), content);

    server.clearRequests();
    EXPECT_EQ(fetch("/file", 10, true), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, UnreachableServersAndUnwritableTargets) {
    std::string closedUrl;
    {
        HttpServer gone;
        closedUrl = gone.url("/file");
    }
    EXPECT_TRUE(startsWith(messageOf([&] { detail::download(closedUrl, part, 10, {}, cancel, false); }),
                           interrupted));

    server.route("/file", kes::test::serveBytes(content));
    auto const target = dir / "missing" / "object.part";
    EXPECT_EQ(messageOf([&] { detail::download(server.url("/file"), target, 10, {}, cancel, false); }),
              "Écriture impossible : " + target.string());
}

TEST_F(Download, AFullDiskIsAWriteFailure) {
    kes::test::SmallTmpfs disk(64 * 1024);
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    auto const body = pattern(1 << 20);
    server.route("/file", kes::test::serveBytes(body));
    auto const target = disk.path() / "object.part";
    EXPECT_EQ(messageOf([&] { detail::download(server.url("/file"), target, body.size(), {}, cancel, false); }),
              "Écriture incomplète (espace disque ?).");
}

class Post : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    Client client{dir / "state", server.url("/kestrane-desktop"), true};
};

TEST_F(Post, SendsCompactAsciiJsonAndReturnsTheReply) {
    server.route("/kestrane-desktop/telemetry/events", kes::test::respond(200, R"({"accepted": 2})"));
    auto const reply = client.post("/telemetry/events", Json{{"b", "é€😀"}, {"a", {1, 2}}});
    EXPECT_EQ(reply, (Json{{"accepted", 2}}));
    auto const log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, R"({"a":[1,2],"b":"\u00e9\u20ac\ud83d\ude00"})");
    EXPECT_EQ(log[0].contentType, "application/json");
    EXPECT_EQ(log[0].userAgent, std::nullopt);
}

TEST_F(Post, RefusesBadRoutesAndOversizedBodiesBeforeTheNetwork) {
    server.route("/kestrane-desktop/telemetry/events", kes::test::respond(200, "{}"));
    auto const text = [](std::size_t serialised) { return Json(std::string(serialised - 2, 'x')); };
    EXPECT_EQ(client.post("/telemetry/events", text(65536)), Json::object());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), 65536u);

    struct Case {
        std::string route;
        Json body;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"/telemetry/events", text(65537), "Message statistique trop volumineux."},
        {"/telemetry/", Json::object(), "Route statistique invalide."},
        {"/telemetry/Events", Json::object(), "Route statistique invalide."},
        {"/telemetry/events/x", Json::object(), "Route statistique invalide."},
        {"/telemetry/events?x=1", Json::object(), "Route statistique invalide."},
        {"telemetry/events", Json::object(), "Route statistique invalide."},
        {"/current/linux-x64.json", Json::object(), "Route statistique invalide."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(messageOf([&] { client.post(c.route, c.body); }), c.message);
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Post, ReplyRules) {
    struct Case {
        std::string name;
        std::string response;
        std::string message;  // empty: the reply parses
    };
    std::string const largest = "\"" + std::string(65534, 'r') + "\"";
    std::vector<Case> const cases = {
        {"largest reply", kes::test::httpResponse(200, largest), ""},
        {"reply one byte too long", kes::test::httpResponse(200, largest + " "),
         "Statistiques temporairement indisponibles."},
        {"server error", kes::test::httpResponse(500, "{}"), "Statistiques refusées (HTTP 500)."},
        {"created is not ok", kes::test::httpResponse(201, "{}"), "Statistiques refusées (HTTP 201)."},
        {"redirect not followed", kes::test::httpResponse(302, "", {{"Location", "/elsewhere"}}),
         "Statistiques refusées (HTTP 302)."},
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "Statistiques temporairement indisponibles."},
        {"nested deeper than any reply needs",
         kes::test::httpResponse(200, std::string(65, '[') + std::string(65, ']')),
         "Version incompatible avec ce lanceur."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/kestrane-desktop/telemetry/events", raw(c.response));
        auto const message = messageOf([&] {
            EXPECT_EQ(client.post("/telemetry/events", Json::object()), Json(std::string(65534, 'r')));
        });
        EXPECT_EQ(message, c.message);
    }

    for (std::string const reply : {"", "{", "{} {}"}) {
        SCOPED_TRACE(reply);
        server.route("/kestrane-desktop/telemetry/events", kes::test::respond(200, reply));
        EXPECT_THROW(client.post("/telemetry/events", Json::object()), Json::parse_error);
    }

    std::string closedUrl;
    {
        HttpServer gone;
        closedUrl = gone.url();
    }
    Client nowhere(dir / "state", closedUrl, true);
    EXPECT_EQ(messageOf([&] { nowhere.post("/telemetry/events", Json::object()); }),
              "Statistiques temporairement indisponibles.");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    writeFile(dir / "empty", "");
    EXPECT_EQ(sha256(dir / "empty"), sha256Text(""));
    writeFile(dir / "two-blocks", pattern(131072));
    EXPECT_EQ(sha256(dir / "two-blocks"), "2af5d3dffc8442daccee445639ed726c2148eb693ee20407214076bc65c14fc3");
}

TEST(Sha256, FilesAgreeWithTextAcrossBlockBoundaries) {
    TempDir dir;
    for (std::size_t size : {1u, 65535u, 65536u, 65537u, 131071u, 200000u}) {
        SCOPED_TRACE(size);
        auto const text = pattern(size);
        writeFile(dir / "file", text);
        EXPECT_EQ(sha256(dir / "file"), sha256Text(text));
    }
}

TEST(Sha256, UnreadableFiles) {
    TempDir dir;
    EXPECT_EQ(messageOf([&] { sha256(dir / "missing"); }), "Lecture impossible : " + (dir / "missing").string());
    // A directory opens but cannot be read.
    EXPECT_EQ(messageOf([&] { sha256(dir.path()); }), "Lecture incomplète : " + dir.path().string());
}

} // namespace
