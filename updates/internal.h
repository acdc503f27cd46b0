// Helpers shared by the source files of the update client; not installed.
#pragma once

#include "descriptor.h"
#include "updater.h"

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace kes::updates::detail {

// Throws the client's exception, carrying a message for the player.
[[noreturn]] void fail(std::string const& message);
// The same for a request to the service that failed (see TransferError).
[[noreturn]] void failTransfer(std::string const& message, std::string const& host, bool unreachable);

// The server of a URL as the player knows it: its host, with the port when
// the URL gives one ("127.0.0.1:8080"), without any user name.
std::string hostOf(std::string const& url);

// With the client's trusted keys: fails unless `manifest` is signed by one of
// them and is not older than the installed release of `component`. Reads the
// installed manifest; writes nothing.
void requireTrusted(Client const& client, Json const& manifest, Component component);
// Where the state keeps the floor of each component ("published" of the last
// installation checked with keys) and the key list of the last launcher
// release it installed that carried one.
inline constexpr char floorsFile[] = "launcher/published.json";
inline constexpr char stateTrustedKeysFile[] = "launcher/trusted-keys.json";
// Records `manifest`'s "published" as the floor of `component`, when keys
// checked it. Writes floorsFile.
void recordFloor(Client const& client, Json const& manifest, Component component);
// Notes in the trial record that launcher `revision` replaced `previous`, the
// release to fall back on should it never come up.
void noteReplacedLauncher(Client const& client, std::string const& revision, std::string const& previous);
// Keeps the key list a launcher release at `release` carries, if any, as the
// state's, and makes it the client's.
void keepTrustedKeys(Client& client, std::filesystem::path const& release);

// Parses a whole file with parseDocument ("Fichier absent : " when unreadable).
Json read(std::filesystem::path const& file);

// Creates the directory chain, refusing any symbolic link on the way. A
// directory the system will not create fails with "Création du dossier
// impossible : PATH (REASON)." rather than the library's English text.
void ensureDirectory(std::filesystem::path const& directory);
// The same refusal of links on the way, creating nothing.
void refuseLinkedPrefixes(std::filesystem::path const& directory);

// True when `candidate` is `root` or lies below it, compared by whole components.
bool within(std::filesystem::path const& candidate, std::filesystem::path const& root);

// Status of a path without following a final symbolic link.
bool isSymlink(std::filesystem::path const& path);
// Owns a file descriptor and closes it on every path out.
using Descriptor = kes::Descriptor;

// A regular file itself, not a link to one.
bool isRegular(std::filesystem::path const& path);
// Fails with "Fichier d’état invalide : " + path when something other than a
// regular file sits there (a directory, a FIFO, a device), before it is
// opened, written or renamed over.
void requireRegularOrAbsent(std::filesystem::path const& path);
// The same for a status already read (not following a final link).
void requireRegularOrAbsent(std::filesystem::path const& path, std::filesystem::file_type type);

// SHA-256 fed piece by piece, so bytes are digested while they pass through.
class Digest {
public:
    Digest();
    Digest(Digest const&) = delete;
    Digest& operator=(Digest const&) = delete;
    ~Digest();
    void restart();
    // Takes the state of `other`, so that bytes fed on trial can be taken back.
    void assign(Digest const& other);
    void add(void const* data, std::size_t length);
    std::string finish();  // lowercase hexadecimal

private:
    ::evp_md_ctx_st* context_;
};

// Fetches `url` into `target` (resumed from its length when `resume` is set),
// accepting at most `size` bytes; see reply_head.h for the response rules.
// Returns the SHA-256 of the whole target, computed as the bytes arrive.
std::string download(std::string const& url, std::filesystem::path const& target, std::uint64_t size,
                     ProgressCallback const& progress, std::atomic<bool> const& cancel, bool resume);

// Downloads in the order they were added, each as `download` does it. Taking
// one waits for it while the next ones go ahead: one at a time over HTTP/1.1,
// several streams of one connection over HTTP/2, so that many small objects do
// not cost a round trip each. Only the fetch being taken reports progress;
// failures are raised in order, when their fetch is taken. Fetches left over
// when the fetcher goes are abandoned, their part files kept for a resume.
class Fetcher {
public:
    explicit Fetcher(std::atomic<bool> const& cancel);
    Fetcher(Fetcher const&) = delete;
    Fetcher& operator=(Fetcher const&) = delete;
    ~Fetcher();
    // With `held`, a small object may be kept in memory instead of being
    // written to `target`: the caller then writes it where it belongs, on
    // another thread if it likes. Only for a target known to be absent.
    void add(std::string const& url, std::filesystem::path const& target, std::uint64_t size, bool resume,
             bool held = false);
    // Bytes `first` to `last` (inclusive) of an object of `size` bytes, written
    // at the same offset of `target`; the digest taken is of those bytes only.
    void addRange(std::string const& url, std::filesystem::path const& target, std::uint64_t size,
                  std::uint64_t first, std::uint64_t last);
    struct Fetched {
        std::string digest;
        std::optional<std::string> bytes;  // set when held in memory; target untouched
    };
    // The oldest fetch not yet taken, or its failure.
    Fetched take(ProgressCallback const& progress);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kes::updates::detail

namespace kes::updates::detail {

// Writes all of `data`, retrying short writes; false on an error (errno set).
bool writeAll(int fd, char const* data, std::size_t length);
// Reads up to `length` bytes at `offset`, fewer only at the end of the file;
// nothing when reading fails.
std::optional<std::size_t> readAt(int fd, char* data, std::size_t length, off_t offset);

// The SHA-256 of a file, as sha256 gives it, handing each block it reads to
// `alongside` with its offset (the last block may be empty): a caller that
// also needs the bytes reads them only once.
using BlockReader = std::function<void(char const* data, std::size_t length, off_t offset)>;
std::string sha256Alongside(std::filesystem::path const& file, BlockReader const& alongside);

// Writes an object's bytes held in memory to its part file, failing with
// the messages of a download writing there.
void writePart(std::filesystem::path const& part, std::string_view bytes);
// Creates or truncates `to` with `bytes` and `mode`; fails as copyFile does.
void writeFile(std::filesystem::path const& to, std::string_view bytes, mode_t mode);

// Copies a regular file's bytes to `to` (created or truncated) inside the
// kernel: a reflink where the filesystem shares extents, else copy_file_range.
// Fails with the filesystem's own error text.
void copyFile(std::filesystem::path const& from, std::filesystem::path const& to, bool overwrite);
// The same through a buffer, digesting the bytes on their way: the source is
// read once for both.
struct Copied {
    std::string digest;
    std::uint64_t size = 0;
};
Copied copyDigested(std::filesystem::path const& from, std::filesystem::path const& to, bool overwrite);

// Starts writing a file's dirty pages to disk without waiting: the flush
// before a switch then finds most of an install's bytes already written.
void startWriteback(int fd, std::uint64_t size);
// Flushes the filesystems holding `directories` (each filesystem once): every
// file written there and the directories naming them are on disk on return.
// One syncfs per filesystem costs less than a flush per file of a release.
void syncFilesystems(std::vector<std::filesystem::path> const& directories);
// Flushes the filesystems of `directories` on a helper thread each time some
// MiB more have been written, until destroyed. A disk behind a volatile cache
// (a virtual machine's, a drive's) otherwise takes every byte of an install
// at the flush before the switch; flushed as they come, they are written while
// the transfer runs. Errors are left to that final flush.
class Flusher {
public:
    explicit Flusher(std::vector<std::filesystem::path> const& directories);
    Flusher(Flusher const&) = delete;
    Flusher& operator=(Flusher const&) = delete;
    ~Flusher();
    // `total`: the bytes received so far, each soon written.
    void wrote(std::uint64_t total);

private:
    void run();

    std::vector<Descriptor> filesystems_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t total_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
// Flushes a directory's entries, so that a rename in it survives a power cut.
void syncDirectory(std::filesystem::path const& directory);

// "812 octets", "3,5 Mo", "1,2 Go".
std::string sizeText(std::uint64_t bytes);
// Room left to the player on the filesystem of `directory`; nothing when the
// system cannot tell.
std::optional<std::uint64_t> availableSpace(std::filesystem::path const& directory);
// Fails with "Espace disque insuffisant dans FOLDER : NEEDED nécessaires,
// FREE disponibles." when the filesystem of `directory` has less room than
// `needed`.
void requireSpace(std::filesystem::path const& directory, std::uint64_t needed);
// The same message, for a write that already failed for lack of room.
[[noreturn]] void failNoSpace(std::filesystem::path const& directory, std::uint64_t needed);

// Release revisions of an installation kept after a switch: the new one and the
// one it replaced (a running game or a rollback may still use it). Deletes the
// other release directories of `root`, then the objects of `store` that no
// release on the machine nor the pending download names. Never fails: this is
// only reclaimed space, and an unreadable manifest keeps every object.
void prune(Client const& client, std::filesystem::path const& root, std::filesystem::path const& store,
           std::set<std::string> const& keep);

// Digests named by the releases below `releases` (each REVISION/manifest.json).
void releaseObjects(std::filesystem::path const& releases, std::set<std::string>& digests);

// The game's root for installing. A custom root that no longer exists is on
// an unplugged disk (or one mounted elsewhere): refuse rather than recreate it
// on the disk holding its mount point. A root that exists is used even when
// emptied, so that the player can install there again.
std::filesystem::path presentRoot(Client const& client);
// True when a custom root recorded in installation.json no longer exists.
bool rootVanished(Client const& client, std::filesystem::path const& root);

} // namespace kes::updates::detail
