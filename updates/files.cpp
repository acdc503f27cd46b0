#include "failure.h"
#include "file_io.h"
#include "install_steps.h"
#include "room.h"
#include "state_files.h"
#include "transfer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kes::updates::detail {
namespace {

// Reads errno, so it must follow the failed call directly, with nothing between them that could
// change it.
[[noreturn]] void systemError(fs::path const& path) {
    throw fs::filesystem_error("copie", path, std::error_code(errno, std::generic_category()));
}

struct Pair {
    Descriptor in;
    Descriptor out;
};

// The source for reading and the target created (or truncated) for writing.
Pair openPair(fs::path const& from, fs::path const& to, bool overwrite) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) systemError(from);
    // A symbolic link at the target's last component is refused either way. Without overwrite,
    // O_EXCL also makes an existing file an error instead of emptying it.
    int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
    Descriptor out(::open(to.c_str(), flags, 0644));
    if (out.get() < 0) systemError(to);
    return {std::move(in), std::move(out)};
}

// Copies through a buffer to the end of the source, digesting on the way when
// asked; returns the number of bytes copied.
std::uint64_t copyLoop(Pair const& files, fs::path const& from, fs::path const& to, Digest* digest) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t size = 0;
    for (;;) {
        ssize_t const n = ::read(files.in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemError(from);
        if (n == 0) return size;
        if (digest) digest->add(buffer.data(), static_cast<std::size_t>(n));
        if (!writeAll(files.out.get(), buffer.data(), static_cast<std::size_t>(n))) systemError(to);
        size += static_cast<std::uint64_t>(n);
    }
}

} // namespace

bool writeAll(int fd, char const* data, std::size_t length) {
    while (length > 0) {
        ssize_t const n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as failure, or the loop could spin forever. A short
        // one carries on: if 6 of 10 bytes go out, the next call offers the last 4.
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Fewer bytes than asked mean the end of the file, and nullopt an error. pread leaves the
// descriptor's own offset alone.
std::optional<std::size_t> readAt(int fd, char* data, std::size_t length, off_t offset) {
    std::size_t got = 0;
    while (got < length) {
        ssize_t const n = ::pread(fd, data + got, length - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The last filesystem found to share no extents: the files of one install
// are not asked again, one refused call each.
std::atomic<dev_t> noReflink{0};

namespace {

// A reflink of `in` into `out`, when the filesystem shares extents.
bool cloned(int in, int out, dev_t device) {
    if (device == noReflink.load()) return false;
    if (::ioctl(out, FICLONE, in) == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) noReflink = device;
    return false;
}

} // namespace

void copyFile(fs::path const& from, fs::path const& to, bool overwrite) {
    auto files = openPair(from, to, overwrite);
    struct stat info {};
    if (::fstat(files.in.get(), &info) != 0) systemError(from);
    if (!cloned(files.in.get(), files.out.get(), info.st_dev)) {
        auto remaining = static_cast<std::uint64_t>(info.st_size);
        bool fallback = false;
        while (remaining > 0) {
            ssize_t const n = ::copy_file_range(files.in.get(), nullptr, files.out.get(), nullptr, remaining, 0);
            if (n < 0 && errno == EINTR) continue;
            // Only before the first byte: the rare filesystems that refuse both kernel paths.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
                remaining == static_cast<std::uint64_t>(info.st_size)) {
                fallback = true;
                break;
            }
            if (n < 0) systemError(to);
            if (n == 0) break;  // the source shrank under us; the digest check catches it
            remaining -= static_cast<std::uint64_t>(n);
        }
        if (fallback) copyLoop(files, from, to, nullptr);
    }
    startWriteback(files.out.get(), static_cast<std::uint64_t>(info.st_size));
    if (::close(files.out.release()) != 0) systemError(to);
}


void layFile(fs::path const& object, fs::path const& target, mode_t mode) {
    struct stat source {};
    if (::stat(object.c_str(), &source) != 0) systemError(object);
    struct stat present {};
    bool const replacing = ::lstat(target.c_str(), &present) == 0;
    if (replacing && present.st_ino == source.st_ino && present.st_dev == source.st_dev) {
        if ((source.st_mode & 07777) != mode && ::chmod(object.c_str(), mode) != 0) systemError(object);
        return;
    }
    // The object takes the file's mode unless another release file uses it
    // with its own; a hard link can only share both.
    bool shareable = (source.st_mode & 07777) == mode;
    if (!shareable && source.st_nlink == 1) shareable = ::chmod(object.c_str(), mode) == 0;

    // No manifest path ends with a dot, so this name is never a release file.
    auto const temporary = target.parent_path() / (target.filename().string() + ".kestrane.");
    auto const into = replacing ? temporary : target;
    if (replacing && ::unlink(temporary.c_str()) != 0 && errno != ENOENT) systemError(temporary);

    // A hard link first: the same room as a reflink, cheaper to make, and a
    // repair then reads one file for both names. A reflink where the link is
    // refused (another mode, the link-count limit), a copy last (another
    // filesystem, no links there).
    bool laid = shareable && ::link(object.c_str(), into.c_str()) == 0;
    if (!laid && source.st_dev != noReflink.load()) {  // spares creating a file where none will clone
        Descriptor in(::open(object.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) systemError(object);
        Descriptor out(::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (out.get() < 0) systemError(into);
        laid = cloned(in.get(), out.get(), source.st_dev);
        if (laid && (::fchmod(out.get(), mode) != 0 || ::close(out.release()) != 0)) systemError(into);
        if (!laid && ::unlink(into.c_str()) != 0) systemError(into);
    }
    if (!laid) {
        copyFile(object, into, false);
        if (::chmod(into.c_str(), mode) != 0) systemError(into);
    }
    if (replacing && ::rename(temporary.c_str(), target.c_str()) != 0) systemError(target);
}

void writePart(fs::path const& part, std::string_view bytes) {
    Descriptor file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0) fail("Écriture impossible : " + part.string());
    if (!writeAll(file.get(), bytes.data(), bytes.size()) || ::close(file.release()) != 0)
        fail("Écriture incomplète (espace disque ?).");
}

void writeFile(fs::path const& to, std::string_view bytes, mode_t mode) {
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    // open applies the mode only to a new file and filters it through the umask: 0755 under umask
    // 077 would give 0700. fchmod sets it exactly in both cases.
    if (out.get() < 0 || !writeAll(out.get(), bytes.data(), bytes.size()) || ::fchmod(out.get(), mode) != 0)
        systemError(to);
    startWriteback(out.get(), bytes.size());
    if (::close(out.release()) != 0) systemError(to);
}

// The bytes pass through the buffer because the digest has to see them; the size is what was read,
// not what a status call said.
Copied copyDigested(fs::path const& from, fs::path const& to, bool overwrite) {
    auto files = openPair(from, to, overwrite);
    Digest digest;
    auto const size = copyLoop(files, from, to, &digest);
    startWriteback(files.out.get(), size);
    if (::close(files.out.release()) != 0) systemError(to);
    return {digest.finish(), size};
}

// Starts the writing without waiting for it and ignores the result, so it promises nothing about
// what is on disk.
void startWriteback(int fd, std::uint64_t size) {
    // Small files are left to the final flush: the call would cost more than
    // the head start it gives.
    if (size >= (1 << 20)) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

// One open directory per filesystem holding `directories`, the first named on
// each. A directory that cannot be opened fails the call when `required`, and
// is passed over otherwise.
std::vector<std::pair<Descriptor, fs::path>> filesystemsOf(std::vector<fs::path> const& directories, bool required) {
    std::vector<std::pair<Descriptor, fs::path>> result;
    std::set<dev_t> seen;
    for (auto const& directory : directories) {
        Descriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (handle.get() < 0 || ::fstat(handle.get(), &info) != 0) {
            if (required) fail("Écriture sur le disque impossible : " + directory.string());
            continue;
        }
        // Only the first directory on a device is kept, so two folders on one filesystem cost a
        // single syncfs.
        if (seen.insert(info.st_dev).second) result.emplace_back(std::move(handle), directory);
    }
    return result;
}

} // namespace

void syncFilesystems(std::vector<fs::path> const& directories) {
    for (auto const& [handle, directory] : filesystemsOf(directories, true))
        if (::syncfs(handle.get()) != 0) fail("Écriture sur le disque impossible : " + directory.string());
}

Flusher::Flusher(std::vector<fs::path> const& directories) {
    for (auto& filesystem : filesystemsOf(directories, false)) filesystems_.push_back(std::move(filesystem.first));
    // Started last: run() reads filesystems_ without the lock, so the list must be complete by
    // then.
    thread_ = std::thread([this] { run(); });
}

Flusher::~Flusher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// total is the running sum so far, not the bytes added since the last call.
void Flusher::wrote(std::uint64_t total) {
    {
        std::lock_guard lock(mutex_);
        total_ = total;
    }
    changed_.notify_all();
}

void Flusher::run() {
    // Often enough to keep the disk busy, seldom enough that the flushes
    // themselves (a journal commit each) stay a small part of its work.
    constexpr std::uint64_t step = 32 << 20;
    std::uint64_t flushed = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // With nothing flushed yet, a total of 40 MiB passes the 32 MiB step; the next flush then
        // waits for 72 MiB.
        changed_.wait(lock, [&] { return stopping_ || total_ >= flushed + step; });
        if (stopping_) return;
        // Noted before the lock is released, so bytes reported during the flush count towards the
        // next one.
        flushed = total_;
        lock.unlock();
        // Run without the lock so that wrote() isn't held up. Errors are ignored, as this is only
        // a head start.
        for (auto const& filesystem : filesystems_) ::syncfs(filesystem.get());
        lock.lock();
    }
}

// Syncing a directory makes its entries durable, such as a file just created or renamed in it.
void syncDirectory(fs::path const& directory) {
    Descriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0 || ::fsync(handle.get()) != 0) fail("Écriture sur le disque impossible : " + directory.string());
}

std::string sizeText(std::uint64_t bytes) {
    static constexpr char const* units[] = {"Ko", "Mo", "Go", "To"};
    if (bytes < 1024) return std::to_string(bytes) + " octets";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Stops at the last unit however large the value. 1536 bytes become 1.5, shown as "1,5 Ko";
    // 1048576 become "1 Mo".
    for (; value >= 1024 && unit + 1 < std::size(units); ++unit) value /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string result = text;
    if (result.ends_with(".0")) result.resize(result.size() - 2);
    if (auto const point = result.find('.'); point != std::string::npos) result[point] = ',';
    return result + " " + units[unit];
}

std::optional<std::uint64_t> availableSpace(fs::path const& directory) {
    // A folder not made yet takes the room of the one that will hold it.
    auto folder = directory;
    struct statvfs info {};
    while (::statvfs(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || !folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void failNoSpace(fs::path const& directory, std::uint64_t needed) {
    fail("Espace disque insuffisant dans " + directory.string() + " : " + sizeText(needed) + " nécessaires, " +
         sizeText(availableSpace(directory).value_or(0)) + " disponibles.");
}

void requireSpace(fs::path const& directory, std::uint64_t needed) {
    auto const available = availableSpace(directory);
    // Unknown: let the writes tell.
    if (available && needed > *available) failNoSpace(directory, needed);
}

} // namespace kes::updates::detail
