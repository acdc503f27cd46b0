/*
 * Runs the update client's public calls against a loopback HTTP server and checks three things:
 * the files left on disk, the requests the server logged, and the French message raised. In the
 * download fixture a case empties the state directory, seeds a leftover or part file, routes a raw
 * or well-formed answer, then runs a check or an installation and reads the result back. That
 * order matters, because emptying the directory also deletes the seeded files and clears the
 * request log. The statistics fixture does the same for posted JSON and its replies. The digest
 * tests at the end need no server and compare files with in-memory text.
 */
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "served_release.h"
#include "updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace kes::updates;
using kes::test::digestOf;
using kes::test::filesOf;
using kes::test::Gate;
using kes::test::HttpConnection;
using kes::test::HttpHandler;
using kes::test::httpResponse;
using kes::test::HttpRequest;
using kes::test::HttpServer;
using kes::test::manifestOf;
using kes::test::messageOf;
using kes::test::readFile;
using kes::test::Release;
using kes::test::respond;
using kes::test::serveBytes;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// Bytes that differ from one position to the next, so a misplaced block shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    // 31 is odd, so 256 consecutive positions take 256 different values. The sequence starts 7,
    // 38, 69, reaches 255 at position 8 and wraps to 30 at position 9.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + 7) % 256);
    return text;
}

HttpHandler raw(std::string bytes) {
    // The request is ignored and the bytes go out exactly as given, so a case can send broken line
    // endings, wrong lengths or a cut-off body. The handler owns the bytes because it runs after
    // this function has returned.
    return [bytes = std::move(bytes)](HttpRequest const&, HttpConnection& connection) { connection.send(bytes); };
}

// Each digit equals its own offset, so a range can be checked by eye: "bytes 5-9/10" is the text
// "56789".
std::string const content = "0123456789";
// Compared with starts_with, since what follows the colon depends on the failure.
constexpr char interrupted[] = "Téléchargement interrompu : ";
constexpr char integrity[] = "Intégrité incorrecte : object.bin. Réessayez la mise à jour.";

// What a call raised: its message, and what a TransferError adds to it.
struct Raised {
    std::string message;
    // True when the exception was a TransferError; host and unreachable keep their defaults for
    // other exceptions.
    bool transfer = false;
    std::string host;
    bool unreachable = false;
};

// A call that returns normally yields an empty message and false flags, so a test expecting a
// failure notices when none came.
Raised raised(std::function<void()> const& call) {
    try {
        call();
    } catch (TransferError const& error) {
        // Handlers are tried in order, so the specific type stands before std::exception;
        // otherwise the host and the unreachable flag could be lost.
        return {error.what(), true, error.host, error.unreachable};
    } catch (std::exception const& error) {
        return {error.what(), false, {}, false};
    }
    return {};
}

// A loopback listener that greets every connection with plain HTTP bytes,
// before reading anything, and closes it: what a client expecting a secure
// handshake meets at a server that does not speak it.
class PlainGreeter {
public:
    // The port stays zero in the address, which makes the kernel pick a free one; getsockname then
    // writes the chosen port back into the same structure.
    PlainGreeter() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The tests short-circuit from left to right: a failed socket call stops before bind, and
        // the port is read back once the socket is bound and listening.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("greeter");
        port_ = ntohs(address.sin_port);
        // Started last, once the listener and port are set, because the thread reads listener_. It
        // serves one client at a time.
        acceptor_ = std::thread([this] {
            // The loop ends when accept4 fails, which the destructor brings about by shutting the
            // listener down.
            for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                static constexpr char greeting[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
                // The length leaves out the literal's closing null. MSG_NOSIGNAL turns a send to a
                // client that has already hung up into an error return instead of a SIGPIPE that
                // would end the test process.
                [[maybe_unused]] auto const sent = ::send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
                // Read what the client sent until it gives up, so that closing
                // with unread bytes does not reset the greeting away.
                ::shutdown(client, SHUT_WR);
                // A client that stays connected but silent makes recv fail after five seconds, so
                // it cannot hold this thread, and the join in the destructor, forever.
                timeval const patience{.tv_sec = 5, .tv_usec = 0};
                ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                char sink[4096];
                // Zero means the client closed its side, a negative value a timeout or an error;
                // both end the loop, and the bytes read are discarded.
                while (::recv(client, sink, sizeof sink, 0) > 0) {
                }
                ::close(client);
            }
        });
    }
    // A copy would share the descriptor, and the thread has captured this object's address.
    PlainGreeter(PlainGreeter const&) = delete;
    PlainGreeter& operator=(PlainGreeter const&) = delete;
    // The order counts: shutdown wakes a blocked accept4, join waits for the thread to leave its
    // loop, and the descriptor is closed last so that the thread never uses a number that may have
    // been given to another file.
    ~PlainGreeter() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
    }
    // Same "address:port" form as the host a TransferError is expected to carry, so it serves for
    // the URL and the expected message alike.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
};

// The game release whose file "object.bin" holds `wanted`.
Release releaseWith(std::string const& wanted) {
    // The list names the object under test alone; filesOf adds the other files a game release
    // needs.
    Release release;
    release.files = {{"object.bin", wanted}};
    return release;
}

// Bytes of the files every game release needs besides the object under test.
std::uint64_t requiredBytes() {
    // The object is left out of the sum, so its content does not matter here and an empty one will
    // do. Progress tests add this total to the object's own byte count.
    std::uint64_t total = 0;
    for (auto const& file : filesOf(releaseWith("")))
        if (file.path != "object.bin") total += file.content.size();
    return total;
}

// The two public operations that download: a check fetches the manifest into
// STATE/available.tmp and never resumes; an installation fetches each object
// into STATE/objects/DIGEST.part and always resumes it.
enum class Through { check, install };

// Members are built in the order they are declared. The server and the state directory come first
// because the client and the two paths are derived from them.
class Download : public ::testing::Test {
protected:
    HttpServer server;
    TempDir state;
    Client client{state.path(), server.url("/svc"), true};
    // Raised by tests from inside the progress callback, so that a running transfer sees it.
    std::atomic<bool> cancel{false};
    fs::path const available = state / "available.tmp";
    // The part file of the default content. Cases that install other bytes must ask partOf for
    // theirs, since the name follows the digest.
    fs::path const part = partOf(content);

    // Every case starts from an empty state directory.
    void fresh() {
        // The entries go but the directory itself stays, because the fixture's client goes on
        // using it. Clearing the log makes request counts belong to one case, and the flag is
        // lowered in case the previous case raised it.
        for (auto const& entry : fs::directory_iterator(state.path())) fs::remove_all(entry.path());
        server.clearRequests();
        cancel = false;
    }

    // The name comes from the wanted bytes, not from what was received, so a test can look for an
    // object even when the server sent something else.
    fs::path objectOf(std::string const& wanted) const { return state / "objects" / digestOf(wanted); }
    fs::path partOf(std::string const& wanted) const { return state / "objects" / (digestOf(wanted) + ".part"); }

    void routeManifest(HttpHandler handler) {
        server.route("/svc/" + kes::test::manifestPath(Component::game).string(), std::move(handler));
    }
    // The path is tied to the digest of the wanted bytes while the handler is free to send others;
    // that is how digest mismatches are staged.
    void routeObject(std::string const& wanted, HttpHandler handler) {
        server.route("/svc/objects/" + digestOf(wanted), std::move(handler));
    }

    // Stores the files every game needs first, so the object under test is
    // the only one the installation fetches.
    Json manifestWith(std::string const& wanted) {
        // Must run after fresh(), which would delete the objects stored here. The object under
        // test is skipped so that it still has to be downloaded.
        auto const release = releaseWith(wanted);
        for (auto const& file : filesOf(release))
            if (file.path != "object.bin") writeFile(objectOf(file.content), file.content);
        return manifestOf(release);
    }

    // An empty result means nothing was raised. The manifest is dropped, so tests that compare it
    // call the client directly.
    std::string check() { return messageOf([&] { client.check(); }); }
    // Builds the manifest and stores the required files on every call, so a second installation in
    // the same case needs no preparation.
    std::string install(std::string const& wanted = content, ProgressCallback const& progress = {}) {
        auto const manifest = manifestWith(wanted);
        return messageOf([&] { client.install(manifest, progress, cancel); });
    }

    fs::path target(Through through) const { return through == Through::check ? available : part; }
    // On the install side the handler is placed under the digest of the default content, which
    // matches what run() installs and the file target() returns.
    void route(Through through, HttpHandler handler) {
        if (through == Through::check) routeManifest(std::move(handler));
        else routeObject(content, std::move(handler));
    }
    std::string run(Through through) { return through == Through::check ? check() : install(); }
};

TEST_F(Download, ACheckFetchesTheWholeManifestWithItsRequestHeaders) {
    auto const manifest = manifestOf(Release{});
    routeManifest(respond(200, manifest.dump()));
    // A check never resumes: what an interrupted one left is fetched again whole.
    std::vector<std::optional<std::string>> const leftovers = {std::nullopt, "{\"fo"};
    for (auto const& leftover : leftovers) {
        SCOPED_TRACE(leftover.value_or("no leftover"));
        fresh();
        // Written after fresh(), which would have removed it. If the check resumed from these four
        // bytes, the log would show a range of "bytes=4-".
        if (leftover) writeFile(available, *leftover);
        Json fetched;
        EXPECT_EQ(messageOf([&] { fetched = client.check(); }), "");
        EXPECT_EQ(fetched, manifest);
        EXPECT_FALSE(fs::exists(available));
        auto const log = server.requests();
        // ASSERT rather than EXPECT: it leaves the test here, before log[0] is read from an empty
        // list.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "GET");
        EXPECT_EQ(log[0].userAgent, "KestraneLauncher/1");
        EXPECT_EQ(log[0].cacheControl, "no-cache");
        EXPECT_EQ(log[0].range, std::nullopt);
    }
}

// The part file's length decides the request. Four bytes of ten ask for "bytes=4-", ten of ten ask
// for nothing, while an empty file or thirteen bytes lead to a fetch without a range.
TEST_F(Download, AnObjectResumesFromItsPartFileOnlyWhenItFits) {
    struct Case {
        std::string name;
        std::string wanted;                 // the release's bytes
        std::optional<std::string> before;  // part file content, none: absent
        // Zero for a complete part file: it is verified and renamed without touching the network.
        std::size_t requests;
        std::optional<std::string> range;
        std::string message;  // empty: installed
        // The default server honours ranges over the default content. For the wanted "abcd456789",
        // the kept "abcd" plus the served "456789" gives the right digest; for the wanted
        // "0123456789" the same file fails verification.
        HttpHandler serve = serveBytes(content);
    };
    std::vector<Case> const cases = {
        {"complete part file", content, content, 0, std::nullopt, ""},
        {"shorter part file", content, "0123", 1, "bytes=4-", ""},
        {"empty part file", content, "", 1, std::nullopt, ""},
        {"no part file", content, std::nullopt, 1, std::nullopt, ""},
        {"longer part file", content, "0123456789abc", 1, std::nullopt, ""},
        // The server's first bytes differ from the kept ones: only keeping them gives the digest.
        {"kept bytes are not fetched again", "abcd456789", "abcd", 1, "bytes=4-", ""},
        // Resuming trusts the bytes already there; the digest catches foreign ones.
        {"foreign bytes kept", content, "abcd", 1, "bytes=4-", integrity},
        {"server ignoring the range", content, "abcd", 1, "bytes=4-", "", respond(200, content)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Stored under the digest of the wanted bytes even when its own bytes are foreign, because
        // that is the name the installation looks for.
        if (c.before) writeFile(partOf(c.wanted), *c.before);
        routeObject(c.wanted, c.serve);
        EXPECT_EQ(install(c.wanted), c.message);
        auto const log = server.requests();
        ASSERT_EQ(log.size(), c.requests);
        for (auto const& request : log) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.userAgent, "KestraneLauncher/1");
            EXPECT_EQ(request.cacheControl, "no-cache");
            EXPECT_EQ(request.range, c.range);
        }
        // Verified and renamed, or removed so the next attempt starts afresh.
        EXPECT_FALSE(fs::exists(partOf(c.wanted)));
        if (c.message.empty()) {
            EXPECT_EQ(readFile(objectOf(c.wanted)), c.wanted);
        } else {
            EXPECT_FALSE(fs::exists(objectOf(c.wanted)));
        }
    }
}

// Five bytes are kept, so the answer must start at 5, state a total of 10 and end between 5 and 9.
// The end is checked against those bounds and not against the body: "5-5/10" is accepted with five
// bytes following.
TEST_F(Download, APartialAnswerMustContinueExactlyAtTheOffset) {
    struct Case {
        std::string headers;  // raw header lines of the 206 answer
        bool accepted;
    };
    // With a repeated header the last one counts, which is why the same two lines pass in one
    // order and fail in the other. 18446744073709551626 is 2^64 + 10 and would pass for 10 if the
    // number were allowed to wrap.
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
        // Shortened because some of these headers carry 30000 digits.
        SCOPED_TRACE(c.headers.substr(0, 60));
        fresh();
        writeFile(part, "01234");
        // The status, length and body are the same in every case, so the range header alone
        // decides the outcome.
        routeObject(content, raw("HTTP/1.1 206 Partial Content\r\n" + c.headers +
                                 "Content-Length: 5\r\nConnection: close\r\n\r\n56789"));
        EXPECT_EQ(install(), c.accepted ? "" : "Réponse de reprise invalide.");
        // A refused answer must leave the five kept bytes as they were, so a later attempt can
        // still resume from them.
        EXPECT_EQ(readFile(c.accepted ? objectOf(content) : part), c.accepted ? content : "01234");
    }
}

TEST_F(Download, RefusedHeadsNeverOpenTheTarget) {
    struct Case {
        std::string response;
        Through through;
        std::string message;
    };
    std::vector<Case> const cases = {
        {httpResponse(302, "moved", {{"Location", "/elsewhere"}}), Through::install,
         "Téléchargement refusé (HTTP 302)."},
        {httpResponse(301, "moved", {{"Location", "/elsewhere"}}), Through::check,
         "Téléchargement refusé (HTTP 301)."},
        {httpResponse(204), Through::check, "Téléchargement refusé (HTTP 204)."},
        // libcurl's own error-status check comes after the head, so ours speaks first.
        {httpResponse(404, "Not Found"), Through::install, "Téléchargement refusé (HTTP 404)."},
        {httpResponse(416, "", {{"Content-Range", "bytes */10"}}), Through::install,
         "Téléchargement refusé (HTTP 416)."},
        // A 206 is only meaningful as an answer to a range request.
        {httpResponse(206, content, {{"Content-Range", "bytes 0-9/10"}}), Through::check,
         "Réponse de reprise invalide."},
        // Each response starts afresh: an interim answer's range does not carry over.
        {"HTTP/1.1 100 Continue\r\nContent-Range: bytes 5-9/10\r\n\r\n" + httpResponse(206, "56789"),
         Through::install, "Réponse de reprise invalide."},
    };
    for (auto const& c : cases) {
        // The first line of the response is enough to tell the cases apart.
        SCOPED_TRACE(c.response.substr(0, c.response.find('\r')));
        fresh();
        // The seeded bytes serve two purposes: they make an installation send a range request, and
        // they would be gone if the target were opened for a fresh download.
        writeFile(target(c.through), "01234");
        route(c.through, raw(c.response));
        EXPECT_EQ(run(c.through), c.message);
        EXPECT_EQ(readFile(target(c.through)), "01234");
        // A single request also shows that a redirect to /elsewhere is not followed.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(Download, InterimAnswersAreSkippedAndOnlyCrLfEndsAHead) {
    auto const manifest = manifestOf(Release{});
    auto const body = manifest.dump();
    // Shared by the responses written out by hand, whose lengths are right so that their line
    // endings are the sole defect.
    auto const length = "Content-Length: " + std::to_string(body.size());
    struct Case {
        std::string name;
        std::string response;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + httpResponse(200, body), true},
        {"two interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + httpResponse(200, body), true},
        {"lone line feed ends the head", "HTTP/1.1 200 OK\r\n" + length + "\r\n\n" + body, false},
        {"line feeds only", "HTTP/1.1 200 OK\n" + length + "\n\n" + body, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        routeManifest(raw(c.response));
        Json fetched;
        auto const message = messageOf([&] { fetched = client.check(); });
        if (c.accepted) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(fetched, manifest);
        } else {
            // The prefix alone is compared here; the full wording for such a head is checked with
            // the other transfer failures.
            EXPECT_TRUE(message.starts_with(interrupted)) << message;
            EXPECT_FALSE(fs::exists(available));
        }
    }
}

TEST_F(Download, ABodyOverTheCeilingLosesItsWholeLastChunk) {
    // An object's size in the manifest is the ceiling of its transfer.
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::string response;
        std::string message;
        std::string after;  // the object once installed, else the part file
    };
    // The ceiling is ten bytes. Eleven arriving on an empty file lose the whole chunk, not just
    // the eleventh byte, so nothing is kept. With five kept and six arriving the sum is again
    // eleven, and the file stays at "01234" although the range header was acceptable.
    std::vector<Case> const cases = {
        {"exactly the size", std::nullopt, httpResponse(200, content), "", content},
        {"one byte over", std::nullopt, httpResponse(200, content + "x"), interrupted, ""},
        {"resumed one byte over", "01234", httpResponse(206, "56789x", {{"Content-Range", "bytes 5-9/10"}}),
         interrupted, "01234"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.before) writeFile(part, *c.before);
        routeObject(content, raw(c.response));
        auto const message = install();
        // Success needs its own test, because every string starts with an empty prefix and an
        // unexpected error would go unnoticed.
        EXPECT_TRUE(c.message.empty() ? message.empty() : message.starts_with(c.message)) << message;
        EXPECT_EQ(readFile(c.message.empty() ? objectOf(content) : part), c.after);
    }
}

TEST_F(Download, ReportsEveryChunkCountingTheResumedPart) {
    auto const body = pattern(300000);
    kes::test::serveObject(server, "/svc", body);
    // A third of the object is already there, so the transfer has 200000 bytes left to fetch.
    writeFile(partOf(body), body.substr(0, 100000));
    std::vector<Progress> reports;
    EXPECT_EQ(install(body, [&](Progress const& p) { reports.push_back(p); }), "");
    EXPECT_EQ(readFile(objectOf(body)), body);

    // The files stored beforehand count as done from the start.
    auto const stored = requiredBytes();
    auto const total = stored + body.size();
    // Guards the two indexed reads below: the verification phase reports first, then the
    // resumption, before a byte of the object has arrived.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].label, kes::updates::verifyingLabel);
    EXPECT_EQ(reports[1].label, "Reprise du téléchargement");
    EXPECT_EQ(reports[1].done, stored + 100000);
    EXPECT_EQ(reports[1].total, total);
    std::vector<Progress> chunks;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(chunks),
                 [](Progress const& p) { return p.label == "object.bin"; });
    ASSERT_FALSE(chunks.empty());
    // Starting from the resumed amount makes the first chunk count as progress too; the strict
    // comparison refuses a report that repeats or goes back.
    std::uint64_t previous = stored + 100000;
    for (auto const& report : chunks) {
        EXPECT_EQ(report.total, total);
        EXPECT_GT(report.done, previous);
        previous = report.done;
    }
    EXPECT_EQ(chunks.back().done, total);
}

TEST_F(Download, AnInterruptedObjectKeepsWhatArrivedAndTheNextInstallResumes) {
    auto const body = pattern(100000);
    // Shared, because the server's handler waits on the gate while the test holds it to open it
    // later.
    auto const stall = std::make_shared<Gate>();
    struct Case {
        std::string name;
        HttpHandler first;
        // Counted in bytes of the object alone; the callback adds the files stored beforehand,
        // since progress reports include them.
        std::optional<std::uint64_t> cancelAt;  // raises the flag once that much of the object arrived
        // What the part file must hold after the interruption, and so the offset of the next
        // request: 5 gives "bytes=5-", 1000 gives "bytes=1000-".
        std::size_t kept;
        std::shared_ptr<Gate> gate;
    };
    std::vector<Case> const cases = {
        {"early close", raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 5)),
         std::nullopt, 5, nullptr},
        // The server holds the rest back, so only the cancellation can end the wait.
        {"cancelled while stalled", serveBytes(body, {.pauseAfter = 1000, .gate = stall}), 1000, 1000, stall},
        // libcurl's final progress update sees the flag, so the call reports an
        // interruption, yet every byte is on disk and the next install needs no request.
        {"cancelled at the last chunk", serveBytes(body), body.size(), body.size(), nullptr},
    };
    auto const stored = requiredBytes();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        routeObject(body, c.first);
        auto const message = install(body, [&](Progress const& p) {
            // The label is tested as well as the count, so that a report from another phase cannot
            // raise the flag.
            if (c.cancelAt && p.label == "object.bin" && p.done >= stored + *c.cancelAt) cancel = true;
        });
        EXPECT_TRUE(message.starts_with(interrupted)) << message;
        EXPECT_EQ(readFile(partOf(body)), body.substr(0, c.kept));
        // Lets the stalled handler finish before the object is routed and installed again.
        if (c.gate) c.gate->release();

        // A flag left raised would stop the next installation before its first request. The state
        // directory is not emptied here, because the part file is what the second attempt resumes
        // from.
        cancel = false;
        server.clearRequests();
        kes::test::serveObject(server, "/svc", body);
        EXPECT_EQ(install(body), "");
        EXPECT_EQ(readFile(objectOf(body)), body);
        auto const log = server.requests();
        if (c.kept == body.size()) {
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].range, "bytes=" + std::to_string(c.kept) + "-");
        }
    }
}

TEST_F(Download, ACancellationRaisedBeforeTheInstallStopsItBeforeAnyRequest) {
    kes::test::serveObject(server, "/svc", content);
    // This stop has its own message, different from the one for a transfer cancelled while it
    // runs, and it leaves no part file behind.
    cancel = true;
    EXPECT_EQ(install(), "Installation annulée. La version précédente reste disponible.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Download, UnreachableServersAndUnwritableTargets) {
    // The server is destroyed at the end of the inner block, which leaves an address where nothing
    // listens any more.
    std::string closedUrl;
    {
        HttpServer gone;
        closedUrl = gone.url("/svc");
    }
    Client nowhere{state.path(), closedUrl, true};
    EXPECT_TRUE(messageOf([&] { nowhere.check(); }).starts_with(interrupted));
    // The required files are stored first, so the request that fails is the one for the object
    // under test.
    auto const manifest = manifestWith(content);
    EXPECT_TRUE(messageOf([&] { nowhere.install(manifest, {}, cancel); }).starts_with(interrupted));
    EXPECT_FALSE(fs::exists(part));

    // A state directory taken away under a running client.
    routeManifest(respond(200, manifestOf(Release{}).dump()));
    // Uses a directory of its own below the state directory, so that removing it leaves the
    // fixture's other files in place.
    Client removed{state / "removed", server.url("/svc"), true};
    fs::remove_all(state / "removed");
    EXPECT_EQ(messageOf([&] { removed.check(); }),
              "Écriture impossible : " + (state / "removed" / "available.tmp").string());
}

// The player reads why the service could not be reached, in French and
// naming the server; the window tells "no reply at all" from the rest.
TEST_F(Download, TransferFailuresNameTheServerInFrench) {
    std::string closed;
    {
        HttpServer gone;
        closed = "127.0.0.1:" + std::to_string(gone.port());
    }
    PlainGreeter greeter;
    auto const self = "127.0.0.1:" + std::to_string(server.port());
    auto const body = pattern(100000);
    struct Case {
        std::string name;
        std::string url;    // the client's base URL
        // Empty for the cases whose URL leads to another address; the loop then sets no route.
        HttpHandler serve;  // the manifest's and the object's, when the server is ours
        std::string message;
        std::string host;
        // True when no HTTP reply came back at all. A refusal such as 503, a body cut short or a
        // malformed head counts as false, because the server did answer.
        bool unreachable;
    };
    std::vector<Case> const cases = {
        {"connection refused", "http://" + closed + "/svc", {},
         "Téléchargement interrompu : connexion au serveur " + closed + " impossible (refusée ou injoignable).", closed,
         true},
        {"name not resolved", "https://kestrane.invalid/svc", {},
         "Téléchargement interrompu : le nom du serveur kestrane.invalid est introuvable. Vérifiez la connexion à "
         "Internet.",
         "kestrane.invalid", true},
        {"no secure handshake", "https://" + greeter.host() + "/svc", {},
         "Téléchargement interrompu : la connexion sécurisée avec le serveur " + greeter.host() + " a échoué.",
         greeter.host(), true},
        {"closed without a reply", server.url("/svc"), [](HttpRequest const&, HttpConnection&) {},
         "Téléchargement interrompu : le serveur " + self + " a fermé la connexion sans répondre.", self, true},
        {"refused by the service", server.url("/svc"), respond(503, "busy"), "Téléchargement refusé (HTTP 503).", self,
         false},
        {"cut off in the body", server.url("/svc"), raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"),
         "Téléchargement interrompu : la connexion avec le serveur " + self + " a été coupée.", self, false},
        {"longer than announced", server.url("/svc"), raw(httpResponse(200, std::string(8388609, 'x'))),
         "Téléchargement interrompu : la réponse du serveur " + self + " dépasse la taille attendue.", self, false},
        {"a head that never ends", server.url("/svc"), raw("HTTP/1.1 200 OK\nContent-Length: 2\n\n{}"),
         "Téléchargement interrompu : réponse incompréhensible du serveur " + self + ".", self, false},
        {"a chunked body that is not", server.url("/svc"),
         raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\nxx\r\n0\r\n\r\n"),
         "Téléchargement interrompu : la connexion avec le serveur " + self + " a été coupée.", self, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.serve) {
            routeManifest(c.serve);
            routeObject(body, c.serve);
        }
        // Hides the fixture's client on purpose: the base URL changes from case to case.
        Client client{state.path(), c.url, true};
        auto const manifest = manifestWith(body);
        // The same failure goes through both public operations, which must report it in the same
        // words. The calls capture by reference, which holds because they run within this
        // iteration.
        for (auto const& [through, call] : std::vector<std::pair<char const*, std::function<void()>>>{
                 {"check", [&] { client.check(); }},
                 {"install", [&] { client.install(manifest, {}, cancel); }}}) {
            SCOPED_TRACE(through);
            // An object's ceiling is its size: only the manifest can be longer than announced.
            if (c.name == "longer than announced" && std::string(through) == "install") continue;
            auto const failure = raised(call);
            EXPECT_EQ(failure.message, c.message);
            EXPECT_TRUE(failure.transfer);
            EXPECT_EQ(failure.host, c.host);
            EXPECT_EQ(failure.unreachable, c.unreachable);
        }
    }
}

// Stopped on the player's request: neither the service's fault nor English.
TEST_F(Download, ACancelledTransferIsNoTransferError) {
    auto const body = pattern(100000);
    auto const stall = std::make_shared<Gate>();
    // The server pauses after 1000 bytes of 100000, so the transfer cannot complete before the
    // cancellation is noticed.
    routeObject(body, serveBytes(body, {.pauseAfter = 1000, .gate = stall}));
    auto const manifest = manifestWith(body);
    auto const failure = raised([&] {
        // Once raised the flag stays up, whatever label later reports carry.
        client.install(manifest, [&](Progress const& p) { cancel = cancel || p.label == "object.bin"; }, cancel);
    });
    stall->release();
    EXPECT_EQ(failure.message, "Téléchargement interrompu : arrêt demandé.");
    // The cancellation arrives as another exception type, so code that handles TransferError does
    // not blame the server for it.
    EXPECT_FALSE(failure.transfer);
}

// The limit is one budget for the process: a download under it never arrives
// faster, and a cancellation still ends a download held back by it.
TEST_F(Download, ALimitHoldsDownloadsBackAndGivesWayToACancellation) {
    // The limit outlives the test because it belongs to the process. Lifting it in a destructor
    // covers every way out of the test, an exception included, so later downloads are not slowed.
    struct NoLimitAfter {
        ~NoLimitAfter() { kes::updates::setDownloadLimit(0); }
    } const reset;
    auto const body = pattern(3 << 20);
    routeObject(body, serveBytes(body));
    kes::updates::setDownloadLimit(1 << 20);
    EXPECT_EQ(kes::updates::downloadLimit(), 1u << 20);
    // The counter may already hold bytes from earlier transfers, so the test looks at the
    // difference.
    auto const before = kes::updates::bytesReceived();
    // Three Mio less a quarter of a second's advance should take about 2.75 seconds; the bound of
    // 2.5 leaves some margin.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(install(body), "");
    // Three Mio at one a second, a quarter of a second's worth ahead at most.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(readFile(objectOf(body)), body);
    EXPECT_GE(kes::updates::bytesReceived() - before, body.size());

    // Also removes the object just installed, without which the second installation would have
    // nothing to fetch.
    fresh();
    routeObject(body, serveBytes(body));
    // At 16 Kio a second the three Mio would need 192 seconds, so the cancellation comes long
    // before the end.
    kes::updates::setDownloadLimit(16 << 10);
    EXPECT_EQ(install(body, [&](Progress const& p) { cancel = cancel || p.label == "object.bin"; }),
              "Téléchargement interrompu : arrêt demandé.");
    EXPECT_FALSE(fs::exists(objectOf(body)));
}

TEST_F(Download, AFullDiskIsAWriteFailure) {
    kes::test::SmallTmpfs disk(64 * 1024);
    // Skipped rather than failed where the small file system cannot be mounted.
    if (!disk.available()) GTEST_SKIP() << "tmpfs needs root";
    Client onDisk{disk.path(), server.url("/svc"), true};
    // Far more than the disk holds, well under the manifest's ceiling.
    routeManifest(serveBytes(pattern(1 << 20)));
    // One Mio is sixteen times what the disk holds. The write fails before the body is parsed, so
    // it does not matter that it is no JSON.
    EXPECT_EQ(messageOf([&] { onDisk.check(); }), "Écriture incomplète (espace disque ?).");
}

class Post : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    // The base URL carries a path, so routes given to post are appended to /kestrane-desktop.
    Client client{dir / "state", server.url("/kestrane-desktop"), true};
};

TEST_F(Post, SendsCompactAsciiJsonAndReturnsTheReply) {
    server.route("/kestrane-desktop/telemetry/events", kes::test::respond(200, R"({"accepted": 2})"));
    // The keys are given out of order and the body is expected sorted, without spaces.
    auto const reply = client.post("/telemetry/events", Json{{"b", "é€😀"}, {"a", {1, 2}}});
    EXPECT_EQ(reply, (Json{{"accepted", 2}}));
    auto const log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // A raw literal, so these are real backslashes in the body. The emoji lies beyond U+FFFF and
    // therefore takes two escapes, a surrogate pair.
    EXPECT_EQ(log[0].body, R"({"a":[1,2],"b":"\u00e9\u20ac\ud83d\ude00"})");
    EXPECT_EQ(log[0].contentType, "application/json");
    // Unlike downloads, a post carries no user agent.
    EXPECT_EQ(log[0].userAgent, std::nullopt);
}

TEST_F(Post, RefusesBadRoutesAndOversizedBodiesBeforeTheNetwork) {
    server.route("/kestrane-desktop/telemetry/events", kes::test::respond(200, "{}"));
    // The two quotes around a JSON string count towards its size: 65536 serialised bytes hold
    // 65534 letters.
    auto const text = [](std::size_t serialised) { return Json(std::string(serialised - 2, 'x')); };
    EXPECT_EQ(client.post("/telemetry/events", text(65536)), Json::object());
    // Exactly 65536 bytes still go out. This one request is the baseline for the count at the end
    // of the test.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), 65536u);

    struct Case {
        std::string route;
        Json body;
        std::string message;
    };
    // Which routes statistics may use is the statistics' rule (reporter_upload_test);
    // here, what could leave the service's base path.
    std::vector<Case> const cases = {
        {"/telemetry/events", text(65537), "Message statistique trop volumineux."},
        {"/telemetry/", Json::object(), "Route invalide : /telemetry/"},
        {"/telemetry/events?x=1", Json::object(), "Route invalide : /telemetry/events?x=1"},
        {"/telemetry/../current", Json::object(), "Route invalide : /telemetry/../current"},
        {"telemetry/events", Json::object(), "Route invalide : telemetry/events"},
        {"//elsewhere/events", Json::object(), "Route invalide : //elsewhere/events"},
        {"/current/linux-x64.json", Json::object(), "Route invalide : /current/linux-x64.json"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(messageOf([&] { client.post(c.route, c.body); }), c.message);
    }
    // Still the single request from above, so none of the refused posts reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Post, ReplyRules) {
    struct Case {
        std::string name;
        std::string response;
        std::string message;  // empty: the reply parses
    };
    // 65534 letters and two quotes make 65536 bytes. The next case appends a space, which keeps
    // the JSON valid, so its length alone can cause the refusal.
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
            // Reached when post returns, so the largest reply is compared in full; in the other
            // cases post throws first and the message is what gets checked.
            EXPECT_EQ(client.post("/telemetry/events", Json::object()), Json(std::string(65534, 'r')));
        });
        EXPECT_EQ(message, c.message);
    }

    // An empty body, a truncated object and a second value after the first reach the caller as the
    // parser's own exception, not as a message in French.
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
    // The same wording as for an oversized or cut-off reply: for statistics, the cause of a failed
    // transfer is not told apart.
    EXPECT_EQ(messageOf([&] { nowhere.post("/telemetry/events", Json::object()); }),
              "Statistiques temporairement indisponibles.");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    writeFile(dir / "empty", "");
    EXPECT_EQ(sha256(dir / "empty"), sha256Text(""));
    // 131072 bytes are exactly twice 65536, so the file ends on a block boundary with no shorter
    // block after it.
    writeFile(dir / "two-blocks", pattern(131072));
    EXPECT_EQ(sha256(dir / "two-blocks"), "2af5d3dffc8442daccee445639ed726c2148eb693ee20407214076bc65c14fc3");
}

TEST(Sha256, FilesAgreeWithTextAcrossBlockBoundaries) {
    TempDir dir;
    // The sizes sit just below, on and just above one block of 65536, then one byte short of two.
    // 200000 is three full blocks and 3392 bytes more.
    for (std::size_t size : {1u, 65535u, 65536u, 65537u, 131071u, 200000u}) {
        SCOPED_TRACE(size);
        auto const text = pattern(size);
        writeFile(dir / "file", text);
        EXPECT_EQ(sha256(dir / "file"), sha256Text(text));
    }
}

TEST(Sha256, UnreadableFiles) {
    TempDir dir;
    // A file that cannot be opened and one that opens but cannot be read give different messages,
    // both ending in the path.
    EXPECT_EQ(messageOf([&] { sha256(dir / "missing"); }), "Lecture impossible : " + (dir / "missing").string());
    // A directory opens but cannot be read.
    EXPECT_EQ(messageOf([&] { sha256(dir.path()); }), "Lecture incomplète : " + dir.path().string());
}

} // namespace
