// HTTP transfers (resumable downloads, JSON posts) and SHA-256 digests.
#include "failure.h"
#include "file_io.h"
#include "lane.h"
#include "reply_head.h"
#include "state_files.h"
#include "transfer.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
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

// One handle per thread for posts, reset between them: a reset keeps the
// handle's open connection and TLS session for the next report.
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
                                        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                        BlockReader const& alongside = {}) {
    // Made once per thread: clearing a fresh buffer for each file cost more
    // than reading a small file.
    thread_local std::vector<char> buffer(digestBlock);
    std::uint64_t at = 0;
    while (at < limit) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - at));
        auto const n = readAt(fd, buffer.data(), want, static_cast<off_t>(at));
        if (!n) return std::nullopt;
        digest.add(buffer.data(), *n);
        if (alongside) alongside(buffer.data(), *n, static_cast<off_t>(at));
        at += *n;
        if (*n < want) break;
    }
    return at;
}

// State of one download, shared by its three callbacks.
struct Sink {
    Sink(fs::path path, std::uint64_t size, std::atomic<bool> const& stop)
        : target(std::move(path)), head{.offset = 0, .expected = size, .status = 0, .contentRange = {}},
          cancel(stop) {}
    Descriptor file;
    // Kept in memory instead of the target (a small object, target absent).
    bool held = false;
    std::string bytes;
    // The server sent some reply, be it only a status line.
    bool answered = false;
    // An acceptable final head arrived: the body has somewhere to go.
    bool accepted = false;
    // The final head arrived and was refused: `error` says why.
    bool refused = false;
    // A body chunk went past the ceiling.
    bool overflowed = false;
    // The target already holds the whole object: the reply's body is dropped.
    bool complete = false;
    // Set by the body writer's thread too.
    std::atomic<bool> writeFailed{false};
    // The server, for messages naming it.
    std::string host;
    fs::path target;
    std::uint64_t written = 0;
    // Body bytes received and not yet handed to the writer: one write per
    // MiB rather than one per chunk off the socket costs a copy-on-write
    // filesystem far less. Handed over whenever the transfer pauses too, so
    // that a kill during a stall loses nothing received.
    std::string pending;
    std::chrono::steady_clock::time_point lastWrite;
    // Digests and writes the body on a thread of its own, while the next
    // bytes arrive: the SHA-256 of each byte runs on the other core.
    Lane* writer = nullptr;
    ReplyHead head;
    // Set once the fetch is the one being waited for: only it reports.
    ProgressCallback progress;
    std::atomic<bool> const& cancel;
    std::string error;
    // Of every byte the target holds, so the finished part is never read back.
    // Fed by the writer once the body has begun; read after `drain`.
    Digest digest;

    // Started before the fetches ahead of it were taken.
    bool ahead = false;
    CurlHandle easy;
    HeaderList headers;
    std::string range;
    // The outcome once `ended`: the digest, or what to raise.
    bool ended = false;
    std::string result;
    std::exception_ptr failure;
};

constexpr std::size_t pendingLimit = 1 << 20;
constexpr auto pendingDelay = std::chrono::milliseconds(100);

// Blocks waiting for the writer at most: memory stays flat.
constexpr std::size_t writerDepth = 4;

// Hands the body bytes held in memory to the writer.
void handOver(Sink& sink) {
    if (sink.pending.empty()) return;
    sink.writer->post([&sink, block = std::move(sink.pending)] {
        sink.digest.add(block.data(), block.size());
        if (!sink.writeFailed && !writeAll(sink.file.get(), block.data(), block.size())) sink.writeFailed = true;
    });
    sink.pending = std::string();
    sink.pending.reserve(pendingLimit);
    sink.lastWrite = std::chrono::steady_clock::now();
}

// Every byte received is on its way to the target and written: true unless
// the disk refused some.
bool settleBody(Sink& sink) {
    if (sink.writer && sink.file.get() >= 0) {
        handOver(sink);
        // Only the transfer thread hands blocks over: once the writer is idle,
        // every block of this body is written.
        sink.writer->settle();
    }
    return !sink.writeFailed;
}

bool headLine(Sink& sink, std::string_view line) {
    auto const step = readHeadLine(sink.head, line);
    if (step.kind == HeadStep::reading) return true;
    if (step.kind == HeadStep::refused) {
        sink.error = step.error;
        sink.refused = true;
        return false;
    }
    bool const rewrite = step.kind == HeadStep::rewrite;
    sink.complete = step.kind == HeadStep::complete;
    sink.written = sink.head.offset;
    if (!settleBody(sink)) return false;
    sink.pending.clear();
    sink.file = Descriptor();
    sink.digest.restart();
    if (sink.held) {
        // Never asked from an offset: nothing of it lies on disk.
        sink.bytes.clear();
        sink.bytes.reserve(static_cast<std::size_t>(sink.head.expected));
        sink.accepted = sink.head.offset == 0;
        if (!sink.accepted) sink.error = "Téléchargement interrompu.";
        return sink.accepted;
    }
    if (sink.head.closed) {
        // A range of an assembled file lands where it belongs; its caller checks it.
        Descriptor file(::open(sink.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.get() < 0 || ::lseek(file.get(), static_cast<off_t>(sink.head.offset), SEEK_SET) < 0) {
            sink.error = "Écriture impossible : " + sink.target.string();
            return false;
        }
        sink.file = std::move(file);
        sink.accepted = true;
        return true;
    }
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
    sink.accepted = true;
    return true;
}

std::size_t onHead(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    std::size_t const length = size * count;
    sink.answered = true;
    try {
        if (headLine(sink, std::string_view(data, length))) return length;
    } catch (std::exception const& e) {
        sink.error = e.what();
    }
    // Any count other than the line's length makes libcurl abandon the transfer.
    return length == 0 ? 1 : 0;
}

// The download limit: a bucket of bytes refilled at the limit's rate and
// holding a quarter of a second's worth at most. Each body chunk takes its
// bytes as it arrives, and the transfer waits while the bucket is in debt:
// its socket then stays unread, which slows the server down. Waits are cut
// into tenths of a second, so that a new limit or a cancellation is seen soon.
class Budget {
public:
    void set(std::uint64_t rate) {
        std::lock_guard lock(mutex_);
        // Limited after a time without a limit, downloads start from an
        // empty bucket, not from a burst.
        if (rate_ == 0) {
            tokens_ = 0;
            last_ = std::chrono::steady_clock::now();
        }
        rate_ = rate;
    }
    std::uint64_t rate() const { return rate_; }
    std::uint64_t received() const { return received_; }

    // False when cancelled while waiting.
    bool take(std::size_t bytes, std::atomic<bool> const& cancel) {
        received_ += bytes;
        bool taken = false;
        for (;;) {
            // Without a limit nothing is locked or measured: every chunk of every transfer passes here.
            auto const rate = static_cast<double>(rate_.load());
            if (rate == 0) return true;
            std::chrono::duration<double> wait{};
            {
                std::lock_guard lock(mutex_);
                auto const now = std::chrono::steady_clock::now();
                tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - last_).count() * rate, rate / 4);
                last_ = now;
                if (!taken) tokens_ -= static_cast<double>(bytes);
                taken = true;
                if (tokens_ >= 0) return true;
                wait = std::chrono::duration<double>(std::min(-tokens_ / rate, 0.1));
            }
            if (cancel.load()) return false;
            std::this_thread::sleep_for(wait);
        }
    }

private:
    std::atomic<std::uint64_t> rate_{0};
    std::atomic<std::uint64_t> received_{0};
    std::mutex mutex_;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

Budget& budget() {
    static Budget shared;
    return shared;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    std::size_t const length = size * count;
    if (sink.cancel.load() || !sink.accepted) return 0;
    if (sink.complete) return length;
    if (!budget().take(length, sink.cancel)) return 0;
    // Refused whole, so a body crossing the ceiling leaves none of its last chunk.
    auto const expected = sink.head.closed ? sink.head.last + 1 : sink.head.expected;
    if (sink.written > expected || length > expected - sink.written) {
        sink.overflowed = true;
        return 0;
    }
    try {
        if (sink.held) {
            sink.bytes.append(data, length);
            sink.digest.add(data, length);
        } else {
            if (sink.writeFailed) return 0;
            sink.pending.append(data, length);
            if (sink.pending.size() >= pendingLimit) handOver(sink);
        }
        sink.written += length;
        if (sink.progress) sink.progress(Progress{"Téléchargement", sink.written, expected});
    } catch (...) {
        return 0;
    }
    return length;
}

// What a held fetch received before it stopped goes to its part file, as it
// would have without holding, so that the next attempt resumes from there.
void keep(Sink& sink) {
    if (!sink.held || !sink.accepted || sink.bytes.empty()) return;
    try {
        writePart(sink.target, sink.bytes);
    } catch (std::exception const&) {
        // Only a head start for a later attempt.
    }
    sink.bytes.clear();
}

// Called periodically even while nothing arrives, so a stalled transfer
// still notices the cancellation.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& sink = *static_cast<Sink*>(user);
    if (!sink.pending.empty() && std::chrono::steady_clock::now() - sink.lastWrite > pendingDelay) handOver(sink);
    return sink.cancel.load() || sink.writeFailed ? 1 : 0;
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

void Digest::assign(Digest const& other) {
    if (EVP_MD_CTX_copy_ex(context_, other.context_) != 1) fail("Calcul SHA-256 impossible.");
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

namespace {

// Over HTTP/2 up to this many fetches share the connection (as many as the
// server allows at once; the rest wait their turn), so that small objects cost
// a fraction of a round trip each instead of one. Each holds a descriptor
// open, well within the usual limit of 1024, and the bytes ahead of the
// awaited fetch stay bounded.
constexpr long fetchesInFlight = 256;
constexpr std::uint64_t bytesAhead = 64ull << 20;
constexpr std::size_t requestBatch = 16;
// Objects up to this size may be held in memory, within a budget, so that the
// receiving thread spends its time receiving rather than creating files.
constexpr std::uint64_t heldCeiling = 128 * 1024;
constexpr std::uint64_t heldBudget = 8ull << 20;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One per thread, kept between operations: its connection cache lets a check
// and the install after it travel over one connection. Over HTTP/1.1 only one
// transfer at a time is ever handed to it.
CURLM* threadMulti() {
    thread_local std::unique_ptr<CURLM, MultiDeleter> const multi = [] {
        std::unique_ptr<CURLM, MultiDeleter> made(curl_multi_init());
        if (made && (curl_multi_setopt(made.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L) != CURLM_OK ||
                     curl_multi_setopt(made.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
                     curl_multi_setopt(made.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, fetchesInFlight) != CURLM_OK))
            made.reset();
        return made;
    }();
    return multi.get();
}

// The client's own failure, kept to be raised when its fetch is taken.
std::exception_ptr failureOf(std::string const& message) {
    try {
        fail(message);
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr transferFailureOf(std::string const& message, std::string const& host, bool unreachable,
                                     long status = 0) {
    return std::make_exception_ptr(TransferError(message, host, unreachable, status));
}

// Why a transfer failed, in the player's words, and whether the server was
// reached at all. libcurl's own texts are English; the ones a player meets
// (no network, a server down, a certificate refused, a stalled link) are
// said here, and any other keeps libcurl's text.
struct Breakdown {
    std::string reason;
    bool network = false;  // a failure of the link rather than of what came over it
};

Breakdown breakdown(CURLcode code, Sink const& sink) {
    auto const& host = sink.host;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return {"le nom du serveur " + host + " est introuvable. Vérifiez la connexion à Internet.", true};
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {"le nom du proxy est introuvable. Vérifiez la connexion à Internet.", true};
    case CURLE_COULDNT_CONNECT:
        return {"connexion au serveur " + host + " impossible (refusée ou injoignable).", true};
    case CURLE_OPERATION_TIMEDOUT:
        if (!sink.answered) return {"le serveur " + host + " ne répond pas.", true};
        return {"le serveur " + host + " n’envoie plus rien depuis 30 secondes.", true};
    case CURLE_PEER_FAILED_VERIFICATION:
        return {"le certificat du serveur " + host + " n’a pas pu être vérifié.", true};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return {"la connexion sécurisée avec le serveur " + host + " a échoué.", true};
    case CURLE_GOT_NOTHING:
        return {"le serveur " + host + " a fermé la connexion sans répondre.", true};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return {"la connexion avec le serveur " + host + " a été coupée.", true};
    case CURLE_WEIRD_SERVER_REPLY:
        return {"réponse incompréhensible du serveur " + host + ".", false};
    case CURLE_ABORTED_BY_CALLBACK:
        return {"arrêt demandé.", false};
    case CURLE_WRITE_ERROR:
        if (sink.cancel.load()) return {"arrêt demandé.", false};
        // A body before any acceptable head: the head never ended properly.
        if (!sink.accepted) return {"réponse incompréhensible du serveur " + host + ".", false};
        if (sink.overflowed) return {"la réponse du serveur " + host + " dépasse la taille attendue.", false};
        break;
    default: break;
    }
    // Whatever else the library reports, the player reads French, not its text.
    return {"échec du transfert avec le serveur " + host + " (code " + std::to_string(static_cast<int>(code)) + ").",
            false};
}

// The origin ("https://host:port") of a URL.
std::string originOf(std::string const& url) {
    auto const scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    return url.substr(0, url.find('/', scheme + 3));
}

// The origin last seen multiplexing on this thread's connections: an install
// right after its check need not learn it again with one object alone.
thread_local std::string multiplexingOrigin;

} // namespace

struct Fetcher::State {
    explicit State(std::atomic<bool> const& stop) : cancel(stop), multi(threadMulti()) {}
    std::atomic<bool> const& cancel;
    CURLM* multi;
    // What each fetch asks for; its transfer state exists only while it runs,
    // so a manifest of many thousand files costs little until then.
    struct Request {
        std::string url;
        fs::path target;
        std::uint64_t size;
        bool resume;
        bool held;
        // A closed range: its first and last byte.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
    };
    std::vector<Request> requests;
    std::vector<std::unique_ptr<Sink>> fetches;
    std::size_t taken = 0;   // fetches handed back
    std::size_t begun = 0;   // fetches started
    // Learnt from the first answer: whether the server multiplexes.
    bool multiplexed = false;
    // Fetches started since the last pass, whose requests have not left yet.
    std::size_t unsent = 0;
    // Bytes of the fetches held in memory and not yet taken.
    std::uint64_t heldBytes = 0;
    // After `fetches`, so that it goes before them.
    Lane writer{writerDepth};

    // Makes the transfer state of fetch `index` afresh and starts it.
    void begin(std::size_t index);
    void start(Sink& sink, Request const& request);
    void end(Sink& sink, CURLcode code);
    void refill();
    void pump();
};

void Fetcher::State::begin(std::size_t index) {
    auto const& request = requests[index];
    if (fetches[index] && fetches[index]->held) heldBytes -= request.size;
    if (fetches[index]) settleBody(*fetches[index]);
    fetches[index] = std::make_unique<Sink>(request.target, request.size, cancel);
    auto& sink = *fetches[index];
    sink.writer = &writer;
    sink.host = hostOf(request.url);
    sink.ahead = index > taken;
    sink.held = request.held && request.size <= heldCeiling && heldBytes + request.size <= heldBudget;
    if (sink.held) heldBytes += request.size;
    if (request.span) {
        sink.head.closed = true;
        sink.head.offset = request.span->first;
        sink.head.last = request.span->second;
    }
    start(sink, request);
}

void Fetcher::State::start(Sink& sink, Request const& request) {
    try {
        // Opening a FIFO left at the part file for writing would wait for a reader forever.
        std::error_code ec;
        auto const type = sink.held ? fs::file_type::not_found : fs::symlink_status(sink.target, ec).type();
        requireRegularOrAbsent(sink.target, type);
        if (request.resume && !request.span && type == fs::file_type::regular) {
            auto const length = fs::file_size(sink.target, ec);
            if (!ec && length <= sink.head.expected) sink.head.offset = length;
            if (!ec && sink.head.offset == sink.head.expected) {
                sink.result = sha256(sink.target);
                sink.ended = true;
                return;
            }
        }
        if (!transferReady() || !multi) fail("Initialisation HTTPS impossible.");
        sink.headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
        sink.easy.reset(curl_easy_init());
        CURL* const h = sink.easy.get();
        if (!sink.headers || !h) fail("Initialisation HTTPS impossible.");
        sink.range = std::to_string(sink.head.offset) + "-" +
                     (request.span ? std::to_string(request.span->second) : std::string());
        // Hundreds of small objects in flight need no large buffer each.
        long const buffer = static_cast<long>(std::clamp<std::uint64_t>(sink.head.expected, 16384, receiveBuffer));
        bool configured =
            set(h, CURLOPT_URL, request.url.c_str()) && set(h, CURLOPT_USERAGENT, "KestraneLauncher/1") &&
            set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(h, CURLOPT_HTTPHEADER, sink.headers.get()) &&
            set(h, CURLOPT_PROTOCOLS_STR, "https,http") && set(h, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(h, CURLOPT_FAILONERROR, 1L) && set(h, CURLOPT_CONNECTTIMEOUT, 15L) &&
            set(h, CURLOPT_LOW_SPEED_LIMIT, 1L) && set(h, CURLOPT_LOW_SPEED_TIME, 30L) &&
            set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_BUFFERSIZE, buffer) &&
            set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
            set(h, CURLOPT_PIPEWAIT, 1L) && set(h, CURLOPT_PRIVATE, static_cast<void*>(&sink)) &&
            set(h, CURLOPT_HEADERFUNCTION, &onHead) && set(h, CURLOPT_HEADERDATA, &sink) &&
            set(h, CURLOPT_NOPROGRESS, 0L) && set(h, CURLOPT_XFERINFOFUNCTION, &onTransferInfo) &&
            set(h, CURLOPT_XFERINFODATA, &sink) && set(h, CURLOPT_WRITEFUNCTION, &onBody) &&
            set(h, CURLOPT_WRITEDATA, &sink);
        if (configured && (sink.head.offset != 0 || request.span)) configured = set(h, CURLOPT_RANGE, sink.range.c_str());
        if (!configured || curl_multi_add_handle(multi, h) != CURLM_OK) fail("Initialisation HTTPS impossible.");
    } catch (...) {
        sink.failure = std::current_exception();
        sink.ended = true;
    }
}

void Fetcher::State::end(Sink& sink, CURLcode code) {
    curl_multi_remove_handle(multi, sink.easy.get());
    sink.ended = true;
    // libcurl's own status check does not know that this 416 leaves the target whole.
    if (sink.complete && sink.accepted && code == CURLE_HTTP_RETURNED_ERROR) code = CURLE_OK;
    // Whatever the outcome, every byte received goes to the part file first.
    if (!settleBody(sink) && code == CURLE_OK) code = CURLE_WRITE_ERROR;
    if (code != CURLE_OK) {
        keep(sink);
        long status = 0;
        curl_easy_getinfo(sink.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // A chunk refused because the disk write failed is a write failure,
        // not a network one.
        if (sink.refused) {
            sink.failure = transferFailureOf(sink.error, sink.host, false, sink.head.status);
        } else if (!sink.error.empty()) {
            sink.failure = failureOf(sink.error);
        } else if (sink.writeFailed) {
            sink.failure = failureOf("Écriture incomplète (espace disque ?).");
        } else if (code == CURLE_HTTP_RETURNED_ERROR && status != 0) {
            // libcurl's own status check, should it speak before our head callback.
            sink.failure = transferFailureOf("Téléchargement refusé (HTTP " + std::to_string(status) + ").", sink.host,
                                             false, status);
        } else {
            auto const why = breakdown(code, sink);
            auto const message = "Téléchargement interrompu : " + why.reason;
            // Stopped on the player's request: not the service's doing.
            if (code == CURLE_ABORTED_BY_CALLBACK || sink.cancel.load()) sink.failure = failureOf(message);
            else sink.failure = transferFailureOf(message, sink.host, why.network && !sink.answered);
        }
    } else {
        // No acceptable head arrived when the target was never opened.
        if (sink.file.get() >= 0) startWriteback(sink.file.get(), sink.written);
        if (!sink.accepted || (!sink.held && ::close(sink.file.release()) != 0)) {
            sink.failure = failureOf("Écriture incomplète (espace disque ?).");
        } else {
            sink.result = sink.digest.finish();
            long version = 0;
            char* url = nullptr;
            if (curl_easy_getinfo(sink.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                curl_easy_getinfo(sink.easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
                multiplexed = version >= CURL_HTTP_VERSION_2_0;
                multiplexingOrigin = multiplexed ? originOf(url) : std::string();
            }
        }
    }
    sink.file = Descriptor();
    sink.easy.reset();
    sink.headers.reset();
}

void Fetcher::State::refill() {
    std::size_t const limit = multiplexed ? fetchesInFlight : 1;
    std::uint64_t ahead = 0;
    for (std::size_t i = taken + 1; i < begun; ++i) ahead += fetches[i]->ended ? 0 : fetches[i]->head.expected;
    while (begun < requests.size() && begun - taken < limit) {
        auto const size = requests[begun].size;
        if (begun > taken && ahead + size > bytesAhead) break;
        ahead += begun > taken ? size : 0;
        ++unsent;
        begin(begun++);
    }
}

void Fetcher::State::pump() {
    unsent = 0;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        end(*static_cast<Sink*>(owner), message->data.result);
    }
}

Fetcher::Fetcher(std::atomic<bool> const& cancel) : state_(std::make_unique<State>(cancel)) {}

Fetcher::~Fetcher() {
    for (auto const& sink : state_->fetches) {
        if (sink && sink->easy) curl_multi_remove_handle(state_->multi, sink->easy.get());
        if (!sink) continue;
        keep(*sink);
        // What an abandoned fetch received stays in its part file for a resume.
        settleBody(*sink);
    }
}

void Fetcher::add(std::string const& url, fs::path const& target, std::uint64_t size, bool resume, bool held) {
    if (state_->requests.empty()) state_->multiplexed = originOf(url) == multiplexingOrigin;
    state_->requests.push_back({url, target, size, resume, held, std::nullopt});
    state_->fetches.emplace_back();
}

void Fetcher::addRange(std::string const& url, fs::path const& target, std::uint64_t size, std::uint64_t first,
                       std::uint64_t last) {
    if (state_->requests.empty()) state_->multiplexed = originOf(url) == multiplexingOrigin;
    state_->requests.push_back({url, target, size, false, false, std::pair{first, last}});
    state_->fetches.emplace_back();
}

Fetcher::Fetched Fetcher::take(ProgressCallback const& progress) {
    auto& s = *state_;
    if (s.taken == s.requests.size()) fail("Téléchargement absent.");
    for (bool retried = false;; retried = true) {
        s.refill();  // the awaited fetch is always among those begun
        auto& sink = *s.fetches[s.taken];
        sink.progress = progress;
        // What arrived while another fetch was awaited.
        if (progress && sink.written > sink.head.offset)
            progress(Progress{"Téléchargement", sink.written, sink.head.expected});
        while (!sink.ended) {
            s.pump();
            if (!sink.ended) curl_multi_poll(s.multi, nullptr, 0, 100, nullptr);
            s.refill();
        }
        // A fetch begun ahead may have waited for a free stream past the
        // connection timeout: it gets one fresh try, resumed, as the awaited one.
        if (!sink.failure || !sink.ahead || retried || s.cancel.load()) break;
        s.begin(s.taken);
    }
    ++s.taken;
    // Over HTTP/1.1 the next request leaves now, so its answer arrives while
    // the caller works on this one. Multiplexed, plenty are already under way
    // and every pass visits each of them: new requests leave in small batches.
    s.refill();
    if (!s.multiplexed || s.unsent >= requestBatch) s.pump();
    auto const done = std::move(s.fetches[s.taken - 1]);
    if (done->held) s.heldBytes -= s.requests[s.taken - 1].size;
    if (done->failure) std::rethrow_exception(done->failure);
    if (s.cancel.load()) {
        keep(*done);
        fail("Téléchargement annulé.");
    }
    Fetched fetched{std::move(done->result), std::nullopt};
    if (done->held) fetched.bytes = std::move(done->bytes);
    return fetched;
}

std::string hostOf(std::string const& url) {
    auto const scheme = url.find("://");
    auto const start = scheme == std::string::npos ? 0 : scheme + 3;
    auto authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (auto const at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    return authority;
}

std::string download(std::string const& url, fs::path const& target, std::uint64_t size,
                     ProgressCallback const& progress, std::atomic<bool> const& cancel, bool resume) {
    Fetcher fetcher(cancel);
    fetcher.add(url, target, size, resume);
    return fetcher.take(progress).digest;
}

} // namespace detail

void setDownloadLimit(std::uint64_t bytesPerSecond) { budget().set(bytesPerSecond); }
std::uint64_t downloadLimit() { return budget().rate(); }
std::uint64_t bytesReceived() { return budget().received(); }

Json Client::post(std::string const& route, Json const& body) const {
    // Words of lower-case letters after slashes: nothing that leaves the
    // service's base path, carries a query or names a parent.
    bool const path = route.size() > 1 && route.front() == '/' && route.back() != '/' &&
                      route.find("//") == std::string::npos &&
                      std::all_of(route.begin(), route.end(), [](char c) { return c == '/' || (c >= 'a' && c <= 'z'); });
    if (!path) fail("Route invalide : " + route);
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

std::string sha256(fs::path const& file) { return sha256Alongside(file, {}); }

namespace detail {

std::string sha256Alongside(fs::path const& file, BlockReader const& alongside) {
    Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("Lecture impossible : " + file.string());
    Digest digest;
    if (!digestFrom(in.get(), digest, std::numeric_limits<std::uint64_t>::max(), alongside))
        fail("Lecture incomplète : " + file.string());
    return digest.finish();
}

} // namespace detail

std::string sha256Text(std::string const& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        fail("SHA-256 impossible.");
    return hexadecimal(digest, length);
}

} // namespace kes::updates
