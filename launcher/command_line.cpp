/*
 * Turns the argument list into options, settings and an answer, reading it once from left to right
 * and throwing a French message at the first error. Text that is not a number fails as soon as it
 * is met, while the ranges of the numeric options wait until the whole line is read, because a
 * version or help request ends the reading early and skips them. One table gives those ranges both
 * to the check and to the messages, so a new numeric option needs a row there as well as a branch
 * in the parser.
 */
#include "command_line.h"

#include "utf8.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace kes {

namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// The numeric options, their field and their inclusive range.
struct Numeric {
    char const* option;
    // A pointer to member, so that one loop can read whichever field of Options a row names.
    std::int32_t Options::*field;
    std::int32_t low;
    std::int32_t high;
};

// INT32_MAX as the upper bound means no upper limit, and the message then says "positif ou nul"
// instead of giving a range.
constexpr Numeric numerics[] = {
    {"--frames", &Options::frames, 0, INT32_MAX},
    {"--width", &Options::width, 1000, 7680},
    {"--height", &Options::height, 640, 4320},
    {"--poll-seconds", &Options::pollSeconds, 1, 3600},
};

// Reached from number only once its text has been refused, to word the message; an option without
// a row would then be reported as unknown.
Numeric const& numeric(std::string const& option) {
    for (auto const& n : numerics)
        if (option == n.option) return n;
    fail("Option inconnue : " + option);
}

// "--width attend un nombre entier de 1000 à 7680, pas " – the value follows.
std::string expectation(Numeric const& n) {
    auto const range = n.high == INT32_MAX ? std::string("positif ou nul")
                                           : "de " + std::to_string(n.low) + " à " + std::to_string(n.high);
    return std::string(n.option) + " attend un nombre entier " + range + ", pas ";
}

// The fixed message first, then which option is wrong and what it takes.
void checkRanges(Options const& o) {
    // Every row is checked, given on the command line or not, so the defaults in Options must lie
    // within these ranges too.
    for (auto const& n : numerics) {
        auto const value = o.*n.field;
        if (value < n.low || value > n.high)
            fail("Options du lanceur invalides. " + expectation(n) + std::to_string(value) + ".");
    }
}

// Mio/s, decimals with a point or a comma ("2.5", "2,5"), from 0 (no limit) to 100000.
double rate(std::string const& text) {
    std::string value = text;
    for (auto& c : value)
        if (c == ',') c = '.';
    // The shape is settled before conversion, which keeps out signs, exponents, "inf" and "nan".
    // Without a point both searches return npos and agree; "1,000.5" has become "1.000.5" and
    // fails on its two points, as do ".5" and "5." on their ends.
    bool const shaped = !value.empty() && value.size() <= 12 &&
                        value.find_first_not_of("0123456789.") == std::string::npos &&
                        value.find('.') == value.rfind('.') && value.front() != '.' && value.back() != '.';
    // Stays at -1 when the shape is wrong or the conversion fails, so the range test below catches
    // both cases.
    double mebibytes = -1;
    // Whatever the process's locale says a decimal point is.
    if (shaped) std::from_chars(value.data(), value.data() + value.size(), mebibytes);
    if (!(mebibytes >= 0 && mebibytes <= 100000))
        fail("Débit invalide : --limit-rate attend un nombre de Mio/s de 0 (aucune limite) à 100000, pas « " + text +
             " ».");
    return mebibytes;
}

Answer parse(std::vector<std::string> const& arguments, Options& options, Settings& settings) {
    // Element 0 is the program's name. An option given twice keeps its last value.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        // Takes the next argument whatever it looks like, so "--state --check" names a folder
        // "--check". Moving i makes the loop skip the value, while `argument` still refers to the
        // option for the messages. A branch may call it only once.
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
        else if (argument == "--poll-seconds") options.pollSeconds = number(argument, value());
        else if (argument == "--machine-info") settings.machineInfo = true;
        else if (argument == "--telemetry-flush") settings.statisticsFlush = true;
        else if (argument == "--create-shortcut") settings.shortcutDirectory = utf8Path(value());
        else if (argument == "--frames") options.frames = number(argument, value());
        else if (argument == "--capture") options.capture = utf8Path(value());
        else if (argument == "--diagnostics") options.diagnostics = utf8Path(value());
        else if (argument == "--width") options.width = number(argument, value());
        else if (argument == "--height") options.height = number(argument, value());
        else if (argument == "--limit-rate") options.limitRate = rate(value());
        else if (argument == "--launcher-version") return Answer::version;
        else if (argument == "--help") return Answer::help;
        else fail("Option inconnue : " + argument);
    }
    return Answer::none;
}

} // namespace

// Reads as std::stoi does: leading blanks and a sign are accepted, and reading stops at the first
// character that is not a digit, so "12px" gives 12.
std::int32_t number(std::string const& option, std::string const& text) {
    // strtoll sets errno on overflow but never clears it; an older ERANGE would refuse a good
    // number.
    errno = 0;
    char const* begin = text.c_str();
    char* end = nullptr;
    long long const value = std::strtoll(begin, &end, 10);
    bool digits = false;
    // When nothing was converted, end equals begin and no digit is found, which is how "" and
    // "abc" are told from a real 0.
    for (char const* p = begin; p < end; ++p) digits = digits || (*p >= '0' && *p <= '9');
    // The bounds are tested on the wide value, before the cast could change it: 3000000000 fails
    // here. A value such as -5 passes and is left to checkRanges.
    if (!digits || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        fail("stoi : " + expectation(numeric(option)) + "« " + text + " ».");
    return static_cast<std::int32_t>(value);
}

CommandLine parseCommandLine(std::vector<std::string> const& arguments) {
    CommandLine line;
    // Arguments after --help or --launcher-version are not looked at, not even unknown ones.
    line.answer = parse(arguments, line.options, line.settings);
    // An answer is given whatever the values before it: --width 5 --help prints the usage line.
    if (line.answer == Answer::none) checkRanges(line.options);
    return line;
}

} // namespace kes
