#include "publish.h"

#include "chunks.h"
#include "descriptor.h"
#include "signing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using kes::updates::Component;
using kes::updates::Json;

namespace kes::publish {
namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

struct Entry {
    std::string path;   // relative, "/"-separated
    fs::path file;      // where it is in the build folder
    std::uint64_t size = 0;
    std::string digest;
    bool executable = false;
    std::optional<std::string> content;  // made here rather than read from `file`
    std::optional<updates::ChunkList> chunks;
};

// The service's ceiling on a manifest, as the launcher enforces it, less room
// for what is added after the estimate (revision, stamp, signature).
constexpr std::uint64_t manifestCeiling = 8388608;
constexpr std::uint64_t manifestMargin = 65536;
// The most one chunk adds to the written manifest (indented by 2, at its depth).
constexpr std::uint64_t chunkBytes = 160;

// The smallest average, from the default up, at which the most chunks the
// large files could have still fit the manifest under the ceiling; 0 when
// none does (the files then list no chunks). It depends only on the sizes and
// paths, so publishing is deterministic.
std::uint64_t chunkAverage(std::vector<Entry> const& entries) {
    Json files = Json::array();
    for (auto const& entry : entries) {
        Json file{{"path", entry.path}, {"size", entry.size}, {"sha256", std::string(64, '0')}};
        if (entry.executable) file["executable"] = true;
        // The member's own frame, without its list.
        if (entry.size >= updates::chunkedFileSize)
            file["chunks"] = {{"average", updates::largestChunkAverage}, {"list", Json::array()}};
        files.push_back(std::move(file));
    }
    auto const base = Json{{"files", std::move(files)}}.dump(2).size() + manifestMargin;
    if (base >= manifestCeiling) return 0;
    for (auto average = updates::defaultChunkAverage; average <= updates::largestChunkAverage; average *= 2) {
        std::uint64_t most = 0;
        for (auto const& entry : entries)
            if (entry.size >= updates::chunkedFileSize) most += entry.size / updates::chunkMinimum(average) + 1;
        if (most * chunkBytes <= manifestCeiling - base) return average;
    }
    return 0;
}

std::vector<Entry> walk(fs::path const& source) {
    std::vector<Entry> entries;
    for (auto const& item : fs::recursive_directory_iterator(source)) {
        auto const status = item.symlink_status();
        auto const relative = item.path().lexically_relative(source).generic_string();
        if (fs::is_symlink(status)) fail("Lien symbolique refusé : " + relative);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) fail("Fichier spécial refusé : " + relative);
        auto const execute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        entries.push_back({relative, item.path(), 0, {}, (status.permissions() & execute) != fs::perms::none,
                           std::nullopt, std::nullopt});
    }
    for (auto& entry : entries) entry.size = fs::file_size(entry.file);
    auto const average = chunkAverage(entries);
    for (auto& entry : entries) {
        if (average != 0 && entry.size >= updates::chunkedFileSize) {
            // One reading for the digest and the chunks.
            auto cut = updates::cutFile(entry.file, average);
            entry.digest = std::move(cut.sha256);
            entry.size = cut.size;
            entry.chunks = updates::ChunkList{average, std::move(cut.chunks)};
        } else {
            entry.digest = updates::sha256(entry.file);
            entry.size = fs::file_size(entry.file);
        }
    }
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.path < b.path; });
    return entries;
}

// The launcher writes its copy of the manifest under these names at the top of
// every release; validation refuses them too, but without saying why.
void refuseReservedNames(std::vector<Entry> const& entries) {
    std::string const manifest = updates::releaseManifest;
    for (auto const& entry : entries) {
        std::string name = entry.path;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (name == manifest || name == manifest + ".tmp") fail("Nom réservé au lanceur : " + entry.path);
    }
}

// One field per line, the path last so that spaces in it stay unambiguous.
std::string revision(Publication const& publication, std::string const& component,
                     std::set<std::string> const& capabilities, std::vector<Entry> const& entries) {
    std::string text = "kestrane-release 1\ncommit " + publication.commit + "\ncomponent " + component + '\n';
    for (auto const& capability : capabilities) text += "capability " + capability + '\n';
    for (auto const& entry : entries) {
        text += "file " + std::string(entry.executable ? "1 " : "0 ") + entry.digest + ' ' + entry.path + '\n';
    }
    return updates::sha256Text(text);
}

void syncPath(fs::path const& path, int flags) {
    Descriptor const descriptor(::open(path.c_str(), flags | O_CLOEXEC));
    bool const synced = descriptor.get() >= 0 && ::fsync(descriptor.get()) == 0;
    if (!synced) fail("Écriture incomplète : " + path.string());
}

// Copies under a temporary name, checks what landed on disk and renames it
// into place, so the object name only ever holds the right bytes.
void store(Entry const& entry, fs::path const& object) {
    auto temporary = object;
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    try {
        if (entry.content) {
            fs::remove(temporary);
            std::ofstream out(temporary, std::ios::binary);
            out << *entry.content;
            if (!out.flush()) fail("Écriture incomplète : " + temporary.string());
        } else {
            fs::copy_file(entry.file, temporary, fs::copy_options::overwrite_existing);
        }
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
        syncPath(temporary, O_RDONLY);
        if (updates::sha256(temporary) != entry.digest) fail("Fichier modifié pendant la publication : " + entry.path);
        fs::rename(temporary, object);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// The key list a launcher release carries, as one more file of the release.
void addTrustedKeys(Publication const& publication, std::vector<Entry>& entries) {
    if (publication.trusted.empty()) return;
    if (publication.component != Component::launcher) fail("L’option --trust ne vaut que pour le lanceur.");
    std::string const name = updates::trustedKeysFile;
    for (auto const& entry : entries)
        if (entry.path == name) fail("Le dossier contient déjà " + name + " : retirez-le ou publiez sans --trust.");
    auto text = trustedKeysText(publication.trusted);
    Entry entry{name, {}, text.size(), updates::sha256Text(text), false, std::move(text), std::nullopt};
    entries.insert(std::upper_bound(entries.begin(), entries.end(), entry,
                                    [](Entry const& a, Entry const& b) { return a.path < b.path; }),
                   std::move(entry));
}

std::optional<std::uint64_t> stampOf(fs::path const& file, std::string const& member) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    try {
        std::ifstream in(file, std::ios::binary);
        auto const value = Json::parse(in).at(member);
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    } catch (Json::exception const&) {
    }
    return std::nullopt;
}

// The publication time, after every stamp the root has given: its record, and
// the current manifests in case a publication stopped between the two writes.
std::uint64_t nextStamp(fs::path const& root) {
    std::uint64_t last = 0;
    for (auto const& file : {root / "published.json", root / "current" / "linux-x64.json",
                             root / "current" / "launcher-linux-x64.json"}) {
        last = std::max(last, stampOf(file, "published").value_or(0));
    }
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)), last + 1);
}

bool intact(fs::path const& object, Entry const& entry) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(object, ec))) return false;
    return fs::file_size(object) == entry.size && updates::sha256(object) == entry.digest;
}

} // namespace

Json publishRelease(Publication const& publication) {
    if (!updates::isLowerHex(publication.commit, 40)) fail("Commit invalide : " + publication.commit);
    if (fs::is_symlink(fs::symlink_status(publication.source))) {
        fail("Lien symbolique refusé : " + publication.source.string());
    }
    if (!fs::is_directory(publication.source)) fail("Dossier introuvable : " + publication.source.string());

    bool const launcher = publication.component == Component::launcher;
    std::string const component = launcher ? "launcher" : "game";
    std::set<std::string> const capabilities(publication.capabilities.begin(), publication.capabilities.end());
    auto entries = walk(publication.source);
    refuseReservedNames(entries);
    addTrustedKeys(publication, entries);

    Json files = Json::array();
    for (auto const& entry : entries) {
        Json file{{"path", entry.path}, {"size", entry.size}, {"sha256", entry.digest}};
        if (entry.executable) file["executable"] = true;
        if (entry.chunks) file["chunks"] = updates::chunksMember(*entry.chunks);
        files.push_back(std::move(file));
    }
    Json manifest{{"format", 1},
                  {"platform", updates::platform},
                  {"revision", revision(publication, component, capabilities, entries)},
                  {"commit", publication.commit},
                  {"component", component},
                  {"files", std::move(files)}};
    if (!capabilities.empty()) manifest["capabilities"] = capabilities;
    auto const stamp = nextStamp(publication.root);
    manifest["published"] = stamp;
    if (publication.expiresDays) manifest["expires"] = stamp + *publication.expiresDays * 86400;
    if (!publication.signingKey.empty()) signManifest(manifest, publication.signingKey);
    // Refused before anything is written, so a bad folder leaves the root as it was.
    updates::validateManifest(manifest, publication.component);

    auto const objects = publication.root / "objects";
    auto const current = publication.root / "current";
    fs::create_directories(objects);
    fs::create_directories(current);
    std::map<std::string, Entry const*> distinct;
    for (auto const& entry : entries) distinct.emplace(entry.digest, &entry);
    for (auto const& [digest, entry] : distinct) {
        auto const object = objects / digest;
        if (!intact(object, *entry)) store(*entry, object);
        if (fs::file_size(object) != entry->size) fail("Fichier modifié pendant la publication : " + entry->path);
    }
    // The new names must be durable before a manifest can point at them.
    syncPath(objects, O_RDONLY | O_DIRECTORY);
    updates::atomicJson(publication.root / "published.json", Json{{"published", stamp}});
    auto const name = std::string(launcher ? "launcher-" : "") + updates::platform + ".json";
    updates::atomicJson(current / name, manifest);
    return manifest;
}

} // namespace kes::publish
