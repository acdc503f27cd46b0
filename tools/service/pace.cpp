#include "pace.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kes::service {
namespace {

using Clock = std::chrono::steady_clock;

struct Pace {
    std::mutex mutex;
    std::uint64_t bytesPerSecond = 0;
    Clock::time_point free;   // when the bytes already promised have gone out
};
Pace state;

} // namespace

void setPace(std::uint64_t bytesPerSecond) {
    std::lock_guard lock(state.mutex);
    state.bytesPerSecond = bytesPerSecond;
    state.free = Clock::now();
}

void pace(std::size_t bytes) {
    Clock::time_point start;
    {
        std::lock_guard lock(state.mutex);
        if (state.bytesPerSecond == 0) return;
        // A pause of the client does not bank time for a burst afterwards.
        start = std::max(state.free, Clock::now());
        state.free = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(bytes) / state.bytesPerSecond));
    }
    std::this_thread::sleep_until(start);
}

} // namespace kes::service
