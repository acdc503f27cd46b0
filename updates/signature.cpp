#include "failure.h"
#include "state_files.h"
#include "trust.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

constexpr std::size_t publicKeyBytes = 32;
constexpr std::size_t signatureBytes = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void invalidSignature() { fail("Signature de la version invalide."); }

// UTC seconds, as "published" and "expires" hold them.
std::optional<std::uint64_t> stampOf(Json const& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> memberStamp(Json const& document, char const* key) {
    auto const found = document.find(key);
    return found == document.end() ? std::nullopt : stampOf(*found);
}

std::optional<std::uint64_t> publishedOf(Json const& manifest) { return memberStamp(manifest, "published"); }

bool verifies(std::string const& publicKey, std::string const& signature, std::string const& text) {
    std::unique_ptr<EVP_PKEY, KeyFree> const key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char const*>(publicKey.data()), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, ContextFree> const context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // Ed25519 hashes the message itself: no digest is named, and the whole
    // text goes through one EVP_DigestVerify call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                            reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
}

} // namespace

std::string canonicalJson(Json const& value) {
    // nlohmann's objects are std::map, so members come out sorted by their
    // bytes; compact output with raw UTF-8 and lower-case \u00xx escapes for
    // the other control characters is what RFC 8785 prescribes for strings,
    // literals, integers and ASCII keys. Invalid UTF-8 raises the library's error.
    return value.dump();
}

std::string base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    auto const length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<unsigned char const*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    auto const length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<unsigned char const*>(text.data()),
                                        static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes and skips blanks; only the
    // one canonical spelling of the bytes is accepted.
    auto const padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    bytes.resize(static_cast<std::size_t>(length) - std::min<std::size_t>(padding, static_cast<std::size_t>(length)));
    if (base64(bytes) != text) return std::nullopt;
    return bytes;
}

std::string releaseKeyId(std::string_view publicKey) { return sha256Text(std::string(publicKey)).substr(0, 16); }

std::optional<TrustedKeys> loadTrustedKeys(fs::path const& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
    auto const damaged = [&] { fail("Clés de confiance illisibles : " + file.string()); };
    TrustedKeys keys;
    try {
        // Read at every start, in every mode: a list of any size would cost
        // that much each time.
        auto const text = readStateFile(file, maximumTrustedKeyBytes);
        if (!text) damaged();
        auto const document = parseDocument(*text);
        auto const& list = document.at("keys");
        if (!list.is_array() || list.empty() || list.size() > maximumTrustedKeys) damaged();
        for (auto const& entry : list) {
            auto const& id = entry.at("id").get_ref<std::string const&>();
            auto const key = fromBase64(entry.at("ed25519").get_ref<std::string const&>());
            // The id is derived from the key, so a mismatch is a damaged file.
            if (!key || key->size() != publicKeyBytes || releaseKeyId(*key) != id) damaged();
            keys.push_back({id, *key});
        }
    } catch (std::exception const&) {
        damaged();
    }
    return keys;
}

void verifySignature(Json const& manifest, TrustedKeys const& keys) {
    if (!manifest.is_object()) invalidSignature();
    auto const found = manifest.find("signature");
    if (found == manifest.end() || !found->is_object() || found->size() != 2) invalidSignature();
    auto const id = found->find("key");
    auto const encoded = found->find("ed25519");
    if (id == found->end() || !id->is_string() || encoded == found->end() || !encoded->is_string())
        invalidSignature();
    auto const key = std::find_if(keys.begin(), keys.end(), [&](TrustedKey const& k) { return k.id == *id; });
    auto const signature = fromBase64(encoded->get_ref<std::string const&>());
    if (key == keys.end() || !signature || signature->size() != signatureBytes) invalidSignature();
    auto body = manifest;
    body.erase("signature");
    std::string text;
    try {
        text = canonicalJson(body);
    } catch (Json::exception const&) {
        invalidSignature();
    }
    if (!verifies(key->publicKey, *signature, text)) invalidSignature();
}

namespace detail {

char const* componentName(Component component) { return component == Component::game ? "game" : "launcher"; }

// The floors recorded by earlier installations, by component name.
Json recordedFloors(Client const& client) {
    try {
        if (auto const text = readStateFile(client.stateDirectory / floorsFile)) {
            auto document = parseDocument(*text);
            if (document.is_object()) return document;
        }
    } catch (std::exception const&) {
        // Unreadable: the installed manifests still hold a floor.
    }
    return Json::object();
}

void requireTrusted(Client const& client, Json const& manifest, Component component) {
    if (!client.trustedKeys) return;
    verifySignature(manifest, *client.trustedKeys);
    // A service that stopped renewing its signed releases is not current.
    if (auto const expires = memberStamp(manifest, "expires")) {
        auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        if (now >= 0 && static_cast<std::uint64_t>(now) >= *expires)
            fail("Publication expirée : le service de mises à jour ne renouvelle plus ses versions.");
    }
    // The floor outlives the installed files: deleting them lifts nothing.
    auto floor = publishedOf(client.installedComponent(component));
    if (auto const kept = memberStamp(recordedFloors(client), componentName(component)); kept && (!floor || *kept > *floor))
        floor = kept;
    if (!floor) return;
    // Equal is the installed release checked again; anything earlier is a
    // replay of a release the studio has since replaced.
    auto const stamp = publishedOf(manifest);
    if (!stamp || *stamp < *floor) fail("Version plus ancienne refusée.");
}

void recordFloor(Client const& client, Json const& manifest, Component component) {
    if (!client.trustedKeys) return;  // without keys, a stamp proves nothing
    auto const stamp = publishedOf(manifest);
    if (!stamp) return;
    auto floors = recordedFloors(client);
    floors[componentName(component)] = *stamp;
    ensureDirectory(client.stateDirectory / "launcher");
    atomicJson(client.stateDirectory / floorsFile, floors);
}

void keepTrustedKeys(Client& client, fs::path const& release) {
    auto const list = release / trustedKeysFile;
    if (!isRegular(list)) return;
    auto const keys = loadTrustedKeys(list);
    if (!keys) return;
    ensureDirectory(client.stateDirectory / "launcher");
    atomicJson(client.stateDirectory / stateTrustedKeysFile, read(list));
    client.trustedKeys = keys;
}

} // namespace detail

std::optional<TrustedKeys> trustedKeysOf(Client const& client, fs::path const& own) {
    auto const recorded = client.stateDirectory / stateTrustedKeysFile;
    if (auto keys = loadTrustedKeys(recorded)) return keys;
    // A state whose launcher release came before the list was kept apart.
    if (auto const root = client.launcherRoot(); !root.empty())
        if (auto keys = loadTrustedKeys(root / trustedKeysFile)) return keys;
    return loadTrustedKeys(own);
}

} // namespace kes::updates
