// HTTP transfers (resumable downloads, JSON posts) and SHA-256 digests.
#include "internal.h"
#include "reply_head.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <memory>
#include <regex>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

constexpr std::size_t postCeiling = 65536;
constexpr std::size_t digestBlock = 1 << 20;
// Large enough that a fast link hands over a few hundred pieces per GiB
// rather than tens of thousands.
constexpr long receiveBuffer = 512 * 1024;

// curl_global_init is thread-safe in the libcurl we build against
// (CURL_VERSION_THREADSAFE); the static only makes sure it runs once.
bool transferReady() {
    static bool const ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    return ready;
}

// One handle per thread, reset between requests: a reset keeps the handle's
// open connections and TLS sessions, so the objects of an install after its
// check all travel over one connection instead of a handshake each.
CURL* reusedHandle() {
    thread_local CurlHandle handle(curl_easy_init());
    if (handle) curl_easy_reset(handle.get());
    return handle.get();
}

std::string hexadecimal(unsigned char const* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Feeds an open file's bytes from its start to `digest`, at most `limit` of
// them; returns how many it read, or nothing when reading fails.
std::optional<std::uint64_t> digestFrom(int fd, Digest& digest,
                                        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    std::vector<char> buffer(digestBlock);
    std::uint64_t at = 0;
    while (at < limit) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - at));
        ssize_t const n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        digest.add(buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return at;
}

// State of one download, shared by its three callbacks.
struct Sink {
    Sink(fs::path path, std::uint64_t size, ProgressCallback const& report, std::atomic<bool> const& stop)
        : target(std::move(path)), head{.offset = 0, .expected = size, .status = 0, .contentRange = {}},
          progress(report), cancel(stop) {}
    Descriptor file;
    bool writeFailed = false;
    fs::path target;
    std::uint64_t written = 0;
    ReplyHead head;
    ProgressCallback progress;
    std::atomic<bool> const& cancel;
    std::string error;
    // Of every byte the target holds, so the finished part is never read back.
    Digest digest;
};

// The response rules are in reply_head.h; this opens the target as the final
// head asks. Returns false to stop the transfer (the message is then in sink.error).
bool headLine(Sink& sink, std::string_view line) {
    auto const step = readHeadLine(sink.head, line);
    if (step.kind == HeadStep::reading) return true;
    if (step.kind == HeadStep::refused) {
        sink.error = step.error;
        return false;
    }
    bool const rewrite = step.kind == HeadStep::rewrite;
    sink.written = sink.head.offset;
    sink.file = Descriptor();
    sink.digest.restart();
    // Appending reads the kept prefix back once, to digest it.
    int const flags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | (rewrite ? O_WRONLY | O_TRUNC : O_RDWR | O_APPEND);
    Descriptor file(::open(sink.target.c_str(), flags, 0644));
    if (file.get() < 0) {
        sink.error = "Écriture impossible : " + sink.target.string();
        return false;
    }
    if (!rewrite && digestFrom(file.get(), sink.digest, sink.head.offset) != sink.head.offset) {
        sink.error = "Lecture impossible : " + sink.target.string();
        return false;
    }
    sink.file = std::move(file);
    return true;
}

std::size_t onHead(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    std::size_t const length = size * count;
    try {
        if (headLine(sink, std::string_view(data, length))) return length;
    } catch (std::exception const& e) {
        sink.error = e.what();
    }
    // Any count other than the line's length makes libcurl abandon the transfer.
    return length == 0 ? 1 : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    std::size_t const length = size * count;
    if (sink.cancel.load() || sink.file.get() < 0) return 0;
    // Refused whole, so a body crossing the ceiling leaves none of its last chunk.
    auto const expected = sink.head.expected;
    if (sink.written > expected || length > expected - sink.written) return 0;
    try {
        if (!writeAll(sink.file.get(), data, length)) {
            sink.writeFailed = true;
            return 0;
        }
        sink.digest.add(data, length);
        sink.written += length;
        if (sink.progress) sink.progress(Progress{"Téléchargement", sink.written, expected});
    } catch (...) {
        return 0;
    }
    return length;
}

// Called periodically even while nothing arrives, so a stalled transfer
// still notices the cancellation.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Sink*>(user)->cancel.load() ? 1 : 0;
}

std::size_t onReply(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<std::string*>(user);
    std::size_t const length = size * count;
    if (length > postCeiling - reply.size()) return 0;
    reply.append(data, length);
    return length;
}

// Options are checked so that a transfer never runs with a rule silently dropped.
template <typename Value>
bool set(CURL* handle, CURLoption option, Value value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

} // namespace

namespace detail {

Digest::Digest() : context_(EVP_MD_CTX_new()) { restart(); }
Digest::~Digest() { EVP_MD_CTX_free(context_); }

void Digest::restart() {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) fail("SHA-256 indisponible.");
}

void Digest::add(void const* data, std::size_t length) {
    if (EVP_DigestUpdate(context_, data, length) != 1) fail("Calcul SHA-256 impossible.");
}

std::string Digest::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != 32) fail("SHA-256 impossible.");
    return hexadecimal(digest, length);
}

std::string download(std::string const& url, fs::path const& target, std::uint64_t size,
                     ProgressCallback const& progress, std::atomic<bool> const& cancel, bool resume) {
    // Opening a FIFO left at the part file for writing would wait for a reader forever.
    requireRegularOrAbsent(target);
    Sink sink(target, size, progress, cancel);
    if (resume) {
        std::error_code ec;
        bool const regular = fs::is_regular_file(fs::status(target, ec));
        if (regular) {
            auto const length = fs::file_size(target, ec);
            if (!ec && length <= size) sink.head.offset = length;
        }
        if (regular && sink.head.offset == size) return sha256(target);
    }

    if (!transferReady()) fail("Initialisation HTTPS impossible.");
    HeaderList headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    CURL* const h = reusedHandle();
    if (!headers || !h) fail("Initialisation HTTPS impossible.");
    std::string const range = std::to_string(sink.head.offset) + "-";
    bool configured = set(h, CURLOPT_URL, url.c_str()) && set(h, CURLOPT_USERAGENT, "KestraneLauncher/1") &&
                      set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(h, CURLOPT_HTTPHEADER, headers.get()) &&
                      set(h, CURLOPT_PROTOCOLS_STR, "https,http") && set(h, CURLOPT_FOLLOWLOCATION, 0L) &&
                      set(h, CURLOPT_FAILONERROR, 1L) && set(h, CURLOPT_CONNECTTIMEOUT, 15L) &&
                      set(h, CURLOPT_LOW_SPEED_LIMIT, 1L) && set(h, CURLOPT_LOW_SPEED_TIME, 30L) &&
                      set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_BUFFERSIZE, receiveBuffer) &&
                      set(h, CURLOPT_HEADERFUNCTION, &onHead) && set(h, CURLOPT_HEADERDATA, &sink) &&
                      set(h, CURLOPT_NOPROGRESS, 0L) && set(h, CURLOPT_XFERINFOFUNCTION, &onTransferInfo) &&
                      set(h, CURLOPT_XFERINFODATA, &sink) && set(h, CURLOPT_WRITEFUNCTION, &onBody) &&
                      set(h, CURLOPT_WRITEDATA, &sink);
    if (configured && sink.head.offset != 0) configured = set(h, CURLOPT_RANGE, range.c_str());
    if (!configured) fail("Initialisation HTTPS impossible.");

    CURLcode const result = curl_easy_perform(h);
    if (result != CURLE_OK) {
        if (!sink.error.empty()) fail(sink.error);
        // A chunk refused because the disk write failed is a write failure,
        // not a network one.
        if (sink.writeFailed) fail("Écriture incomplète (espace disque ?).");
        fail(std::string("Téléchargement interrompu : ") + curl_easy_strerror(result));
    }
    // No acceptable head arrived when the target was never opened.
    if (sink.file.get() < 0 || ::close(sink.file.release()) != 0) fail("Écriture incomplète (espace disque ?).");
    if (cancel.load()) fail("Téléchargement annulé.");
    return sink.digest.finish();
}

} // namespace detail

Json Client::post(std::string const& route, Json const& body) const {
    static std::regex const routePattern("/telemetry/[a-z]+");
    if (!std::regex_match(route, routePattern)) fail("Route statistique invalide.");
    auto const text = body.dump(-1, ' ', true);
    auto const url = baseUrl + route;
    if (text.size() > postCeiling) fail("Message statistique trop volumineux.");

    if (!transferReady()) fail("HTTPS indisponible.");
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* const h = reusedHandle();
    if (!headers || !h) fail("HTTPS indisponible.");
    std::string reply;
    bool const configured =
        set(h, CURLOPT_URL, url.c_str()) && set(h, CURLOPT_POST, 1L) && set(h, CURLOPT_POSTFIELDS, text.data()) &&
        set(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size())) && set(h, CURLOPT_HTTPHEADER, headers.get()) &&
        set(h, CURLOPT_PROTOCOLS_STR, "https,http") && set(h, CURLOPT_FOLLOWLOCATION, 0L) &&
        set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_TIMEOUT, 10L) && set(h, CURLOPT_CONNECTTIMEOUT, 5L) &&
        set(h, CURLOPT_WRITEFUNCTION, &onReply) && set(h, CURLOPT_WRITEDATA, &reply);
    if (!configured) fail("HTTPS indisponible.");

    if (curl_easy_perform(h) != CURLE_OK) fail("Statistiques temporairement indisponibles.");
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) fail("Statistiques refusées (HTTP " + std::to_string(code) + ").");
    return parseDocument(reply);
}

std::string sha256(fs::path const& file) {
    Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("Lecture impossible : " + file.string());
    Digest digest;
    if (!digestFrom(in.get(), digest)) fail("Lecture incomplète : " + file.string());
    return digest.finish();
}

std::string sha256Text(std::string const& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        fail("SHA-256 impossible.");
    return hexadecimal(digest, length);
}

} // namespace kes::updates
