// Signed releases through the client's public API: which manifests a client
// with trusted keys accepts from the service and installs, how a launcher
// release hands over the next key list, and the refusal of older releases.
//
// Signatures are made here with OpenSSL directly, not with the publisher, so
// a fault shared by the publisher and the client cannot hide itself.
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "served_release.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <ctime>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Client;
using kes::updates::Component;
using kes::updates::Json;
using kes::updates::TrustedKeys;

namespace {

// The exact messages the client throws. Comparing the whole text tells a bad signature from a
// release that is too old.
constexpr char invalid[] = "Signature de la version invalide.";
constexpr char older[] = "Version plus ancienne refusée.";

std::string encode(std::string const& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. A signature of 64 bytes needs 88 + 1 characters, a key of 32 bytes 44 + 1.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the terminating zero, which this cuts off.
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Copies share one private key through the shared_ptr, so a SigningKey can be put in a list by
// value, and the last copy frees the key.
struct SigningKey {
    std::shared_ptr<EVP_PKEY> key;
    std::string publicKey;  // raw bytes
    std::string id;

    SigningKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free), publicKey(32, '\0') {
        // Passed in as the room available and set by the call to the bytes written; a raw Ed25519
        // public key takes 32.
        std::size_t length = publicKey.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length);
        // The id follows from the key itself, as the first 16 characters of its digest. A key list
        // that pairs a key with another id is refused further down.
        id = digestOf(publicKey).substr(0, 16);
    }

    // The manifest with its "signature" by this key, announced under `claimed` (this key's id by default).
    Json sign(Json manifest, std::string claimed = {}) const {
        // The signature cannot cover itself, so a signature already present is taken out before
        // the text is made.
        manifest.erase("signature");
        // These exact bytes are signed. The client has to arrive at the same text from the
        // manifest it receives, or even the valid case would fail.
        auto const text = manifest.dump();
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // No digest is named because Ed25519 does its own hashing, and OpenSSL expects null here.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        // Ed25519 works in OpenSSL only through this one-shot call, which takes the whole message
        // at once; there is no feeding it in pieces.
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<unsigned char const*>(text.data()), text.size());
        // Claiming another id lets a test present a signature by one key as if a different key had
        // made it.
        manifest["signature"] = {{"key", claimed.empty() ? id : claimed}, {"ed25519", encode(signature)}};
        return manifest;
    }
};

// The form in which a release carries its keys: base64 inside JSON. The function below builds the
// form the client holds in memory, with raw bytes.
std::string keyList(std::vector<SigningKey> const& keys) {
    Json list = Json::array();
    for (auto const& k : keys) list.push_back({{"id", k.id}, {"ed25519", encode(k.publicKey)}});
    return Json{{"keys", list}}.dump();
}

TrustedKeys trusting(std::vector<SigningKey> const& keys) {
    TrustedKeys result;
    for (auto const& k : keys) result.push_back({k.id, k.publicKey});
    return result;
}

// The version goes into the content of notes.txt, so two releases of different versions differ in
// their files and not just in a label.
Release releaseOf(Component component, std::string const& version, std::vector<ReleaseFile> extra = {}) {
    Release release;
    release.component = component;
    release.files = std::move(extra);
    release.files.push_back({"notes.txt", "version " + version});
    return release;
}

Json stamped(Release const& release, std::uint64_t published) {
    auto manifest = manifestOf(release);
    // Added before signing, so the date is covered by the signature. The case without a date uses
    // the manifest without this step.
    manifest["published"] = published;
    return manifest;
}

// Every file and folder below `root` with its content, to show that nothing changed.
std::map<std::string, std::string> tree(fs::path const& root) {
    std::map<std::string, std::string> result;
    // Paths are kept relative to root, and folders get an entry too, so that even a new empty
    // folder makes two snapshots differ.
    for (auto const& item : fs::recursive_directory_iterator(root))
        result[item.path().lexically_relative(root).string()] = item.is_regular_file() ? readFile(item.path()) : "/";
    return result;
}

} // namespace

class Signature : public ::testing::Test {
protected:
    HttpServer server;
    SigningKey a, b;
    std::atomic<bool> const never{false};

    // A list, even one of a single key, turns on the checks of signature and date; nullopt leaves
    // both out, as the last test shows.
    Client clientIn(TempDir const& state, std::optional<TrustedKeys> keys) {
        Client client(state.path(), server.url("/svc"), true);
        client.trustedKeys = std::move(keys);
        return client;
    }
    Json check(Client& client, Component component) {
        return component == Component::game ? client.check() : client.checkLauncher();
    }
};

TEST(CanonicalJson, MatchesRfc8785ForWhatManifestsHold) {
    struct Case {
        std::string name, input, canonical;
    };
    // The expected texts show the less obvious rules. Keys sort by code value, so "B" comes before
    // "a". The character 7f is written raw, while those below 20 hex are escaped. Minus zero
    // becomes 0, and 9007199254740991, which is 2^53 - 1, keeps all its digits.
    std::vector<Case> const cases = {
        // RFC 8785, section 3.2.2.2.
        {"strings and literals",
         R"({"string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/", "literals": [null, true, false]})",
         "{\"literals\":[null,true,false],\"string\":\"\u20ac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}"},
        {"control characters", R"(["\u0000\b\t\f\r\u001f\u007f"])", "[\"\\u0000\\b\\t\\f\\r\\u001f\x7f\"]"},
        {"nested members sorted", R"({"b": {"z": 1, "a": [{"y": true, "x": {}}]}, "a": [], "B": ""})",
         R"({"B":"","a":[],"b":{"a":[{"x":{},"y":true}],"z":1}})"},
        {"integers", "[0, -0, 1, -1, 1073741824, 9007199254740991, -9007199254740991]",
         "[0,0,1,-1,1073741824,9007199254740991,-9007199254740991]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is parsed first, so its spacing, key order and escapes are gone, and the
        // result depends on the values alone.
        EXPECT_EQ(kes::updates::canonicalJson(Json::parse(c.input)), c.canonical);
    }
}

TEST_F(Signature, OnlyManifestsSignedByATrustedKeyAreCheckedAndInstalled) {
    struct Case {
        std::string name;
        std::function<Json(Json const&)> served;  // from the unsigned manifest
        std::string message;                      // "" when accepted
    };
    // The two cases signed by b differ in what gives them away: under a's id the key is found and
    // the signature does not fit it, while under b's own id no trusted key is found.
    std::vector<Case> const cases = {
        {"valid", [&](Json const& m) { return a.sign(m); }, ""},
        {"wrong key under the trusted id", [&](Json const& m) { return b.sign(m, a.id); }, invalid},
        {"unknown key id", [&](Json const& m) { return b.sign(m); }, invalid},
        {"missing signature", [](Json const& m) { return m; }, invalid},
        {"tampered file entry",
         [&](Json const& m) {
             auto s = a.sign(m);
             // Changed after signing, so the signature is intact but no longer belongs to the
             // text. The new digest is well formed, which leaves the signature as the reason for
             // refusal.
             s["files"][0]["sha256"] = digestOf("something else");
             return s;
         },
         invalid},
        {"tampered top-level member",
         [&](Json const& m) {
             auto s = a.sign(m);
             s["commit"] = std::string(40, 'f');
             return s;
         },
         invalid},
        {"member added after signing",
         [&](Json const& m) {
             auto s = a.sign(m);
             // Nothing that was signed has changed here; the refusal shows that the signature
             // covers the set of members as well as their values.
             s["capabilities"] = {"rendering-statistics-v1"};
             return s;
         },
         invalid},
        {"signature not base64",
         [&](Json const& m) {
             auto s = a.sign(m);
             s["signature"]["ed25519"] = "not base64!";
             return s;
         },
         invalid},
        {"signature not an object",
         [&](Json const& m) {
             auto s = a.sign(m);
             // The member becomes a string holding the object's JSON text. A wrong type must end
             // in the same message, not in an error from the JSON library.
             s["signature"] = s["signature"].dump();
             return s;
         },
         invalid},
    };
    for (auto const& c : cases) {
        // Game and launcher have their own check and install calls, so each case runs through
        // both.
        for (auto const component : {Component::game, Component::launcher}) {
            SCOPED_TRACE(c.name + (component == Component::game ? " (game)" : " (launcher)"));
            auto const release = releaseOf(component, "1");
            auto const manifest = serveRelease(server, release, "/svc", c.served(stamped(release, 100)));
            TempDir state;
            auto client = clientIn(state, trusting({a}));
            EXPECT_EQ(messageOf([&] { check(client, component); }), c.message);

            // Refused before anything is written: no pending download, no release folder, no request.
            auto const before = tree(state.path());
            // Forgets the requests made by the check; any that are recorded from here on come from
            // the installation.
            server.clearRequests();
            // The manifest is handed over directly, so the installation has to verify it by itself
            // and cannot count on an earlier check.
            EXPECT_EQ(messageOf([&] { client.installComponent(manifest, {}, never, component); }), c.message);
            if (!c.message.empty()) {
                EXPECT_EQ(tree(state.path()), before);
                EXPECT_TRUE(server.requests().empty());
            } else {
                EXPECT_EQ(client.installedComponent(component), manifest);
            }
        }
    }
}

TEST_F(Signature, ALauncherReleaseHandsOverTheNextKeyList) {
    // Signed by A, it names A and B: the launcher running from it accepts B's releases.
    auto const rotation = releaseOf(Component::launcher, "1", {{kes::updates::trustedKeysFile, keyList({a, b})}});
    auto const manifest = serveRelease(server, rotation, "/svc", a.sign(stamped(rotation, 100)));
    TempDir state;
    auto client = clientIn(state, trusting({a}));
    client.installLauncher(client.checkLauncher(), {}, never);
    auto const handed = kes::updates::loadTrustedKeys(client.launcherRoot() / kes::updates::trustedKeysFile);
    ASSERT_TRUE(handed.has_value());

    auto const game = releaseOf(Component::game, "2");
    serveRelease(server, game, "/svc", b.sign(stamped(game, 200)));
    auto rotated = clientIn(state, handed);
    EXPECT_EQ(messageOf([&] { rotated.check(); }), "");
    // The client that installed it takes the list over at once.
    EXPECT_EQ(messageOf([&] { client.check(); }), "");

    // No file: no list. A damaged one is named rather than taken as no list.
    TempDir files;
    EXPECT_FALSE(kes::updates::loadTrustedKeys(files / "absent.json").has_value());
    auto entry = Json::parse(keyList({a}))["keys"][0];
    struct Damaged {
        std::string name, content;
    };
    std::vector<Damaged> const damaged = {
        {"not JSON", "{\"keys\": ["},
        {"no key", R"({"keys": []})"},
        {"id of another key", Json{{"keys", {{{"id", b.id}, {"ed25519", entry["ed25519"]}}}}}.dump()},
        {"key of 31 bytes", Json{{"keys", {{{"id", a.id}, {"ed25519", encode(a.publicKey.substr(1))}}}}}.dump()},
        {"a folder", ""},
        // Bounded, since every start reads it: 64 KiB and 16 keys at most.
        {"over 64 KiB", keyList({a}) + std::string(64 * 1024, ' ')},
        {"17 keys", Json{{"keys", Json::array({entry, entry, entry, entry, entry, entry, entry, entry, entry, entry,
                                               entry, entry, entry, entry, entry, entry, entry})}}.dump()},
    };
    for (auto const& d : damaged) {
        SCOPED_TRACE(d.name);
        auto const file = files / d.name;
        d.content.empty() ? (void)fs::create_directory(file) : writeFile(file, d.content);
        EXPECT_EQ(messageOf([&] { kes::updates::loadTrustedKeys(file); }),
                  "Clés de confiance illisibles : " + file.string());
    }
}

// Whatever copy of the launcher runs on a state, and whatever list sits beside
// it, a state that installed a launcher release carrying keys checks against
// them; a copy's own list counts only where the state has none. The floor
// against replays lives in the state too.
TEST_F(Signature, EveryCopyOnAStateChecksAgainstTheStateList) {
    TempDir state, lists;
    auto const own = [&](std::string const& name, std::string const& content) {
        if (!content.empty()) writeFile(lists / name, content);
        return lists / name;
    };
    auto const copyWith = [&](fs::path const& list) {
        auto copy = clientIn(state, std::nullopt);
        copy.trustedKeys = kes::updates::trustedKeysOf(copy, list);
        return copy;
    };
    auto const game = [&](std::string const& version) { return releaseOf(Component::game, version); };
    auto installing = [&](Client& client, Json const& manifest) {
        return messageOf([&] { client.install(manifest, {}, never); });
    };

    // A state without a list: each copy goes by its own.
    auto const unsigned1 = serveRelease(server, game("1"), "/svc", stamped(game("1"), 50));
    auto plain = copyWith(own("none.json", ""));
    EXPECT_EQ(installing(plain, unsigned1), "");

    // A launcher release signed by A, carrying A's list.
    auto const first = releaseOf(Component::launcher, "1", {{kes::updates::trustedKeysFile, keyList({a})}});
    serveRelease(server, first, "/svc", a.sign(stamped(first, 100)));
    auto installer = clientIn(state, trusting({a}));
    installer.installLauncher(installer.checkLauncher(), {}, never);

    struct Case {
        std::string name;
        fs::path list;  // beside the copy that runs
    };
    std::vector<Case> const copies = {
        {"the downloaded launcher, without a list", own("none.json", "")},
        {"a copy trusting another studio", own("b.json", keyList({b}))},
    };
    auto const unsigned2 = serveRelease(server, game("2"), "/svc", stamped(game("2"), 150));
    auto const byB = b.sign(stamped(game("3"), 160));
    for (auto const& c : copies) {
        SCOPED_TRACE(c.name);
        auto copy = copyWith(c.list);
        EXPECT_EQ(installing(copy, unsigned2), invalid);
        serveRelease(server, game("3"), "/svc", byB);
        EXPECT_EQ(installing(copy, byB), invalid);
    }

    // Signed by A, published at 300: installed. Its files deleted, an older
    // signed release is still a replay.
    auto copy = copyWith(own("none.json", ""));
    auto const newest = a.sign(stamped(game("4"), 300));
    serveRelease(server, game("4"), "/svc", newest);
    EXPECT_EQ(installing(copy, newest), "");
    fs::remove(state / "current.json");
    auto const older = a.sign(stamped(game("5"), 250));
    serveRelease(server, game("5"), "/svc", older);
    EXPECT_EQ(installing(copy, older), "Version plus ancienne refusée.");

    // A rotation to B: copies trusting A follow the state to B.
    auto const second = releaseOf(Component::launcher, "2", {{kes::updates::trustedKeysFile, keyList({b})}});
    serveRelease(server, second, "/svc", a.sign(stamped(second, 400)));
    installer.installLauncher(installer.checkLauncher(), {}, never);
    auto trustingA = copyWith(own("a.json", keyList({a})));
    auto const byA = a.sign(stamped(game("6"), 500));
    serveRelease(server, game("6"), "/svc", byA);
    EXPECT_EQ(installing(trustingA, byA), invalid);
    auto const rotated = b.sign(stamped(game("7"), 510));
    serveRelease(server, game("7"), "/svc", rotated);
    EXPECT_EQ(installing(trustingA, rotated), "");
}

TEST_F(Signature, OlderReleasesAreRefusedWithTrustedKeys) {
    TempDir state;
    auto client = clientIn(state, trusting({a}));
    auto const installed = releaseOf(Component::game, "installed");
    // Sets the reference date: 200 is what the later releases are measured against.
    client.install(serveRelease(server, installed, "/svc", a.sign(stamped(installed, 200))), {}, never);
    // Kept as raw text, so any rewrite that alters the file shows, not just a switch to another
    // release.
    auto const current = readFile(state / "current.json");

    auto const next = releaseOf(Component::game, "next");
    auto unstamped = manifestOf(next);
    struct Case {
        std::string name;
        Json manifest;
        std::string message;
    };
    // Against the installed 200, a date of 199 is refused and 200 itself is accepted, so a release
    // can be offered again. A signed manifest without a date is refused as older, since its age
    // cannot be shown.
    std::vector<Case> const cases = {
        {"older", a.sign(stamped(next, 199)), older},
        {"no date", a.sign(unstamped), older},
        {"the same date", a.sign(stamped(next, 200)), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        serveRelease(server, next, "/svc", c.manifest);
        EXPECT_EQ(messageOf([&] { client.check(); }), c.message);
        // The accepted case stops after the check, because the rest expects a refusal and an
        // unchanged current.json.
        if (c.message.empty()) continue;
        // Installing compares the dates again, so a manifest obtained earlier cannot get round the
        // check.
        EXPECT_EQ(messageOf([&] { client.install(c.manifest, {}, never); }), c.message);
        EXPECT_EQ(readFile(state / "current.json"), current);
    }
    auto const newer = a.sign(stamped(next, 201));
    client.install(newer, {}, never);
    EXPECT_EQ(client.installed(), newer);

    // Without a key list manifests are taken as they come, unsigned and older included.
    auto plain = clientIn(state, std::nullopt);
    auto const old = serveRelease(server, installed, "/svc", stamped(installed, 100));
    EXPECT_EQ(plain.check(), old);
    plain.install(old, {}, never);
    EXPECT_EQ(plain.installed(), old);
}

// A signed "expires" in the past: the service stopped renewing its releases,
// so the manifest is refused and the installed game stays as it is. Without
// keys, or without the member, nothing changes.
TEST_F(Signature, AnExpiredManifestIsRefusedWithKeys) {
    auto const now = static_cast<std::uint64_t>(std::time(nullptr));
    auto const game = releaseOf(Component::game, "1");
    struct Case {
        std::string name;
        std::optional<std::uint64_t> expires;
        bool keys;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"expired", now - 60, true, "Publication expirée : le service de mises à jour ne renouvelle plus ses versions."},
        {"not yet", now + 86400, true, ""},
        {"never", std::nullopt, true, ""},
        {"expired, no keys", now - 60, false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        auto manifest = stamped(game, 100);
        if (c.expires) manifest["expires"] = *c.expires;
        serveRelease(server, game, "/svc", a.sign(manifest));
        auto client = clientIn(state, c.keys ? std::optional<TrustedKeys>(trusting({a})) : std::nullopt);
        EXPECT_EQ(messageOf([&] { client.check(); }), c.message);
        EXPECT_EQ(messageOf([&] { client.install(a.sign(manifest), {}, never); }), c.message);
        EXPECT_EQ(client.installed().empty(), !c.message.empty());
    }
}
