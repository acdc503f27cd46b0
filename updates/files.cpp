#include "internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kes::updates::detail {
namespace {

[[noreturn]] void systemError(fs::path const& path) {
    throw fs::filesystem_error("copie", path, std::error_code(errno, std::generic_category()));
}

// Plain read/write for the rare filesystems that refuse both kernel paths.
void copyLoop(int in, int out, fs::path const& to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t const n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemError(to);
        if (n == 0) return;
        for (ssize_t off = 0; off < n;) {
            ssize_t const w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) systemError(to);
            off += w;
        }
    }
}

} // namespace

void copyFile(fs::path const& from, fs::path const& to, bool overwrite) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) systemError(from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) systemError(from);
    int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
    Descriptor out(::open(to.c_str(), flags, 0644));
    if (out.get() < 0) systemError(to);
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
        auto remaining = static_cast<std::uint64_t>(info.st_size);
        bool fallback = false;
        while (remaining > 0) {
            ssize_t const n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, remaining, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
                remaining == static_cast<std::uint64_t>(info.st_size)) {
                fallback = true;
                break;
            }
            if (n < 0) systemError(to);
            if (n == 0) break;  // the source shrank under us; the digest check catches it
            remaining -= static_cast<std::uint64_t>(n);
        }
        if (fallback) copyLoop(in.get(), out.get(), to);
    }
    if (::close(out.release()) != 0) systemError(to);
}

Copied copyDigested(fs::path const& from, fs::path const& to, bool overwrite) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) systemError(from);
    int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
    Descriptor out(::open(to.c_str(), flags, 0644));
    if (out.get() < 0) systemError(to);
    Digest digest;
    std::uint64_t size = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t const n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) systemError(from);
        if (n == 0) break;
        digest.add(buffer.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
        for (ssize_t off = 0; off < n;) {
            ssize_t const w = ::write(out.get(), buffer.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) systemError(to);
            off += w;
        }
    }
    if (::close(out.release()) != 0) systemError(to);
    return {digest.finish(), size};
}

void syncFilesystems(std::vector<fs::path> const& directories) {
    std::set<dev_t> done;
    for (auto const& directory : directories) {
        Descriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (handle.get() < 0 || ::fstat(handle.get(), &info) != 0) fail("Écriture sur le disque impossible : " + directory.string());
        if (!done.insert(info.st_dev).second) continue;
        if (::syncfs(handle.get()) != 0) fail("Écriture sur le disque impossible : " + directory.string());
    }
}

void syncDirectory(fs::path const& directory) {
    Descriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0 || ::fsync(handle.get()) != 0) fail("Écriture sur le disque impossible : " + directory.string());
}

std::string sizeText(std::uint64_t bytes) {
    static constexpr char const* units[] = {"Ko", "Mo", "Go", "To"};
    if (bytes < 1024) return std::to_string(bytes) + " octets";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    for (; value >= 1024 && unit + 1 < std::size(units); ++unit) value /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string result = text;
    if (result.ends_with(".0")) result.resize(result.size() - 2);
    if (auto const point = result.find('.'); point != std::string::npos) result[point] = ',';
    return result + " " + units[unit];
}

void requireSpace(fs::path const& directory, std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return;  // unknown: let the writes tell
    auto const available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (needed > available)
        fail("Espace disque insuffisant : " + sizeText(needed) + " nécessaires, " + sizeText(available) +
             " disponibles.");
}

} // namespace kes::updates::detail
