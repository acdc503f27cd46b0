/*
 * Turns progress reports into a speed, a time left and a French status line. An operation opens
 * with `start`, then `report` feeds a sliding queue of timed byte counts. The queries only read
 * that queue, each building on the one before: `detail` on `secondsLeft`, and that on `speed`.
 * Callers pass the time in, so nothing here reads the clock and all calls must share one time
 * source.
 */
#include "transfer_meter.h"

#include <cmath>
#include <cstdio>

namespace kes::updates {
namespace {

// The oldest sample kept is the newest one already this old. With samples at 0, 4, 6 and 9.5 s,
// the one at 0 goes and the speed spans 5.5 s.
constexpr auto window = std::chrono::seconds(5);
constexpr auto speedAfter = std::chrono::seconds(1);
constexpr auto timeLeftAfter = std::chrono::seconds(3);
constexpr auto stallAfter = std::chrono::seconds(3);

double seconds(TransferMeter::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One decimal, with a comma.
std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    // A locale that already prints a comma leaves no dot to find.
    if (auto const dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
    return out;
}

} // namespace

void TransferMeter::start(Clock::time_point now, bool download) {
    download_ = download;
    samples_.clear();
    since_ = now;
    done_ = total_ = 0;
    phase_.clear();
}

// Drops the measurements but keeps `done_` and `total_`; the delays before a speed or time left
// shows run again.
void TransferMeter::forget(Clock::time_point now) {
    samples_.clear();
    since_ = now;
}

void TransferMeter::report(Progress const& report, std::uint64_t counted, Clock::time_point now) {
    // Another total means other work: the old maximum must not carry over.
    if (report.total != total_) done_ = 0;
    total_ = report.total;
    // Capped at the total, so the unsigned subtraction in `secondsLeft` cannot wrap.
    done_ = std::max(done_, std::min(report.done, report.total));
    bool const idle = report.label == verifyingLabel || report.label == layingOutLabel;
    if (idle) {
        phase_ = report.label + "…";
        return;
    }
    // Bytes come again: what was measured before the pause says nothing now.
    if (!phase_.empty()) {
        phase_.clear();
        forget(now);
    }
    // A counter that went back would make the unsigned difference in `speed` wrap.
    if (!samples_.empty() && counted < samples_.back().counted) forget(now);
    // A sample a tenth of a second at most: reports come for every chunk.
    if (samples_.empty() || now - samples_.back().at >= std::chrono::milliseconds(100)) samples_.push_back({now, counted});
    else samples_.back().counted = counted;
    while (samples_.size() > 2 && now - samples_[1].at >= window) samples_.pop_front();
}

bool TransferMeter::stalled(Clock::time_point now) const {
    return phase_.empty() && !samples_.empty() && now - samples_.back().at >= stallAfter;
}

std::optional<double> TransferMeter::speed(Clock::time_point now) const {
    if (!phase_.empty() || samples_.size() < 2 || now - since_ < speedAfter || stalled(now)) return std::nullopt;
    auto const& first = samples_.front();
    // Up to the last report: bytes arrive in bursts between reports.
    double const span = seconds(samples_.back().at - first.at);
    if (span <= 0) return std::nullopt;
    return static_cast<double>(samples_.back().counted - first.counted) / span;
}

std::optional<double> TransferMeter::secondsLeft(Clock::time_point now) const {
    auto const rate = speed(now);
    if (!rate || now - since_ < timeLeftAfter || total_ == 0) return std::nullopt;
    // Also keeps a zero rate out of the division.
    if (*rate < 1) return std::nullopt;
    return static_cast<double>(total_ - done_) / *rate;
}

std::string TransferMeter::detail(Clock::time_point now) const {
    if (!phase_.empty()) return phase_;
    if (stalled(now)) return download_ ? "En attente du serveur…" : "";
    auto const rate = speed(now);
    if (!rate) return {};
    auto text = frenchRate(*rate);
    if (auto const left = secondsLeft(now)) text += " · " + frenchTimeLeft(*left);
    return text;
}

std::string frenchRate(double bytesPerSecond) {
    double const mebibytes = bytesPerSecond / 1048576.0;
    if (mebibytes >= 100) return std::to_string(static_cast<long long>(std::lround(mebibytes))) + " Mio/s";
    // From a tenth of a Mio up, one unit: a speed near 1 Mio/s does not flip between units.
    if (mebibytes >= 0.1) return oneDecimal(mebibytes) + " Mio/s";
    return std::to_string(static_cast<long long>(std::lround(bytesPerSecond / 1024.0))) + " Kio/s";
}

std::string frenchTimeLeft(double seconds) {
    if (seconds < 60) return "moins d’une minute";
    // Rounded before the split into hours: 3580 s gives 60 minutes, hence "environ 1 h" and never
    // "environ 60 min".
    auto const minutes = static_cast<long long>(std::lround(seconds / 60));
    if (minutes < 60) return "environ " + std::to_string(minutes) + " min";
    auto const hours = minutes / 60, rest = minutes % 60;
    // From ten hours up the minutes are dropped: 645 minutes reads "environ 10 h".
    if (hours >= 10 || rest == 0) return "environ " + std::to_string(hours) + " h";
    return "environ " + std::to_string(hours) + " h " + std::to_string(rest) + " min";
}

} // namespace kes::updates
