/*
 * Installs small scripts as the game, starts them with kes::play and checks what the new process
 * received. install lays out a release and its current.json under the client's state directory,
 * play returns a process id, and waitFor collects the exit status. The script's record files and
 * game.log are read after that wait, since they may be incomplete before it. Started processes
 * have to be reaped, because the last test expects this process to have no child left.
 */
#include "game_launch.h"
#include "manifest_builder.h"
#include "process.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace fs = std::filesystem;
using kes::test::readFile;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// The .example domain is reserved, so no real service can answer at this address.
constexpr char serviceUrl[] = "https://updates.example/kestrane-desktop";

// A game that records what it was given into RECORD/ and exits with 3.
std::string recordingGame(fs::path const& record) {
    // The record folder must exist before the script runs, and its path may not contain a single
    // quote because the script wraps it in them. Arguments are separated by NUL bytes, so spaces
    // and line breaks inside one survive. Status 3 cannot be confused with success or with the 127
    // of a failed start.
    return "#!/bin/sh\n"
           "record='" + record.string() + "'\n"
           "printf '%s\\0' \"$0\" \"$@\" > \"$record/arguments\"\n"
           // The environment as execve gave it, before the shell folds duplicates.
           "tr '\\0' '\\n' < /proc/$$/environ | grep -a '^LD_LIBRARY_PATH=' > \"$record/library\"\n"
           "printf '%s' \"${KES_LAUNCH_MARKER-unset}\" > \"$record/marker\"\n"
           "pwd -P > \"$record/directory\"\n"
           "echo \"game out $#\"\n"
           "echo 'game err' >&2\n"
           "exit 3\n";
}

// Lays out an installed game release whose "kestrane" holds `game`.
fs::path install(fs::path const& root, std::string const& game, bool executable = true) {
    kes::test::Release release;
    release.files = {{"kestrane", game, executable}};
    auto const manifest = kes::test::manifestOf(release);
    // The folder is named after the manifest's revision, which ties current.json to the files on
    // disk.
    auto const directory = root / "releases" / manifest.at("revision").get<std::string>();
    for (auto const& file : kes::test::filesOf(release)) {
        fs::create_directories((directory / file.path).parent_path());
        writeFile(directory / file.path, file.content);
        fs::permissions(directory / file.path, file.executable ? fs::perms(0755) : fs::perms(0644),
                        fs::perm_options::replace);
    }
    kes::updates::atomicJson(root / "current.json", manifest);
    return directory;
}

int waitFor(std::int32_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal is reported as 128 plus its number, as shells do: SIGKILL, number 9, gives 137. A
    // killed game is therefore never taken for one that exited with 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each argument must end in a NUL byte, as the script's printf writes it. The bytes "a", NUL, "b
// c", NUL give the two entries "a" and "b c", and an empty argument stays as an empty string.
std::vector<std::string> recordedArguments(fs::path const& file) {
    std::vector<std::string> result;
    auto const text = readFile(file);
    for (std::size_t start = 0; start < text.size();) {
        auto const end = text.find('\0', start);
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Sets a variable for one test and puts the previous value back.
class ScopedVariable {
public:
    ScopedVariable(char const* name, char const* value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive the change.
        if (char const* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;
    ~ScopedVariable() {
        // A variable that was unset before is removed again, not left behind as an empty one.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Holds the pointer alone, so the name must outlive this object; the tests pass string
    // literals.
    char const* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(GameLaunch, ArgumentsEnvironmentAndDirectory) {
    struct Case {
        std::string state;
        bool editor;
        fs::path report;
    };
    // The \xff byte is not valid UTF-8, so paths have to travel as raw bytes. The relative report
    // path must arrive unchanged although the game starts in another folder.
    std::vector<Case> const cases = {
        {"state", false, {}},
        {"state with spaces", true, {}},
        {"état \xff du jeu", false, "rapport de session/é.json"},
        {"deux  espaces", true, "/tmp/rapport final.json"},
    };
    // The launcher's own library path must be replaced, not extended, while an unrelated variable
    // such as the marker passes through untouched.
    ScopedVariable library("LD_LIBRARY_PATH", "/launcher/own/lib:/more");
    ScopedVariable marker("KES_LAUNCH_MARKER", "kept as it was");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir temp;
        fs::create_directories(temp / "record");
        kes::updates::Client client(temp / c.state, serviceUrl, false);
        auto const root = install(client.stateDirectory, recordingGame(temp / "record"));

        auto const pid = kes::play(client, c.editor, c.report);
        EXPECT_EQ(waitFor(pid), 3);

        std::vector<std::string> expected = {(root / "kestrane").string(), "--root", root.string(), "--save",
                                             (client.stateDirectory / "progression.json").string()};
        if (c.editor) expected.push_back("--editor");
        if (!c.report.empty()) expected.insert(expected.end(), {"--performance-report", c.report.string()});
        EXPECT_EQ(recordedArguments(temp / "record/arguments"), expected);
        // A duplicate entry in the environment would add a second line here, so equality also
        // proves that the variable was given once.
        EXPECT_EQ(readFile(temp / "record/library"), "LD_LIBRARY_PATH=" + (root / "lib").string() + "\n");
        EXPECT_EQ(readFile(temp / "record/marker"), "kept as it was");
        // pwd -P resolves symbolic links, so the expected path has to be resolved too.
        EXPECT_EQ(readFile(temp / "record/directory"), fs::canonical(root).string() + "\n");
        // play passes the save path on but does not create the file.
        EXPECT_FALSE(fs::exists(client.stateDirectory / "progression.json"));
    }
}

TEST(GameLaunch, LogHoldsOnlyTheLatestRun) {
    TempDir temp;
    fs::create_directories(temp / "record");
    kes::updates::Client client(temp / "state", serviceUrl, false);
    install(client.stateDirectory, recordingGame(temp / "record"));
    auto const log = client.stateDirectory / "game.log";

    EXPECT_EQ(waitFor(kes::play(client, true, "a long report path.json")), 3);
    // The count leaves out the program name: two for --root, two for --save, one for --editor and
    // two for the report make 7. The second run has the first two pairs alone, so 4.
    EXPECT_EQ(readFile(log), "game out 7\ngame err\n");
    EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600));

    EXPECT_EQ(waitFor(kes::play(client, false, {})), 3);
    EXPECT_EQ(readFile(log), "game out 4\ngame err\n");
}

TEST(GameLaunch, GameThatCannotRunEndsWith127) {
    struct Case {
        char const* name;
        std::string content;
        bool executable;
    };
    // In all three cases play still returns a process id, and the failure appears only as the exit
    // status. Handing the last file to a shell would also end with 127, but the shell's complaint
    // would land in the log, which must stay empty.
    std::vector<Case> const cases = {
        {"not executable", "#!/bin/sh\nexit 0\n", false},
        {"missing interpreter", "#!/nonexistent/interpreter\nexit 0\n", true},
        {"not a program", "plain bytes, no interpreter line\n", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        kes::updates::Client client(temp / "state", serviceUrl, false);
        install(client.stateDirectory, c.content, c.executable);
        writeFile(client.stateDirectory / "game.log", "output of an earlier run\n");

        EXPECT_EQ(waitFor(kes::play(client, false, {})), 127);
        EXPECT_EQ(readFile(client.stateDirectory / "game.log"), "");
    }
}

TEST(GameLaunch, NothingStartsWithoutAnInstalledGame) {
    TempDir temp;
    kes::updates::Client client(temp / "state", serviceUrl, false);
    auto const root = install(client.stateDirectory, recordingGame(temp / "record"));
    fs::remove(root / "kestrane");
    // The order matters: the first round has a manifest without its executable, the second has
    // neither.
    for (bool const withManifest : {true, false}) {
        SCOPED_TRACE(withManifest);
        if (!withManifest) fs::remove(client.stateDirectory / "current.json");
        try {
            kes::play(client, false, {});
            ADD_FAILURE() << "play started a game that is not installed";
        } catch (std::exception const& error) {
            EXPECT_STREQ(error.what(), "Installez d’abord le jeu.");
        }
        int status = 0;
        // With WNOHANG, a child still running would give 0 and a finished one its id. Only -1 with
        // ECHILD shows that no process was started at all.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_FALSE(fs::exists(client.stateDirectory / "game.log"));
    }
}
