#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace kes {

namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

bool inRange(Options const& o) {
    return o.frames >= 0 && o.width >= 1000 && o.width <= 7680 && o.height >= 640 && o.height <= 4320 &&
           o.pollSeconds >= 1 && o.pollSeconds <= 3600;
}

Answer parse(std::vector<std::string> const& arguments, Options& options, Settings& settings) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        auto value = [&]() -> std::string const& {
            if (i + 1 >= arguments.size()) fail("Valeur manquante : " + argument);
            return arguments[++i];
        };
        if (argument == "--state") settings.state = utf8Path(value());
        else if (argument == "--check") settings.check = true;
        else if (argument == "--url") settings.url = value();
        else if (argument == "--install") settings.install = true;
        else if (argument == "--offline") options.offline = true;
        else if (argument == "--allow-local-http") options.allowLocalHttp = true;
        else if (argument == "--no-self-update") options.noSelfUpdate = true;
        else if (argument == "--check-launcher") settings.checkLauncher = true;
        else if (argument == "--update-launcher") settings.updateLauncher = true;
        else if (argument == "--move-game" || argument == "--install-dir") settings.moveTarget = utf8Path(value());
        else if (argument == "--uninstall-game") settings.uninstallGame = true;
        else if (argument == "--download-status") settings.downloadStatus = true;
        else if (argument == "--pause-download") settings.pauseDownload = true;
        else if (argument == "--poll-seconds") options.pollSeconds = number(value());
        else if (argument == "--machine-info") settings.machineInfo = true;
        else if (argument == "--telemetry-flush") settings.telemetryFlush = true;
        else if (argument == "--create-shortcut") settings.shortcutDirectory = utf8Path(value());
        else if (argument == "--frames") options.frames = number(value());
        else if (argument == "--capture") options.capture = utf8Path(value());
        else if (argument == "--diagnostics") options.diagnostics = utf8Path(value());
        else if (argument == "--width") options.width = number(value());
        else if (argument == "--height") options.height = number(value());
        else if (argument == "--launcher-version") return Answer::version;
        else if (argument == "--help") return Answer::help;
        else fail("Option inconnue : " + argument);
    }
    return Answer::none;
}

} // namespace

std::int32_t number(std::string const& text) {
    errno = 0;
    char const* begin = text.c_str();
    char* end = nullptr;
    long long const value = std::strtoll(begin, &end, 10);
    bool digits = false;
    for (char const* p = begin; p < end; ++p) digits = digits || (*p >= '0' && *p <= '9');
    if (!digits || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) fail("stoi");
    return static_cast<std::int32_t>(value);
}

CommandLine parseCommandLine(std::vector<std::string> const& arguments) {
    CommandLine line;
    line.answer = parse(arguments, line.options, line.settings);
    // An answer is given whatever the values before it: --width 5 --help prints the usage line.
    if (line.answer == Answer::none && !inRange(line.options)) fail("Options du lanceur invalides.");
    return line;
}

} // namespace kes
