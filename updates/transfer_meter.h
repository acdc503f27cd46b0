// How fast a long operation goes and when it should end, from its progress
// reports, in the player's words: "12,4 Mio/s · environ 3 min".
//
// The speed is what was counted over the last five seconds (the bytes
// received for a download, whatever they complete; the bytes copied for a
// move), so bytes already on disk when a download resumes never count. It is
// shown after a second of work and the time left after three, when both mean
// something; both hold between reports, which come in bursts, and give way to
// "En attente du serveur…" once a download has received nothing for three
// seconds. While files are verified or laid out nothing arrives: the meter
// says so instead, and measures afresh once bytes come again. The bytes done
// never go backwards within one operation.
#pragma once

#include "updater.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kes::updates {

class TransferMeter {
public:
    using Clock = std::chrono::steady_clock;

    // A new operation begins; `download`: its bytes come from a server.
    void start(Clock::time_point now, bool download = true);
    // A report, with what the speed is measured on so far.
    void report(Progress const& report, std::uint64_t counted, Clock::time_point now);

    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }
    // The phase under way when no byte is expected ("Vérification des
    // fichiers…"), else empty.
    std::string const& phase() const { return phase_; }
    // Bytes per second, once it means something.
    std::optional<double> speed(Clock::time_point now) const;
    std::optional<double> secondsLeft(Clock::time_point now) const;
    // "12,4 Mio/s · environ 3 min", "12,4 Mio/s", the phase, the wait for the
    // server, or empty.
    std::string detail(Clock::time_point now) const;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t counted;
    };
    std::deque<Sample> samples_;
    Clock::time_point since_{};   // start of the current run of transfer
    std::uint64_t done_ = 0, total_ = 0;
    std::string phase_;
    bool download_ = true;
    bool stalled(Clock::time_point now) const;
    void forget(Clock::time_point now);
};

// "12,4 Mio/s", "0,8 Mio/s", "124 Mio/s", "85 Kio/s": French number forms.
std::string frenchRate(double bytesPerSecond);
// "moins d’une minute", "environ 3 min", "environ 1 h 20 min".
std::string frenchTimeLeft(double seconds);

} // namespace kes::updates
