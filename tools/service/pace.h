// Pace of the local update service: an optional ceiling on the bytes per
// second that every response body together may send, so that a demo
// installation runs slowly enough to be watched, paused and resumed.
// Without a ceiling (the default) nothing waits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kes::service {

// Sets the ceiling for the whole process; 0 means none. Called once at start,
// before any response is sent.
void setPace(std::uint64_t bytesPerSecond);

// Waits on the calling worker until `bytes` more may go out under the
// ceiling; the connections share one budget, in the order they ask.
void pace(std::size_t bytes);

} // namespace kes::service
