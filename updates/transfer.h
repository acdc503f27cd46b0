// The client's side of the network: digests taken as bytes arrive, one
// download, and the fetcher that keeps many of them in flight.
#pragma once

#include "updater.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace kes::updates::detail {

// The server of a URL as the player knows it: its host, with the port when
// the URL gives one ("127.0.0.1:8080"), without any user name.
std::string hostOf(std::string const& url);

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
