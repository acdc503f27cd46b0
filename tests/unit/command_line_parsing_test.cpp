/*
 * Checks how launcher arguments become options and settings, and how these select one run mode.
 * Argument lists go through parseCommandLine, which throws a message in French on bad input; the
 * tests compare either that exact text or the resulting fields. The mode tests pass the parsed
 * line on to selectMode and compare the selection as text. Most tests are tables, so a new rule is
 * usually a new row, and the trace shows the row that failed.
 */
#include "command_line.h"
#include "mode_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using namespace kes;

namespace {

// Puts a program name in front, since the parser expects one as its first argument; the tests list
// only what follows. Exceptions from the parser pass through to the caller.
CommandLine parsed(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "kestrane_launcher");
    return parseCommandLine(arguments);
}

// The message parsing fails with, or "" when it succeeds.
std::string failure(std::vector<std::string> const& arguments) {
    // The parsed line is dropped, as only success or the message matters here. Something thrown
    // that is not a std::exception would escape and fail the test.
    try {
        parsed(arguments);
    } catch (std::exception const& error) {
        return error.what();
    }
    return "";
}

// Turns a selection into text, so that a mismatch prints as words. With move, pause and lock set,
// a download status selection reads "downloadStatus +move +pause +lock".
std::string describe(Selection const& s) {
    // Indexed by the numeric value of the mode, so the names must keep the order of the
    // enumerators. A mode added without a name here shifts the texts or reads past the end.
    static char const* const names[] = {"help",           "version",       "shortcut",       "machineInfo",
                                        "statisticsFlush", "uninstallGame", "downloadStatus", "checkFamily",
                                        "installationDirectory", "window"};
    std::ostringstream text;
    // Only fields written here are compared by the mode test; a new field of Selection needs its
    // own mark, or its errors go unseen.
    text << names[static_cast<int>(s.mode)] << (s.move ? " +move" : "") << (s.pause ? " +pause" : "")
         << (s.lock ? " +lock" : "") << (s.startupSwitch ? " +startupSwitch" : "");
    return text.str();
}

std::string joined(std::vector<std::string> const& arguments) {
    std::string text;
    // The quotes make empty arguments and spaces visible: --width followed by an empty value reads
    // '--width' ''. They also make the text nonempty after the first argument, even an empty one,
    // so the separator is right.
    for (auto const& argument : arguments) text += (text.empty() ? "" : " ") + ("'" + argument + "'");
    return text;
}

} // namespace

TEST(CommandLineParsing, NumbersReadLikeStoi) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> value;  // nullopt: refused
    };
    // Leading blanks and one sign are allowed and reading stops at the first character that is no
    // digit, so "12 34" gives 12. A digit must follow the sign directly, which refuses "- 1" and
    // "++1". The limits are those of 32 bits: 2147483647 passes and 2147483648 does not.
    std::vector<Case> const cases = {
        {"1280", 1280},       {"1280px", 1280},     {" +640", 640},         {"\t-7", -7},
        {"0", 0},             {"12 34", 12},        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"2147483648", {}},   {"-2147483649", {}},  {"99999999999", {}},    {"wide", {}},
        {" -", {}},           {"", {}},             {"+", {}},              {"px1280", {}},
        {"- 1", {}},          {"++1", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        if (c.value) {
            // number() does not apply the range of the option: 0 and -7 are returned for --width
            // although the message speaks of 1000 to 7680. The range is checked separately.
            EXPECT_EQ(number("--width", c.text), *c.value);
        } else {
            try {
                number("--width", c.text);
                // Reached only if the call did not throw, which is a failure for these texts.
                ADD_FAILURE() << "accepted";
            } catch (std::exception const& error) {
                // The refused text is quoted unchanged, blanks included, and the range in the
                // message belongs to the option named.
                EXPECT_EQ(error.what(), "stoi : --width attend un nombre entier de 1000 à 7680, pas « " + c.text + " ».");
            }
        }
    }
}

TEST(CommandLineParsing, FailuresNameWhatIsWrong) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Two kinds of refusal follow each other. Text that is no 32-bit number fails with "stoi" and
    // is quoted as typed; a number outside the range fails with "Options du lanceur invalides" and
    // is shown as read. So "10px" passes the first step as 10 and is then refused as 10. An
    // unknown option also fails when --help comes after it, because arguments are read from left
    // to right.
    std::vector<Case> const cases = {
        {{"--state"}, "Valeur manquante : --state"},
        {{"--check", "--width"}, "Valeur manquante : --width"},
        {{"--create-shortcut"}, "Valeur manquante : --create-shortcut"},
        {{"check"}, "Option inconnue : check"},
        {{"--width=1280"}, "Option inconnue : --width=1280"},
        {{"--chec"}, "Option inconnue : --chec"},
        {{"-h"}, "Option inconnue : -h"},
        {{""}, "Option inconnue : "},
        {{"--bogus", "--help"}, "Option inconnue : --bogus"},
        // The fixed texts come first, then which option is wrong and what it takes.
        {{"--width", "wide"}, "stoi : --width attend un nombre entier de 1000 à 7680, pas « wide »."},
        {{"--width", "99999999999"}, "stoi : --width attend un nombre entier de 1000 à 7680, pas « 99999999999 »."},
        {{"--frames", " -"}, "stoi : --frames attend un nombre entier positif ou nul, pas «  - »."},
        {{"--frames", "abc"}, "stoi : --frames attend un nombre entier positif ou nul, pas « abc »."},
        {{"--height", ""}, "stoi : --height attend un nombre entier de 640 à 4320, pas «  »."},
        {{"--poll-seconds", "never"}, "stoi : --poll-seconds attend un nombre entier de 1 à 3600, pas « never »."},
        {{"--width", "999"}, "Options du lanceur invalides. --width attend un nombre entier de 1000 à 7680, pas 999."},
        {{"--width", "7681"}, "Options du lanceur invalides. --width attend un nombre entier de 1000 à 7680, pas 7681."},
        {{"--height", "4321"}, "Options du lanceur invalides. --height attend un nombre entier de 640 à 4320, pas 4321."},
        {{"--height", "639"}, "Options du lanceur invalides. --height attend un nombre entier de 640 à 4320, pas 639."},
        {{"--poll-seconds", "0"}, "Options du lanceur invalides. --poll-seconds attend un nombre entier de 1 à 3600, pas 0."},
        {{"--poll-seconds", "3601"},
         "Options du lanceur invalides. --poll-seconds attend un nombre entier de 1 à 3600, pas 3601."},
        {{"--frames", "-1"}, "Options du lanceur invalides. --frames attend un nombre entier positif ou nul, pas -1."},
        {{"--width", "1200", "--width", "500"},
         "Options du lanceur invalides. --width attend un nombre entier de 1000 à 7680, pas 500."},
        {{"--width", "10px"}, "Options du lanceur invalides. --width attend un nombre entier de 1000 à 7680, pas 10."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        EXPECT_EQ(failure(c.arguments), c.message);
    }
}

TEST(CommandLineParsing, ValuesInRangeAreAccepted) {
    struct Case {
        std::vector<std::string> arguments;
        // A pointer to member lets one table cover several options: each row names the field in
        // which its value must arrive.
        std::int32_t Options::*field;
        std::int32_t value;
    };
    // Holds both ends of the ranges, which are inclusive. A width of 500 followed by 1400 is
    // accepted, so ranges are checked on the final values and not as each argument is read.
    std::vector<Case> const cases = {
        {{"--width", "1000"}, &Options::width, 1000},
        {{"--width", "7680"}, &Options::width, 7680},
        {{"--width", "1280px"}, &Options::width, 1280},
        {{"--width", "500", "--width", "1400"}, &Options::width, 1400},
        {{"--height", " +640"}, &Options::height, 640},
        {{"--height", "4320"}, &Options::height, 4320},
        {{"--poll-seconds", "1"}, &Options::pollSeconds, 1},
        {{"--poll-seconds", "3600"}, &Options::pollSeconds, 3600},
        {{"--frames", "0"}, &Options::frames, 0},
        {{"--frames", "2147483647"}, &Options::frames, INT32_MAX},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // Checked first so that a refusal shows its message in the report.
        EXPECT_EQ(failure(c.arguments), "");
        EXPECT_EQ(parsed(c.arguments).options.*c.field, c.value);
    }
}

TEST(CommandLineParsing, LimitRateTakesMebibytesPerSecond) {
    struct Case {
        std::string value;
        double rate;  // below 0: refused
    };
    // Point and comma both separate decimals, and digits are needed on both sides, so ".5" and
    // "5." are refused. Exponents, "nan" and trailing text are refused as well, unlike with
    // strtod, and unlike the whole-number options, which ignore what follows the digits.
    std::vector<Case> const cases = {
        {"0", 0},     {"2", 2},       {"2.5", 2.5},    {"2,5", 2.5},     {"100000", 100000}, {"0.1", 0.1},
        {"-1", -1},   {"abc", -1},    {"", -1},        {"2.5.1", -1},    {"100001", -1},     {".5", -1},
        {"5.", -1},   {"5 Mio", -1},  {"1e3", -1},     {"nan", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.rate < 0) {
            EXPECT_EQ(failure({"--limit-rate", c.value}), "Débit invalide : --limit-rate attend un nombre de Mio/s de 0 "
                                                          "(aucune limite) à 100000, pas « " + c.value + " ».");
        } else {
            EXPECT_EQ(parsed({"--limit-rate", c.value}).options.limitRate, c.rate);
        }
    }
    // An absent option leaves a negative rate, which keeps it apart from 0, an explicit request
    // for no limit.
    EXPECT_LT(parsed({"--check"}).options.limitRate, 0);
    EXPECT_EQ(failure({"--limit-rate"}), "Valeur manquante : --limit-rate");
}

TEST(CommandLineParsing, EveryOptionReachesItsField) {
    // Gives the options together, with values that differ from each other and from the defaults,
    // so a value stored in the wrong field shows.
    auto const line = parsed({"--state", "s", "--check", "--url", "https://u/x", "--install", "--offline",
                              "--allow-local-http", "--no-self-update", "--check-launcher", "--update-launcher",
                              "--move-game", "m", "--uninstall-game", "--download-status", "--pause-download",
                              "--poll-seconds", "5", "--machine-info", "--telemetry-flush", "--create-shortcut", "d",
                              "--frames", "3", "--capture", "c.png", "--diagnostics", "g.json", "--width", "1400",
                              "--height", "800"});
    // No answer means that parsing went through the whole line without meeting a request for help
    // or the version.
    EXPECT_EQ(line.answer, Answer::none);
    auto const& o = line.options;
    EXPECT_TRUE(o.offline && o.allowLocalHttp && o.noSelfUpdate);
    EXPECT_EQ(o.frames, 3);
    EXPECT_EQ(o.width, 1400);
    EXPECT_EQ(o.height, 800);
    EXPECT_EQ(o.pollSeconds, 5);
    EXPECT_EQ(o.capture, "c.png");
    EXPECT_EQ(o.diagnostics, "g.json");
    auto const& s = line.settings;
    EXPECT_EQ(s.state, "s");
    EXPECT_EQ(s.url, "https://u/x");
    EXPECT_EQ(s.moveTarget, "m");
    EXPECT_EQ(s.shortcutDirectory, "d");
    EXPECT_TRUE(s.check && s.install && s.checkLauncher && s.updateLauncher && s.uninstallGame &&
                s.downloadStatus && s.pauseDownload && s.machineInfo && s.statisticsFlush);

    // Nothing given: the defaults.
    auto const none = parsed({});
    // An empty command line is valid and asks for no answer; the checks below pin the values that
    // a run without arguments starts from.
    EXPECT_EQ(none.answer, Answer::none);
    EXPECT_EQ(none.settings.url, defaultServiceUrl);
    EXPECT_TRUE(none.settings.state.empty() && none.settings.moveTarget.empty());
    EXPECT_EQ(none.options.width, 1280);
    EXPECT_EQ(none.options.height, 720);
    EXPECT_EQ(none.options.pollSeconds, 30);
    EXPECT_EQ(none.options.frames, 0);
    EXPECT_FALSE(none.options.offline);
}

TEST(CommandLineParsing, AValueIsTheNextArgumentWhateverItIs) {
    // The URL is the text "--offline", which the client rejects later; offline stays false.
    auto const url = parsed({"--url", "--offline"});
    EXPECT_EQ(url.settings.url, "--offline");
    EXPECT_FALSE(url.options.offline);

    // The last occurrence wins, and both spellings of the move target set the same value.
    auto const moves = parsed({"--move-game", "a", "--install-dir", "b", "--state", "x", "--state", ""});
    EXPECT_EQ(moves.settings.moveTarget, "b");
    // A later empty value replaces "x" and is not ignored, so an option can be reset by giving it
    // again.
    EXPECT_TRUE(moves.settings.state.empty());
    EXPECT_EQ(parsed({"--width", "1200", "--width", "1400"}).options.width, 1400);
    // --help is taken here as the value of --state, so it does not count as a request for help.
    EXPECT_EQ(parsed({"--state", "--help"}).answer, Answer::none);
}

TEST(ModeSelection, PrecedenceOfTheRunModes) {
    struct Case {
        std::vector<std::string> arguments;
        // Rows name only the fields that matter and the others keep the defaults of Selection, so
        // changing a default there changes what many rows expect.
        Selection expected;
    };
    // The plain window selection, shared by the rows where nothing more specific is chosen. Rows
    // that hold the launcher back from switching spell out a selection without startupSwitch.
    Selection const window{.mode = Mode::window, .startupSwitch = true};
    // Parsing stops at the first answer: after --help an unknown --bogus is not refused, and with
    // --help a width of 5 is not checked against its range. Between --help and --launcher-version,
    // the one given first wins. For the modes the position on the line does not count: --check
    // before --download-status still selects downloadStatus. A move target given and then emptied
    // leaves no move, as the last value counts.
    std::vector<Case> const cases = {
        // The answers come first, whatever else is given, and take no lock.
        {{"--help"}, {.mode = Mode::help, .lock = false}},
        {{"--check", "--help", "--bogus"}, {.mode = Mode::help, .lock = false}},
        {{"--width", "5", "--help"}, {.mode = Mode::help, .lock = false}},
        {{"--help", "--launcher-version"}, {.mode = Mode::help, .lock = false}},
        {{"--launcher-version"}, {.mode = Mode::version, .lock = false}},
        {{"--url", "ftp://x", "--launcher-version"}, {.mode = Mode::version, .lock = false}},
        {{"--launcher-version", "--help"}, {.mode = Mode::version, .lock = false}},
        {{"--create-shortcut", "d", "--telemetry-flush", "--launcher-version"}, {.mode = Mode::version, .lock = false}},

        // Then the modes, in their order.
        {{"--create-shortcut", "d", "--machine-info", "--telemetry-flush", "--move-game", "m", "--uninstall-game",
          "--pause-download", "--download-status", "--check"},
         {.mode = Mode::shortcut}},
        {{"--create-shortcut", "d", "--telemetry-flush"}, {.mode = Mode::shortcut}},
        {{"--machine-info", "--telemetry-flush", "--move-game", "m", "--uninstall-game"}, {.mode = Mode::machineInfo}},
        {{"--machine-info", "--uninstall-game"}, {.mode = Mode::machineInfo}},
        {{"--telemetry-flush"}, {.mode = Mode::statisticsFlush, .lock = false}},
        {{"--telemetry-flush", "--move-game", "m", "--uninstall-game", "--check"},
         {.mode = Mode::statisticsFlush, .lock = false}},
        {{"--uninstall-game", "--pause-download", "--download-status", "--check"}, {.mode = Mode::uninstallGame}},
        {{"--pause-download"}, {.mode = Mode::downloadStatus, .pause = true}},
        {{"--pause-download", "--check"}, {.mode = Mode::downloadStatus, .pause = true}},
        {{"--download-status"}, {.mode = Mode::downloadStatus}},
        {{"--check", "--download-status"}, {.mode = Mode::downloadStatus}},
        {{"--check"}, {.mode = Mode::checkFamily}},
        {{"--install"}, {.mode = Mode::checkFamily}},
        {{"--check-launcher"}, {.mode = Mode::checkFamily}},
        {{"--update-launcher"}, {.mode = Mode::checkFamily}},
        {{"--offline", "--check"}, {.mode = Mode::checkFamily}},

        // A move runs first and the selection goes on.
        {{"--move-game", "m"}, {.mode = Mode::installationDirectory, .move = true}},
        {{"--install-dir", "m"}, {.mode = Mode::installationDirectory, .move = true}},
        {{"--move-game", "m", "--uninstall-game", "--pause-download"}, {.mode = Mode::uninstallGame, .move = true}},
        {{"--move-game", "m", "--pause-download"}, {.mode = Mode::downloadStatus, .move = true, .pause = true}},
        {{"--move-game", "m", "--download-status"}, {.mode = Mode::downloadStatus, .move = true}},
        {{"--move-game", "m", "--check"}, {.mode = Mode::checkFamily, .move = true}},

        // Empty directories select nothing.
        {{"--move-game", ""}, window},
        {{"--create-shortcut", ""}, window},
        {{"--create-shortcut", "", "--machine-info"}, {.mode = Mode::machineInfo}},
        {{"--move-game", "m", "--move-game", ""}, window},

        // The window: only frames and --no-self-update keep it from switching releases.
        {{}, window},
        {{"--offline"}, window},
        {{"--offline", "--width", "1400", "--poll-seconds", "5", "--capture", "c.png"}, window},
        {{"--frames", "1"}, {.mode = Mode::window}},
        {{"--no-self-update"}, {.mode = Mode::window}},
        {{"--frames", "0", "--diagnostics", "g.json"}, window},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // Goes through the parser and then the selection, so a row also fails if its arguments are
        // refused. Comparing the descriptions checks the mode and its four flags at once.
        EXPECT_EQ(describe(selectMode(parsed(c.arguments))), describe(c.expected));
    }
}
