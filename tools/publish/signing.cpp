/*
 * Generates Ed25519 release keys, signs manifests with them and builds the text that lists trusted
 * public keys. The three public functions meet in the key id, which is derived from the raw
 * 32-byte public key: makeKey stores it, signManifest puts it beside the signature, and
 * trustedKeysText recomputes it to check each public key file. Nothing is shared between calls
 * except the files on disk. Failures are thrown as runtime_error, and OpenSSL objects sit in
 * unique_ptr so that those throws release them.
 */
#include "signing.h"

#include "descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes::publish {
namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The length goes in as the buffer's capacity and comes back as the key's size, so a key that is
// not exactly 32 bytes is refused.
std::string rawPublicKey(EVP_PKEY* key) {
    std::string bytes(32, '\0');
    std::size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(bytes.data()), &length) != 1 ||
        length != bytes.size())
        fail("Clé publique indisponible.");
    return bytes;
}

// O_EXCL: an existing key is never replaced, even by a second run racing this one.
void createFile(fs::path const& file, std::string const& content, mode_t mode) {
    Descriptor const descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (descriptor.get() < 0) {
        if (errno == EEXIST) fail("Clé déjà présente : " + file.string());
        fail("Écriture impossible : " + file.string());
    }
    // The mode given to open is narrowed by the umask; fchmod sets it exactly, before any content
    // is written.
    bool written = ::fchmod(descriptor.get(), mode) == 0;
    // A write may take only part of the data: if 50 of 120 bytes go through, the next call starts
    // at offset 50 and asks for 70. An interrupted call is repeated, while zero or another error
    // ends the loop as a failure.
    for (std::size_t done = 0; written && done < content.size();) {
        auto const n = ::write(descriptor.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (!written || ::fsync(descriptor.get()) != 0) fail("Écriture impossible : " + file.string());
}

std::string readAll(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("Clé illisible : " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Key readPrivateKey(fs::path const& file) {
    auto const text = readAll(file);
    // The BIO reads straight from text without copying it, so text has to outlive bio.
    Bio const bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || !EVP_PKEY_is_a(key.get(), "ED25519")) fail("Clé illisible : " + file.string());
    return key;
}

} // namespace

Json makeKey(fs::path const& folder) {
    auto const privateFile = folder / privateKeyFile;
    auto const publicFile = folder / publicKeyFile;
    std::error_code ec;
    // Both names are checked before either file is created, so an existing public key alone also
    // stops the run. symlink_status does not follow links: a dangling link counts as present, and
    // so does a path whose state cannot be read.
    for (auto const& file : {privateFile, publicFile})
        if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) fail("Clé déjà présente : " + file.string());
    fs::create_directories(folder);

    Key const key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Bio const bio(BIO_new(BIO_s_mem()));
    // PKCS#8, unencrypted: the key's protection is the machine it stays on.
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("Création de la clé impossible.");
    // Points into memory owned by bio, so it is valid only while bio lives and is not written to
    // again.
    char* data = nullptr;
    auto const length = BIO_get_mem_data(bio.get(), &data);
    auto const raw = rawPublicKey(key.get());
    auto const id = updates::releaseKeyId(raw);

    createFile(privateFile, std::string(data, static_cast<std::size_t>(length)), 0600);
    createFile(publicFile, Json{{"id", id}, {"ed25519", updates::base64(raw)}}.dump(2) + '\n', 0644);
    return {{"id", id}, {"private", privateFile.string()}, {"public", publicFile.string()}};
}

std::string signManifest(Json& manifest, fs::path const& keyFile) {
    auto const key = readPrivateKey(keyFile);
    // The signature cannot cover itself: it is removed before the canonical text is taken. A
    // manifest signed earlier can therefore be signed again, but it has lost its old signature if
    // a later step throws.
    manifest.erase("signature");
    auto const text = updates::canonicalJson(manifest);
    std::unique_ptr<EVP_MD_CTX, ContextFree> const context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 hashes internally, so no digest is named and the whole text goes through a single
    // EVP_DigestSign call. The result must fill all 64 bytes.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<unsigned char const*>(text.data()), text.size()) != 1 ||
        length != signature.size())
        fail("Signature impossible : " + keyFile.string());
    auto const raw = rawPublicKey(key.get());
    auto const id = updates::releaseKeyId(raw);
    manifest["signature"] = Json{{"key", id}, {"ed25519", updates::base64(signature)}};
    // Checked here with the launcher's own code before anything is published.
    updates::verifySignature(manifest, {{id, raw}});
    return id;
}

std::string trustedKeysText(std::vector<fs::path> const& publicKeyFiles) {
    std::map<std::string, std::string> keys;  // id -> base64, each key once, in id order
    for (auto const& file : publicKeyFiles) {
        try {
            auto const document = updates::parseDocument(readAll(file));
            auto const& id = document.at("id").get_ref<std::string const&>();
            auto const& encoded = document.at("ed25519").get_ref<std::string const&>();
            auto const raw = updates::fromBase64(encoded);
            // The id is recomputed from the decoded key, so a file whose id and key do not belong
            // together is refused. The empty message is never seen: the catch below replaces it
            // with one naming the file.
            if (!raw || raw->size() != 32 || updates::releaseKeyId(*raw) != id) fail("");
            // A key given twice keeps its first entry, and the limit below counts distinct keys.
            keys.emplace(id, encoded);
        } catch (std::exception const&) {
            fail("Clé illisible : " + file.string());
        }
    }
    // Launchers refuse a longer list as damaged.
    if (keys.size() > updates::maximumTrustedKeys)
        fail("Au plus " + std::to_string(updates::maximumTrustedKeys) + " clés de confiance par version du lanceur.");
    // Starts as an explicit array so that no key files give an empty list rather than null.
    Json list = Json::array();
    for (auto const& [id, encoded] : keys) list.push_back({{"id", id}, {"ed25519", encoded}});
    return Json{{"keys", list}}.dump(2) + '\n';
}

} // namespace kes::publish
