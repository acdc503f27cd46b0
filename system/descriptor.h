// Ownership of one file descriptor.
//
// Implemented: a move-only owner that closes its descriptor on destruction,
// so a descriptor is closed exactly once on every path out. Nothing else:
// opening stays with the caller, who knows the flags it needs.
#pragma once

#include <unistd.h>

#include <utility>

namespace kes {

// Holds `fd` (a negative value means none) and closes it when destroyed or
// replaced by a move. Moving leaves the source empty.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() { close(); }

    int get() const noexcept { return fd_; }
    // Hands the descriptor over to the caller, who closes it from then on.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    // Linux frees the descriptor even when close reports an error, so a retry
    // could close one another thread has just opened.
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd_;
};

} // namespace kes
