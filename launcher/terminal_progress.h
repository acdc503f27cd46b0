// One line on standard error kept up to date while a command-line operation
// works (step, bar, percentage, speed, time left), when standard error is a
// terminal, and cleared at the end. Standard output and every run whose
// standard error is not a terminal are left as they are.
#pragma once

#include "transfer_meter.h"
#include "updater.h"

#include <string>

namespace kes {

class TerminalProgress {
public:
    // `step` names the operation ("Installation du jeu"); `download`: its
    // speed is that of the bytes received, else that of the bytes done.
    TerminalProgress(std::string step, bool download);
    TerminalProgress(TerminalProgress const&) = delete;
    TerminalProgress& operator=(TerminalProgress const&) = delete;
    ~TerminalProgress();

    // Empty when standard error is no terminal.
    updates::ProgressCallback callback();

private:
    void report(updates::Progress const& report);
    void draw(updates::TransferMeter::Clock::time_point now);

    std::string step_;
    bool download_;
    bool terminal_;
    bool drawn_ = false;
    updates::TransferMeter meter_;
    updates::TransferMeter::Clock::time_point lastDraw_{};
};

// The line for `columns` terminal columns: "STEP [#####-----]  42 %  DETAIL",
// cut to fit.
std::string progressLine(std::string const& step, std::uint64_t done, std::uint64_t total, std::string const& detail,
                         int columns);

} // namespace kes
