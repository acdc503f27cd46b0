// Releases for tests: valid game and launcher manifests built from a few
// files, and a service root holding them (ROOT/current/..., ROOT/objects/DIGEST).
//
// Digests are computed here with OpenSSL directly, not with the client's
// sha256, so a fault in the client's hashing cannot hide itself.
#pragma once

#include "updater.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kes::test {

struct ReleaseFile {
    std::string path;
    std::string content;
    bool executable = false;
};

struct Release {
    updates::Component component = updates::Component::game;
    // Files the component requires are added with small default contents
    // unless listed here (in any letter case) or withRequired is false.
    std::vector<ReleaseFile> files;
    bool withRequired = true;
    // Written as "capabilities" when not empty.
    std::vector<std::string> capabilities;
    // Empty: derived from the component and the file list, so two releases
    // differ in revision exactly when their content differs.
    std::string revision;
    // Not 0: files of at least updates::chunkedFileSize list their chunks at
    // this average, cut by the update library's chunker.
    std::uint64_t chunkAverage = 0;
};

// The commit every built manifest carries.
inline constexpr char releaseCommit[] = "0123456789abcdef0123456789abcdef01234567";

// SHA-256 of a byte string, 64 lower-case hexadecimal digits.
std::string digestOf(std::string const& content);

// `size` bytes that no compression or chunking finds a pattern in, the same
// for the same seed.
std::string randomBytes(std::size_t size, std::uint64_t seed);

// The release's files, required defaults included, in manifest order.
std::vector<ReleaseFile> filesOf(Release const& release);

// A manifest that validateManifest accepts for release.component (given
// files that respect the path rules).
updates::Json manifestOf(Release const& release);

// Relative path of a component's manifest under a service root.
std::filesystem::path manifestPath(updates::Component component);

// Writes every object of the release to ROOT/objects/DIGEST and `manifest`
// (as given, so a test may alter it first) to ROOT/current/....
void publish(std::filesystem::path const& root, Release const& release, updates::Json const& manifest);
// Builds the manifest, publishes it and returns it.
updates::Json publish(std::filesystem::path const& root, Release const& release);

} // namespace kes::test
