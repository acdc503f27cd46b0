#include "releases.h"

#include "descriptor.h"
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace kes::service {
namespace {

constexpr char manifestCaching[] = "no-cache";
constexpr char objectCaching[] = "public, max-age=31536000, immutable";

// The part of a file to send.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool partial = false;      // 206 with Content-Range
    bool satisfiable = true;   // false: 416
};

std::uint64_t number(std::string const& digits) {
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    return error == std::errc() ? value : std::numeric_limits<std::uint64_t>::max();
}

// One range is honoured; a list of ranges, or a form httplib let through but
// that names no bytes, is ignored and the whole file is sent.
Span choose(std::string const& range, std::uint64_t size) {
    Span const whole{0, size, false, true};
    // bytes=([0-9]*)-([0-9]*)
    constexpr std::string_view unit = "bytes=";
    if (!range.starts_with(unit)) return whole;
    auto const dash = range.find('-', unit.size());
    if (dash == std::string::npos) return whole;
    auto const firstDigits = range.substr(unit.size(), dash - unit.size());
    auto const lastDigits = range.substr(dash + 1);
    auto const digits = [](std::string const& text) {
        return text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(firstDigits) || !digits(lastDigits)) return whole;
    bool const hasFirst = !firstDigits.empty(), hasLast = !lastDigits.empty();
    if (!hasFirst && !hasLast) return whole;
    if (!hasFirst) {
        auto const suffix = number(lastDigits);
        if (suffix == 0 || size == 0) return {0, 0, false, false};
        auto const length = std::min(suffix, size);
        return {size - length, length, true, true};
    }
    auto const first = number(firstDigits);
    if (first >= size) return {0, 0, false, false};
    auto last = hasLast ? number(lastDigits) : size - 1;
    if (last < first) return whole;
    last = std::min(last, size - 1);
    return {first, last - first + 1, true, true};
}

void serve(httplib::Request const& request, httplib::Response& response, fs::path const& file,
           char const* caching, char const* type) {
    // Only a regular file is served. O_NONBLOCK keeps the open itself from
    // waiting, as it would on a FIFO without a writer or on some devices; it
    // changes nothing for reading a regular file. Shared by the copies httplib
    // makes of the content provider, so it is closed with the last one.
    auto const handle = std::make_shared<Descriptor const>(
        ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (handle->get() < 0 || ::fstat(handle->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        response.status = 404;
        return;
    }

    auto const size = static_cast<std::uint64_t>(status.st_size);
    response.set_header("Cache-Control", caching);
    response.set_header("Accept-Ranges", "bytes");
    // From the header itself: the connection clears httplib's own reading of
    // it before routing, so the part chosen here is not cut a second time.
    auto const span = choose(request.get_header_value("Range"), size);
    if (!span.satisfiable) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    response.status = span.partial ? 206 : 200;
    if (span.partial) {
        response.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                 std::to_string(span.first + span.length - 1) + "/" +
                                                 std::to_string(size));
    }
    if (span.length == 0) {
        response.set_content(std::string(), type);
        return;
    }
    auto const start = span.first;
    response.set_content_provider(
        span.length, type, [handle, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[65536];
            ssize_t n;
            do {
                n = ::pread(handle->get(), buffer, std::min(length, sizeof buffer), static_cast<off_t>(start + offset));
            } while (n < 0 && errno == EINTR);
            // A file that shrank while being sent ends the connection short
            // rather than padding the body.
            if (n <= 0) return false;
            beforeSending(static_cast<std::size_t>(n));
            return sink.write(buffer, static_cast<std::size_t>(n));
        });
}

} // namespace

void registerReleaseRoutes(httplib::Server& server, ServiceConfig const& config) {
    std::string const base = basePath;
    auto const current = config.root / "current";
    server.Get(base + R"(/current/linux-x64\.json)", [file = current / "linux-x64.json"](auto const& q, auto& r) {
        serve(q, r, file, manifestCaching, "application/json");
    });
    server.Get(base + R"(/current/launcher-linux-x64\.json)",
               [file = current / "launcher-linux-x64.json"](auto const& q, auto& r) {
                   serve(q, r, file, manifestCaching, "application/json");
               });
    // The digest is the whole last component, so the name can never leave objects/.
    server.Get(base + "/objects/([0-9a-f]{64})", [objects = config.root / "objects"](auto const& q, auto& r) {
        serve(q, r, objects / q.matches[1].str(), objectCaching, "application/octet-stream");
    });
}

} // namespace kes::service
