/*
 * Runs the real launcher executable with chosen arguments and compares its exit status, standard
 * output and exact error text. The fixture gives each test a temporary home and an environment
 * without a display, so a run cannot open a window or touch the user's own data. Most cases end
 * with `--download-status`, a quick mode reached only after the options are parsed and the state
 * directory is prepared and locked. Several tests then look at the files left behind, since the
 * lock file tells whether a run got that far.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kes::test::ProcessResult;
using kes::test::runProcess;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// `home` stands for the user's home directory, so the default state directory falls inside it and
// disappears with the test.
class CommandLine : public ::testing::Test {
protected:
    TempDir home;
    // XDG_DATA_HOME is blanked because a value from the machine running the tests would take the
    // default state directory out of `home`. The blank displays and the offscreen driver keep the
    // run away from a real desktop.
    ProcessResult launcher(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), KES_LAUNCHER);
        return runProcess(arguments, {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}, {"DISPLAY", ""},
                                      {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "offscreen"}});
    }
    // The option goes in front, not at the end, because some cases finish on an option that lacks
    // its value: {"--check", "--width"} followed by `--state` would hand that to `--width`.
    std::vector<std::string> withState(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--state", (home / "state").string()});
        return arguments;
    }
};

// Compared byte for byte with the start of the help text, newline included.
constexpr char usageLine[] =
    "Kestrane launcher [--offline] [--check | --install | --check-launcher | --update-launcher] "
    "[--state path] [--url https://...]\n";

// Every option the launcher takes.
std::vector<std::string> const everyOption = {
    "--state",          "--check",          "--url",          "--install",        "--offline",
    "--allow-local-http", "--no-self-update", "--check-launcher", "--update-launcher", "--move-game",
    "--install-dir",    "--uninstall-game", "--download-status", "--pause-download", "--poll-seconds",
    "--machine-info",   "--telemetry-flush", "--create-shortcut", "--frames",         "--capture",
    "--diagnostics",    "--width",          "--height",       "--limit-rate",     "--launcher-version",
    "--help",
};

// A fresh run each time. Tests that use it as the expected answer check when the help appears; its
// content is checked against the option table.
std::string help() { return runProcess({KES_LAUNCHER, "--help"}).out; }

} // namespace

// Which answer or mode wins, and every parsing failure, are tables in the
// command-line unit test; these cases run the real process once per kind.
// The usage line first, then one French line per option; the manual names them all too.
TEST_F(CommandLine, HelpAndManualListEveryOption) {
    auto const text = help();
    ASSERT_TRUE(text.starts_with(usageLine)) << text;
    std::string const manual = kes::test::readFile(fs::path(KES_SOURCE_DIR) / "packaging/kestrane-launcher.1");
    for (auto const& option : everyOption) {
        SCOPED_TRACE(option);
        // The newline, two spaces and trailing space make this match whole names at the start of a
        // line: searching for `--check` does not stop at `--check-launcher`.
        auto const line = text.find("\n  " + option + " ");
        ASSERT_NE(line, std::string::npos);
        EXPECT_EQ(text.find("\n  " + option + " ", line + 1), std::string::npos) << "listed twice";
        std::string escaped;
        // Manual pages write a literal hyphen as \-, so `--check` is looked up as \-\-check.
        for (char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        // An entry of its own: ".B --switch" or ".BI --option \" value\"".
        bool const entry = manual.find(".B " + escaped + "\n") != std::string::npos ||
                           manual.find(".BI " + escaped + " \"") != std::string::npos;
        EXPECT_TRUE(entry) << escaped;
    }
    auto const lines = std::count(text.begin(), text.end(), '\n');
    // Catches an option added to the help but not to the table: 26 options and five other lines,
    // the usage line among them, make 31.
    EXPECT_EQ(lines, static_cast<std::ptrdiff_t>(everyOption.size()) + 5) << text;
}

TEST_F(CommandLine, InformationalAnswersComeFirst) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    };
    // The second and fourth cases carry values that would be refused in a normal run, a width of 5
    // and an ftp address, yet the answer still comes with status 0. The newline is a separate
    // literal because a raw string would keep the backslash as it is.
    std::vector<Case> const cases = {
        {{"--help"}, 0, help(), ""},
        {{"--width", "5", "--help"}, 0, help(), ""},
        {{"--launcher-version"}, 0, R"({"platform":"linux-x64","updateProtocol":1,"version":"0.3.0"})" "\n", ""},
        {{"--url", "ftp://x", "--launcher-version"}, 0,
         R"({"platform":"linux-x64","updateProtocol":1,"version":"0.3.0"})" "\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        auto const r = launcher(c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Run without `--state`, these answers must not create even the parent of the default state
    // directory.
    EXPECT_FALSE(fs::exists(home / ".local/share/Nivrocast"));
}

TEST_F(CommandLine, ParsingAndRangeFailures) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // A missing value, an unknown word, text that is no number and a number out of range each have
    // their own message. 999 is the first width below the minimum of 1000. In the `--url` case,
    // `--offline` is taken as the option's value, not as a switch, and then refused as an address.
    std::vector<Case> const cases = {
        {{"--check", "--width"}, "Valeur manquante : --width\n"},
        {{"check"}, "Option inconnue : check\n"},
        {{"--width", "wide"}, "stoi : --width attend un nombre entier de 1000 à 7680, pas « wide ».\n"},
        {{"--frames", "abc"}, "stoi : --frames attend un nombre entier positif ou nul, pas « abc ».\n"},
        {{"--width", "999"}, "Options du lanceur invalides. --width attend un nombre entier de 1000 à 7680, pas 999.\n"},
        {{"--width", "10"}, "Options du lanceur invalides. --width attend un nombre entier de 1000 à 7680, pas 10.\n"},
        {{"--url", "--offline"}, "Une adresse HTTPS est requise.\n"},
        {{"--url", "http://localhost:80"}, "Une adresse HTTPS est requise.\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        auto const r = launcher(withState(c.arguments));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Numbers are read as std::stoi does: leading spaces and a plus sign are skipped and reading stops
// at the first other character, so "1280px" gives 1280 and " +640" gives 640. 7680 is the highest
// width allowed.
TEST_F(CommandLine, ValuesInRangeAreAccepted) {
    // These pass parsing and the range check; the run then reaches its mode (a quick one here).
    for (std::vector<std::string> const& arguments : std::vector<std::vector<std::string>>{
             {"--width", "1280px"},
             {"--width", "7680", "--height", " +640", "--poll-seconds", "3600", "--frames", "0"}}) {
        SCOPED_TRACE(arguments[1]);
        auto with = withState(arguments);
        with.push_back("--download-status");
        auto const r = launcher(with);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The lock file proves that the run went past the options and reached the state directory.
        EXPECT_TRUE(fs::exists(home / "state/launcher.lock"));
    }
}

TEST_F(CommandLine, StateDirectoryDefaultsToThePreferencePath) {
    // The result is ignored: what matters here is where the files appear.
    launcher({"--download-status"});
    auto const lock = home / ".local/share/Nivrocast/Kestrane/launcher.lock";
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_TRUE(fs::is_directory(home / ".local/share/Nivrocast/Kestrane/objects"));
    struct stat info {};
    ASSERT_EQ(stat(lock.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions, which must be
    // read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);

    // An empty --state counts as no --state.
    fs::remove(lock);
    launcher({"--state", "", "--download-status"});
    EXPECT_TRUE(fs::exists(lock));
}

TEST_F(CommandLine, RelativeStateResolvesAgainstTheWorkingDirectory) {
    auto const r = launcher({"--state", "relative-state-dir", "--download-status"});
    EXPECT_TRUE(fs::exists(fs::current_path() / "relative-state-dir/launcher.lock")) << r.err;
    // This folder lies outside the temporary home, in the test program's own working directory, so
    // nothing else would delete it.
    fs::remove_all(fs::current_path() / "relative-state-dir");
}

// A state directory that cannot be made or resolved is named, in French.
TEST_F(CommandLine, AStateDirectoryThatCannotBeMadeIsNamed) {
    // An ordinary file in the middle of a path, so that no directory can be made below it. The
    // other case relies on /proc, where even root cannot create a folder.
    writeFile(home / "file", "");
    struct Case {
        std::string state;
        std::string err;
    };
    std::vector<Case> const cases = {
        {"/proc/kestrane-state", "Création du dossier impossible : /proc/kestrane-state (chemin introuvable).\n"},
        {(home / "file/state").string(),
         "Création du dossier impossible : " + (home / "file/state").string() + " (un fichier occupe le chemin).\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        auto const r = launcher({"--state", c.state, "--download-status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }

    // A relative state directory when the working directory has been deleted.
    auto const gone = home / "gone";
    fs::create_directory(gone);
    // The shell enters the folder, deletes it, then becomes the launcher through exec, which keeps
    // the deleted working directory and makes the exit status the launcher's own. The "sh" after
    // the script fills $0, so the folder is $1 and the program $2; passing them as arguments
    // spares any quoting of paths.
    auto const r = runProcess({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --state relative --download-status",
                               "sh", gone.string(), KES_LAUNCHER},
                              {{"HOME", home.path().string()}, {"DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "offscreen"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Dossier des données introuvable : relative (le dossier courant n’existe plus).\n");
}

TEST_F(CommandLine, OneLauncherPerStateDirectory) {
    fs::create_directories(home / "state");
    // The test plays the other launcher by holding an exclusive flock on the same file. The
    // directory is made beforehand because O_CREAT creates the file but not its parents.
    int const fd = open((home / "state/launcher.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    auto const locked = launcher(withState({"--download-status"}));
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err, "Un autre lanceur est déjà ouvert.\n");
    // Informational answers do not need the lock, so they work while another launcher is open.
    EXPECT_EQ(launcher(withState({"--help"})).status, 0);
    EXPECT_EQ(launcher(withState({"--launcher-version"})).status, 0);

    // Another state directory is not excluded.
    auto const other = launcher({"--state", (home / "other").string(), "--download-status"});
    EXPECT_NE(other.err, "Un autre lanceur est déjà ouvert.\n");
    // Closing the descriptor releases the lock. The file itself stays, which shows that its mere
    // presence does not block a launcher.
    close(fd);

    auto const unlocked = launcher(withState({"--download-status"}));
    EXPECT_NE(unlocked.err, "Un autre lanceur est déjà ouvert.\n");
}

TEST_F(CommandLine, ALockThatCannotBeMadeIsNotAnotherLauncher) {
    // Nobody holds these locks: the message must say what is really wrong.
    fs::create_directories(home / "state/launcher.lock");
    // A directory sits where the lock file should be, so it cannot be opened for writing.
    auto const directory = launcher(withState({"--download-status"}));
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "Verrou du lanceur inutilisable : " + (home / "state/launcher.lock").string() + "\n");

    // A state directory on a read-only filesystem (root may mount one; others skip this part).
    auto const readOnly = home / "read-only";
    // Made while the folder is still writable, so that the launcher does not fail earlier for want
    // of them.
    fs::create_directories(readOnly / "objects");
    fs::create_directories(readOnly / "releases");
    // Two steps are needed because Linux ignores the read-only flag on the call that creates a
    // bind mount; the remount then applies it to this mount alone.
    if (::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::umount(readOnly.c_str());
        // The unmount before this covers a bind that worked followed by a remount that did not;
        // when the bind itself failed it has nothing to undo.
        GTEST_SKIP() << "cannot mount a read-only folder here";
    }
    auto const result = launcher({"--state", readOnly.string(), "--download-status"});
    ::umount(readOnly.c_str());
    // Checked only after the unmount, so a failed expectation cannot leave the mount in place and
    // keep the temporary home from being deleted.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Dossier du lanceur en lecture seule : " + readOnly.string() + "\n");
}
