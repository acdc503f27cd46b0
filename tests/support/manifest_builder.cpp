/*
 * Turns a short description of a release into a JSON manifest and writes it, with the content it
 * refers to, under a service root. filesOf settles the final file list for both manifestOf and
 * publish, so entries and stored objects agree. A content digest serves as the manifest's checksum
 * and as the object's file name.
 */
#include "manifest_builder.h"

#include "chunks.h"
#include "process.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

namespace fs = std::filesystem;
using kes::updates::Component;
using kes::updates::Json;

namespace kes::test {
namespace {

// Folds ASCII letters only, whatever the locale; bytes of UTF-8 sequences pass unchanged.
std::string folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// filesOf compares these paths as written with folded names, so a path with a capital here would
// never match a listed file.
std::vector<ReleaseFile> requiredFiles(Component component) {
    std::string const program = "#!/bin/sh\nexit 0\n";
    if (component == Component::launcher)
        return {{updates::launcherExecutable, program, true},
                {"sans.ttf", "sans\n", false},
                {"serif.ttf", "serif\n", false},
                {"launcher.png", "png\n", false}};
    return {{updates::executable, program, true},
            {"data/combat.json", "{\"combat\":true}\n", false},
            {"data/gameplay.json", "{\"gameplay\":true}\n", false}};
}

} // namespace

std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        // Each step uses one 8-byte value and the last copy is cut short: for size 10, 8 bytes and
        // then 2.
        auto const value = generator();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

std::string digestOf(std::string const& content) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(content.data()), content.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char const byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

std::vector<ReleaseFile> filesOf(Release const& release) {
    auto files = release.files;
    if (!release.withRequired) return files;
    for (auto const& required : requiredFiles(release.component)) {
        bool const listed = std::any_of(release.files.begin(), release.files.end(), [&](ReleaseFile const& file) {
            return folded(file.path) == required.path;
        });
        // Defaults go after the caller's files. A listed "Data/Combat.json" suppresses the default
        // "data/combat.json", so no two entries differ only in case.
        if (!listed) files.push_back(required);
    }
    return files;
}

Json manifestOf(Release const& release) {
    Json files = Json::array();
    for (auto const& file : filesOf(release)) {
        Json entry = {{"path", file.path},
                      {"size", static_cast<std::uint64_t>(file.content.size())},
                      {"sha256", digestOf(file.content)}};
        if (file.executable) entry["executable"] = true;
        // Both conditions must hold; a smaller file gets no "chunks" member even when an average
        // is set.
        if (release.chunkAverage != 0 && file.content.size() >= updates::chunkedFileSize)
            entry["chunks"] = updates::chunksMember(
                {release.chunkAverage, updates::cutBytes(file.content, release.chunkAverage)});
        files.push_back(std::move(entry));
    }
    Json manifest = {{"format", 1},
                     {"platform", updates::platform},
                     {"commit", releaseCommit},
                     {"component", release.component == Component::launcher ? "launcher" : "game"},
                     {"files", std::move(files)}};
    if (!release.capabilities.empty()) manifest["capabilities"] = release.capabilities;
    // Must stay the last member set: the derived revision is the digest of everything above,
    // capabilities and chunks included. A manifest altered afterwards keeps its old revision.
    manifest["revision"] = release.revision.empty() ? digestOf(manifest.dump()) : release.revision;
    return manifest;
}

fs::path manifestPath(Component component) {
    return fs::path("current") /
           ((component == Component::launcher ? "launcher-" : "") + std::string(updates::platform) + ".json");
}

void publish(fs::path const& root, Release const& release, Json const& manifest) {
    // Objects come from the release, not from the manifest, so an altered manifest may name
    // digests that are not written here. Files with equal content share one object, which is
    // simply written again. The manifest follows once the objects are in place.
    for (auto const& file : filesOf(release)) writeFile(root / "objects" / digestOf(file.content), file.content);
    writeFile(root / manifestPath(release.component), manifest.dump(2) + "\n");
}

Json publish(fs::path const& root, Release const& release) {
    auto manifest = manifestOf(release);
    publish(root, release, manifest);
    return manifest;
}

} // namespace kes::test
