// The machine profile and the reporter's local store: identity, consent,
// sessions and the queue.
#include "machine.h"
#include "process.h"
#include "statistics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>

namespace fs = std::filesystem;
using kes::statistics::Json;
using kes::statistics::Reporter;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;
using kes::updates::Client;

namespace {

bool isHex64(std::string const& text) { return kes::updates::isLowerHex(text, 64); }

// The entries come back as a sorted set, so tests can compare a whole folder at once and notice
// any extra file.
std::set<std::string> names(fs::path const& directory) {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(directory)) found.insert(entry.path().filename().string());
    return found;
}

// Throws on a missing or malformed document, which fails the test that called it.
Json readJson(fs::path const& file) { return Json::parse(readFile(file)); }

// machineProfile() as a child process computes it with `sysClass` mounted
// over /sys/class in a mount namespace of its own; nullopt where this
// machine allows no such namespace (it takes root).
std::optional<Json> profileSeeing(fs::path const& sysClass) {
    // The child sends its result through this pipe, because what it computes after the fork stays
    // in its own memory.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        // The order matters: first a mount namespace of its own, then every mount made private so
        // that nothing spreads back to the host, and last the bind mount. Exit code 2 is kept for
        // a failure here. _exit() skips the exit handlers and buffered output that the child
        // inherited from the test program.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(sysClass.c_str(), "/sys/class", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        auto const text = kes::statistics::machineProfile().dump();
        // write() may take fewer bytes than it was offered, so the loop continues from what was
        // sent.
        for (std::size_t sent = 0; sent < text.size();) {
            auto const n = ::write(ends[1], text.data() + sent, text.size() - sent);
            if (n <= 0) ::_exit(1);
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    // read() returns 0 once no write end is open, which is why the parent closed its own first.
    // Reading comes before waitpid() because a child blocked on a full pipe would not exit, and
    // both processes would wait for each other.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives nullopt as well. Exit code 1, a failed write, goes on to
    // the parser, where the cut-off text throws.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
    return Json::parse(text);
}

class Store : public ::testing::Test {
protected:
    // Declared first because `client` and `telemetry` are both built from it.
    TempDir dir;
    Client client{dir / "state", "https://example.invalid/kestrane-desktop", false};
    fs::path telemetry = dir / "state/telemetry";
};

} // namespace

TEST(MachineProfile, DescribesThisMachineWithoutNamingIt) {
    auto const profile = kes::statistics::machineProfile();
    std::vector<std::string> keys;
    for (auto const& [key, value] : profile.items()) keys.push_back(key);
    // The object returns its keys in sorted order, so the list is alphabetical. The exact match
    // means that a member added to the profile fails here until this list names it too.
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "cpu", "gpus", "logicalCores", "os", "ramMiB", "schema"}));
    EXPECT_EQ(profile["architecture"], "x86_64");
    EXPECT_EQ(profile["schema"], 1);
    EXPECT_GT(profile["logicalCores"].get<int>(), 0);
    EXPECT_GT(profile["ramMiB"].get<int>(), 0);

    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(profile["os"], std::string(names.sysname) + " " + names.release);
    // uname() returns the host name in the same struct as the system name and release used above.
    // The quotes around it match a whole JSON string, so a host name that happens to be part of a
    // longer value, such as the processor brand, does not count.
    EXPECT_EQ(profile.dump().find(std::string("\"") + names.nodename + "\""), std::string::npos);

    // The brand string comes trimmed and cut at its first zero byte.
    auto const cpu = profile["cpu"].get<std::string>();
    EXPECT_EQ(cpu.find('\0'), std::string::npos);
    // Exactly these four characters count as blank; vertical tab and form feed do not, as the
    // brand cases below also expect.
    auto const blank = [](char c) { return std::string_view(" \t\n\r").find(c) != std::string_view::npos; };
    // An empty brand is allowed and has to be tested first, since front() and back() need at least
    // one character.
    EXPECT_TRUE(cpu.empty() || (!blank(cpu.front()) && !blank(cpu.back()))) << cpu;
    auto const gpus = profile["gpus"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(gpus.begin(), gpus.end()));
    // A set drops repeats, so equal sizes mean that no adapter is listed twice.
    EXPECT_EQ(std::set<std::string>(gpus.begin(), gpus.end()).size(), gpus.size());
}

TEST(MachineProfile, BrandStringIsTrimmedAndCutAtTheFirstZeroByte) {
    struct Case {
        std::string buffer, brand;
    };
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes inside the literals; a string built from a plain literal
    // would end at the first one. Cutting comes before trimming: a brand followed by three blanks,
    // a zero byte and two more blanks is cut to the brand and three blanks, then trimmed. In the
    // other order the zero byte would shield those three blanks.
    std::vector<Case> const cases = {
        {"        Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\0\0\0\0"s, "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz"},
        {"   \0\0 \0"s, ""},
        {"\t\r\nAMD Ryzen 9\0garbage"s, "AMD Ryzen 9"},
        {"AMD EPYC   \0  "s, "AMD EPYC"},
        {"\vBrand\f"s, "\vBrand\f"},
        {"\0Brand"s, ""},
    };
    for (auto const& c : cases) {
        // Dumped as JSON so that control characters show up as escapes in the trace.
        SCOPED_TRACE(Json(c.brand).dump());
        EXPECT_EQ(kes::statistics::detail::brand(c.buffer), c.brand);
    }
}

TEST(MachineProfile, GraphicsAdaptersComeFromCardEntriesOnly) {
    TempDir sysClass;
    auto const drm = sysClass / "drm";
    // Makes one entry the way sysfs lays it out, with the ids in files below device/. nullopt
    // leaves that file out, which differs from an empty one.
    auto const card = [&](std::string const& name, std::optional<std::string> vendor,
                          std::optional<std::string> device) {
        fs::create_directories(drm / name / "device");
        if (vendor) writeFile(drm / name / "device/vendor", *vendor);
        if (device) writeFile(drm / name / "device/device", *device);
    };
    card("card1", "0x10de\r\n", "0x2684\n");
    card("card0", "0x1002\n", "0x73bf\n");
    card("card2", "0x10de\n", "0x2684\n");          // the same model twice
    card("card3", "0x8086\n", std::nullopt);        // no device id
    card("card4", std::nullopt, "0x1234\n");        // no vendor: skipped
    card("card5", "\v0x1af4  \n", "0x1050\nmore");  // a vertical tab is not blank
    // This entry and the two after it are not "card" followed by digits alone: a connector, a
    // render node and a name that is too short. Their ids occur nowhere else, so one that slipped
    // in would show in the result.
    card("card0-HDMI-A-1", "0xffff\n", "0xffff\n");
    card("renderD128", "0xeeee\n", "0xeeee\n");
    card("car", "0xdddd\n", "0xdddd\n");
    auto const seen = profileSeeing(sysClass.path());
    // Lacking the right to mount says nothing about the profile, so the test is skipped instead of
    // failed.
    if (!seen) GTEST_SKIP() << "no mount namespace here to show the profile another /sys/class";
    // Sorted by byte value, so the entry starting with a vertical tab (11) comes before those
    // starting with '0' (48). card1 and card2 merge into one entry, card3 keeps its colon with
    // nothing after it, and card5 uses just the first line of its device file.
    EXPECT_EQ((*seen)["gpus"], Json({"PCI \v0x1af4:0x1050", "PCI 0x1002:0x73bf", "PCI 0x10de:0x2684", "PCI 0x8086:"}));

    fs::remove_all(drm);
    auto const none = profileSeeing(sysClass.path());
    // The namespace worked a moment ago, so a missing result is now a failure and no reason to
    // skip.
    ASSERT_TRUE(none.has_value());
    // Without a drm folder the list is empty, but it is still an array and not null.
    EXPECT_EQ((*none)["gpus"], Json::array());
}

TEST_F(Store, FreshStateGetsDirectoriesProfileAndOneLastingId) {
    std::string id, hash;
    {
        Reporter reporter(client, true);
        id = reporter.installation;
        hash = reporter.profileHash;
        // The hash covers the compact form, with no spaces and with non-ASCII characters escaped.
        // Together with the sorted keys this gives equal profiles equal hashes, and the hash then
        // names the file in profiles/.
        EXPECT_EQ(hash, kes::updates::sha256Text(reporter.profile.dump(-1, ' ', true)));
        EXPECT_EQ(reporter.profile, kes::statistics::machineProfile());
    }
    EXPECT_TRUE(isHex64(id));
    EXPECT_EQ(names(telemetry), (std::set<std::string>{"installation.json", "profiles", "queue", "sessions"}));
    EXPECT_EQ(readJson(telemetry / "installation.json"), Json({{"id", id}}));
    EXPECT_EQ(readJson(telemetry / "profiles" / (hash + ".json")), kes::statistics::machineProfile());
    // A second reporter on the same state has to read the id back from disk instead of making a
    // new one.
    EXPECT_EQ(Reporter(client, true).installation, id);
}

TEST_F(Store, DamagedInstallationIdIsReplacedAndAnyLongEnoughIdKept) {
    // 64 characters that are not hexadecimal. The id is kept, so an existing id is judged by its
    // length and not by its alphabet; the case with 65 letters shows that a longer one is
    // replaced.
    std::string const odd(64, 'Z');
    struct Case {
        std::string content;
        bool kept;
    };
    std::vector<Case> const cases = {
        {R"({"id": 5})", false},      {R"({"id": "abc"})", false}, {"[1, 2]", false},
        {"{not json", false},         {"", false},                 {R"({"id": ")" + odd + R"("})", true},
        {R"({"id": ")" + std::string(65, 'a') + R"("})", false},
    };
    fs::create_directories(telemetry);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(telemetry / "installation.json", c.content);
        Reporter reporter(client, true);
        if (c.kept) {
            EXPECT_EQ(reporter.installation, odd);
            // Compared as raw text, since a usable file must not even be rewritten.
            EXPECT_EQ(readFile(telemetry / "installation.json"), c.content);
        } else {
            EXPECT_TRUE(isHex64(reporter.installation));
            EXPECT_EQ(readJson(telemetry / "installation.json"), Json({{"id", reporter.installation}}));
        }
    }
}

// Before a yes nothing is written, not even the store or an id; the yes makes them.
TEST_F(Store, WithoutConsentNothingIsRecorded) {
    Reporter reporter(client, false);
    EXPECT_EQ(reporter.launch(std::string(40, 'a')), "");
    // Without consent the event is dropped silently; the caller gets no exception and no file.
    reporter.queue(Json{{"kind", "launch"}});
    reporter.sharing(false);
    EXPECT_FALSE(fs::exists(telemetry));
    EXPECT_EQ(reporter.installation, "");
    EXPECT_EQ(reporter.reportPath("abc"), telemetry / "sessions/abc.json");
    // A refused launch returns an empty session, and passing that on gives an empty path instead
    // of a file with no name in sessions/.
    EXPECT_EQ(reporter.reportPath(""), fs::path());

    reporter.sharing(true);
    EXPECT_TRUE(isHex64(reporter.installation));
    EXPECT_EQ(readJson(telemetry / "installation.json"), Json({{"id", reporter.installation}}));
    // The event offered before the yes was not held back in memory to be queued now.
    EXPECT_TRUE(fs::is_empty(telemetry / "queue"));
}

TEST_F(Store, LaunchLinksTheSessionToTheProfileAndQueuesOneEvent) {
    Reporter reporter(client, true);
    // The commit is passed through unchecked. Its non-ASCII letter makes the id below depend on
    // the same escaping as the profile hash.
    std::string const commit = "Not even a commit ü";
    auto const session = reporter.launch(commit);
    ASSERT_TRUE(isHex64(session));
    // Launching writes the link to the profile and nothing else; the file that reportPath() names
    // for this session does not exist yet.
    EXPECT_EQ(names(telemetry / "sessions"), std::set<std::string>{session + ".profile.json"});
    EXPECT_EQ(readJson(telemetry / "sessions" / (session + ".profile.json")), Json({{"hash", reporter.profileHash}}));

    auto const queued = names(telemetry / "queue");
    ASSERT_EQ(queued.size(), 1u);
    auto event = readJson(telemetry / "queue" / *queued.begin());
    auto const id = event["id"].get<std::string>();
    EXPECT_EQ(*queued.begin(), id + ".json");
    // The id is the hash of the event without its id, so it has to come out before the hash can be
    // computed again below.
    event.erase("id");
    EXPECT_EQ(event, Json({{"commit", commit},
                           {"installation", reporter.installation},
                           {"kind", "launch"},
                           {"profileHash", reporter.profileHash},
                           {"schema", 1},
                           {"session", session}}));
    EXPECT_EQ(id, kes::updates::sha256Text(event.dump(-1, ' ', true)));
    // A new session for each launch also gives each event a different hash, so two launches of the
    // same commit do not collapse into one queued file.
    EXPECT_NE(reporter.launch(commit), session);
}

TEST_F(Store, QueueCompletesTheEventAndCollapsesDuplicates) {
    Reporter reporter(client, true);
    std::string const older(64, 'b');
    // A profileHash that is already present is kept, while schema and installation are
    // overwritten. All three calls therefore end as the same event with the same hash, and so in
    // one file: the third simply gets the values that replaced 7 and "someone" in the others.
    reporter.queue(Json{{"kind", "x"}, {"profileHash", older}, {"schema", 7}, {"installation", "someone"}});
    reporter.queue(Json{{"kind", "x"}, {"profileHash", older}, {"schema", 7}, {"installation", "someone"}});
    reporter.queue(Json{{"kind", "x"}, {"profileHash", older}});
    auto const queued = names(telemetry / "queue");
    ASSERT_EQ(queued.size(), 1u);
    auto const event = readJson(telemetry / "queue" / *queued.begin());
    EXPECT_EQ(event["profileHash"], older);
    EXPECT_EQ(event["schema"], 1);
    EXPECT_EQ(event["installation"], reporter.installation);

    // A null value turns into an object when members are set on it, so it is completed like any
    // event. It has no "kind", so its hash differs and it becomes the second file. An array cannot
    // take named members and throws.
    reporter.queue(Json());
    EXPECT_EQ(names(telemetry / "queue").size(), 2u);
    EXPECT_THROW(reporter.queue(Json::array()), Json::type_error);
}

TEST_F(Store, WithdrawingConsentEmptiesQueueAndSessionsOnly) {
    Reporter reporter(client, true);
    auto const session = reporter.launch(std::string(40, 'c'));
    // Puts a report beside the profile link, so that withdrawing consent has both kinds of session
    // file to delete.
    writeFile(reporter.reportPath(session), R"({"schema": 1, "samples": []})");
    writeFile(telemetry / "status.json", R"({"error": "", "sent": true})");
    reporter.sharing(false);
    EXPECT_TRUE(fs::is_empty(telemetry / "queue"));
    EXPECT_TRUE(fs::is_empty(telemetry / "sessions"));
    // The emptied folders stay in place, and so does the installation id, which means that a later
    // yes continues under the same identity.
    EXPECT_EQ(names(telemetry), (std::set<std::string>{"installation.json", "profiles", "queue", "sessions", "status.json"}));
    EXPECT_EQ(names(telemetry / "profiles"), std::set<std::string>{reporter.profileHash + ".json"});
    EXPECT_EQ(reporter.launch(std::string(40, 'c')), "");

    reporter.sharing(true);
    // The same reporter object records again after the new yes; no restart is needed.
    EXPECT_TRUE(isHex64(reporter.launch(std::string(40, 'c'))));
}
