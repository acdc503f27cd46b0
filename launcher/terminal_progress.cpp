#include "terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kes {
namespace {

using Clock = updates::TransferMeter::Clock;

int columns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Text cut to `width` characters, counting UTF-8 sequences as one.
std::string fit(std::string const& text, int width) {
    int seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == width) return text.substr(0, i);
    }
    return text;
}

void write(std::string const& text) {
    // Whatever the terminal took is enough: the next line replaces it anyway.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

constexpr char clearLine[] = "\r\033[K";

} // namespace

std::string progressLine(std::string const& step, std::uint64_t done, std::uint64_t total, std::string const& detail,
                         int columns) {
    constexpr int barWidth = 20;
    double const fraction = total == 0 ? 0 : static_cast<double>(done) / static_cast<double>(total);
    int const filled = static_cast<int>(fraction * barWidth);
    std::string line = step + " [" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "] ";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d %%", static_cast<int>(fraction * 100));
    line += percent;
    // The last column stays free: a line that fills it wraps on some terminals.
    // What does not fit goes whole, the time left first, then the speed.
    auto const width = [](std::string const& text) {
        return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    for (auto shown = detail;; shown = shown.substr(0, shown.rfind(" · "))) {
        if (shown.empty()) break;
        if (width(line) + 2 + width(shown) <= columns - 1) return line + "  " + shown;
        if (shown.find(" · ") == std::string::npos) break;
    }
    return fit(line, columns - 1);
}

TerminalProgress::TerminalProgress(std::string step, bool download)
    : step_(std::move(step)), download_(download), terminal_(::isatty(STDERR_FILENO) == 1) {
    meter_.start(Clock::now(), download_);
}

TerminalProgress::~TerminalProgress() {
    if (drawn_) write(clearLine);
}

updates::ProgressCallback TerminalProgress::callback() {
    if (!terminal_) return {};
    return [this](updates::Progress const& progress) { report(progress); };
}

void TerminalProgress::report(updates::Progress const& progress) {
    auto const now = Clock::now();
    meter_.report(progress, download_ ? updates::bytesReceived() : progress.done, now);
    // Ten lines a second at most: reports come for every chunk received.
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    draw(now);
}

void TerminalProgress::draw(Clock::time_point now) {
    lastDraw_ = now;
    drawn_ = true;
    write(clearLine + progressLine(step_, meter_.done(), meter_.total(), meter_.detail(now), columns()));
}

} // namespace kes
