// What the player reads of a transfer's pace: speed and time left from the
// bytes received, the phases that receive nothing, and French number forms.
#include "transfer_meter.h"

#include <gtest/gtest.h>

using kes::updates::Progress;
using kes::updates::TransferMeter;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t mebibyte = 1 << 20;

// A transfer at `rate` bytes a second, reported every tenth of a second from
// `from` for `seconds`, on top of `kept` bytes already on disk.
TransferMeter::Clock::time_point feed(TransferMeter& meter, TransferMeter::Clock::time_point from, double seconds,
                                      std::uint64_t rate, std::uint64_t kept, std::uint64_t total,
                                      std::uint64_t& received) {
    auto at = from;
    for (int i = 1; i <= static_cast<int>(seconds * 10); ++i) {
        at = from + i * 100ms;
        received += rate / 10;
        meter.report(Progress{"data/pack.bin", kept + received, total}, received, at);
    }
    return at;
}

} // namespace

TEST(TransferMeter, SpeedAndTimeLeftComeWhenTheyMeanSomething) {
    TransferMeter meter;
    auto const start = TransferMeter::Clock::now();
    meter.start(start);
    std::uint64_t received = 0;
    // Resumed: 50 Mio on disk count as done, not as speed.
    meter.report(Progress{"Reprise du téléchargement", 50 * mebibyte, 290 * mebibyte}, 0, start);
    EXPECT_EQ(meter.detail(start), "");

    auto at = feed(meter, start, 0.5, 4 * mebibyte, 50 * mebibyte, 290 * mebibyte, received);
    EXPECT_EQ(meter.detail(at), "");  // half a second says nothing yet
    at = feed(meter, at, 1.5, 4 * mebibyte, 50 * mebibyte, 290 * mebibyte, received);
    EXPECT_EQ(meter.detail(at), "4,0 Mio/s");  // no time left before three seconds
    at = feed(meter, at, 2, 4 * mebibyte, 50 * mebibyte, 290 * mebibyte, received);
    // 224 Mio left at 4 Mio/s: 56 s.
    EXPECT_EQ(meter.detail(at), "4,0 Mio/s · moins d’une minute");
    EXPECT_EQ(meter.done(), 50 * mebibyte + received);

    // Faster: the last five seconds count, not the start.
    at = feed(meter, at, 6, 12 * mebibyte, 50 * mebibyte, 290 * mebibyte, received);
    EXPECT_EQ(meter.detail(at), "12,0 Mio/s · moins d’une minute");

    // Between bursts the speed holds; three seconds without a byte, the server is waited for.
    EXPECT_EQ(meter.detail(at + 2s), "12,0 Mio/s · moins d’une minute");
    EXPECT_EQ(meter.detail(at + 3s), "En attente du serveur…");
}

TEST(TransferMeter, PhasesWithoutBytesSaySoAndNothingGoesBackwards) {
    TransferMeter meter;
    auto const start = TransferMeter::Clock::now();
    meter.start(start);
    meter.report(Progress{kes::updates::verifyingLabel, 0, 0}, 0, start);
    EXPECT_EQ(meter.detail(start + 10s), "Vérification des fichiers…");

    std::uint64_t received = 0;
    auto at = feed(meter, start + 10s, 4, 2 * mebibyte, 0, 200 * mebibyte, received);
    EXPECT_EQ(meter.detail(at), "2,0 Mio/s · environ 2 min");
    // A server that restarts a range below what was counted: the bar stays.
    auto const counted = meter.done();
    meter.report(Progress{"data/pack.bin", mebibyte, 200 * mebibyte}, received, at);
    EXPECT_EQ(meter.done(), counted);

    meter.report(Progress{kes::updates::layingOutLabel, 200 * mebibyte, 200 * mebibyte}, received, at);
    EXPECT_EQ(meter.detail(at + 20s), "Mise en place des fichiers…");
    // Bytes again after the phase: measured afresh, nothing shown at first.
    at = feed(meter, at + 20s, 0.5, 2 * mebibyte, 0, 300 * mebibyte, received);
    EXPECT_EQ(meter.detail(at), "");

    // A move has no server to wait for.
    TransferMeter copy;
    copy.start(start, false);
    received = 0;
    at = feed(copy, start, 2, 50 * mebibyte, 0, 1000 * mebibyte, received);
    EXPECT_EQ(copy.detail(at), "50,0 Mio/s");
    EXPECT_EQ(copy.detail(at + 5s), "");
}

TEST(TransferMeter, FrenchNumberForms) {
    std::vector<std::pair<double, std::string>> const rates = {
        {0, "0 Kio/s"},           {90 * 1024, "90 Kio/s"},        {0.1 * mebibyte, "0,1 Mio/s"},
        {1.04 * mebibyte, "1,0 Mio/s"}, {12.44 * mebibyte, "12,4 Mio/s"}, {99.9 * mebibyte, "99,9 Mio/s"},
        {123.6 * mebibyte, "124 Mio/s"},
    };
    for (auto const& [value, text] : rates) EXPECT_EQ(kes::updates::frenchRate(value), text) << value;
    std::vector<std::pair<double, std::string>> const lefts = {
        {0, "moins d’une minute"},  {59.9, "moins d’une minute"}, {60, "environ 1 min"},
        {170, "environ 3 min"},     {80 * 60, "environ 1 h 20 min"}, {2 * 3600 + 10, "environ 2 h"},
        {15 * 3600 + 1200, "environ 15 h"},
    };
    for (auto const& [value, text] : lefts) EXPECT_EQ(kes::updates::frenchTimeLeft(value), text) << value;
}
