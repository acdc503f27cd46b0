/*
 * Calls kes::createDesktopShortcut on real temporary folders and compares the desktop entry it
 * writes with text built by entryFile. A successful case plants a stub launcher with fakeLauncher,
 * makes the call, then checks the returned path, the file's content or both; most of them also
 * pass the file to desktop-file-validate. Failures are compared by exception text through
 * messageOf, apart from one filesystem error checked by type. One test changes the working
 * directory and another changes SDL's environment, which are shared by the whole process, so the
 * order of steps inside those two matters.
 */
#include "desktop_shortcut.h"
#include "process.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kes::test::readFile;
using kes::test::runProcess;
using kes::test::TempDir;
using kes::test::writeFile;

namespace {

// Both arguments are inserted as they come, so the caller passes exec already quoted and folder
// already escaped. Path and Icon share one folder because the icon is expected beside the
// launcher.
std::string entryFile(std::string const& exec, std::string const& folder) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Kestrane\n"
           "Comment=Kestrane — Vexmoria\n"
           "Exec=" + exec + "\n"
           "Path=" + folder + "\n"
           "Icon=" + folder + "/kestrane.png\n"
           "Terminal=false\n"
           "Categories=Game;\n";
}

// desktop-file-validate exits with 1 on errors; warnings and hints are fine.
void expectValid(fs::path const& file) {
    auto const result = runProcess({"/usr/bin/desktop-file-validate", file.string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("error:"), std::string::npos) << result.out;
}

// Only the presence of this file matters to the tests, which never start it. Parent folders are
// created too, so a case can name a folder that does not exist yet.
fs::path fakeLauncher(fs::path const& folder) {
    fs::create_directories(folder);
    writeFile(folder / "kestrane_launcher", "#!/bin/sh\n");
    return folder / "kestrane_launcher";
}

// Turns a thrown exception into text that a table can compare. A call that returns normally yields
// "(no failure)", so a missing exception shows up as a mismatch instead of passing unnoticed.
std::string messageOf(auto const& call) {
    try {
        call();
    } catch (std::exception const& error) {
        return error.what();
    }
    return "(no failure)";
}

} // namespace

TEST(DesktopShortcut, EscapesAndQuotesEveryPath) {
    struct Case {
        std::string folder;  // one path component holding the characters under test
        std::string quoted;  // how it must read inside a quoted Exec argument
        std::string escaped; // how it must read on the Path and Icon lines
    };
    // Exec passes through two layers: argument quoting, then the escaping of the key file. For
    // cost$HOME, quoting gives cost\$HOME and escaping doubles that backslash; a single backslash
    // becomes two, then four. A percent sign is doubled only in Exec, where it would start a field
    // code. Tabs and line feeds are touched by the second layer alone, so they read the same in
    // both columns.
    std::vector<Case> const cases = {
        {"plain", "plain", "plain"},
        {"with two  spaces", "with two  spaces", "with two  spaces"},
        {"cost$HOME", R"(cost\\$HOME)", "cost$HOME"},
        {"100%u", "100%%u", "100%u"},
        {R"(back\slash)", R"(back\\\\slash)", R"(back\\slash)"},
        {"tab\there", R"(tab\there)", R"(tab\there)"},
        {"line\nfeed", R"(line\nfeed)", R"(line\nfeed)"},
        {R"(say "hi")", R"(say \\"hi\\")", R"(say "hi")"},
        {"back`quote`", R"(back\\`quote\\`)", "back`quote`"},
        {"Jeux d’été", "Jeux d’été", "Jeux d’été"},
    };
    TempDir temp;
    auto const base = temp.path().string();
    // The base path goes unescaped into the expected text, so a temporary folder with special
    // characters in its own name would spoil every comparison. The test stops here in that case.
    ASSERT_EQ(base.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-"),
              std::string::npos);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        auto const launcher = fakeLauncher(temp / c.folder);
        // The target folder carries the special characters as well, yet must not appear anywhere
        // in the entry.
        auto const target = temp / ("desktop of " + c.folder) / "nested";
        fs::create_directories(target);
        // An earlier, longer entry with other bits must be fully replaced.
        writeFile(target / "kestrane-launcher.desktop", std::string(4096, '#'));
        // Sets exactly 0666 whatever the umask, so the 0755 checked below has to come from
        // createDesktopShortcut.
        fs::permissions(target / "kestrane-launcher.desktop", fs::perms(0666), fs::perm_options::replace);

        auto const file = kes::createDesktopShortcut(launcher, temp / c.folder / "state", target);

        EXPECT_EQ(file, target / "kestrane-launcher.desktop");
        auto const exec = "\"" + base + "/" + c.quoted + "/kestrane_launcher\" --state \"" + base + "/" + c.quoted +
                          "/state\"";
        EXPECT_EQ(readFile(file), entryFile(exec, base + "/" + c.escaped));
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
        expectValid(file);
    }
}

// A launcher started with another service than the default writes an entry
// that reaches the same service, quoted like any other argument.
TEST(DesktopShortcut, NamesTheServiceItWasGiven) {
    struct Case {
        std::string url, exec;
    };
    // An empty address adds no option at all, and plain http on the loopback address also brings
    // --allow-local-http. In the last case %20 becomes %%20 and $ becomes \\$, the same two layers
    // as for paths.
    std::vector<Case> const cases = {
        {"", ""},
        {"https://miroir.example/kestrane-desktop", R"( --url "https://miroir.example/kestrane-desktop")"},
        {"http://127.0.0.1:8080/kestrane-desktop",
         R"( --url "http://127.0.0.1:8080/kestrane-desktop" --allow-local-http)"},
        {"https://x.example/a%20b$c", R"( --url "https://x.example/a%%20b\\$c")"},
    };
    TempDir temp;
    auto const launcher = fakeLauncher(temp / "bin");
    auto const base = temp.path().string();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        // The cases share one output folder, so each entry after the first replaces the one before
        // it.
        auto const file = kes::createDesktopShortcut(launcher, temp / "state", temp / "out", c.url);
        EXPECT_EQ(readFile(file),
                  entryFile("\"" + base + "/bin/kestrane_launcher\" --state \"" + base + "/state\"" + c.exec,
                            base + "/bin"));
        expectValid(file);
    }
}

TEST(DesktopShortcut, RelativePathsResolveAgainstTheWorkingDirectory) {
    TempDir temp;
    fakeLauncher(temp / "bin");
    auto const previous = fs::current_path();
    fs::current_path(temp.path());
    auto const file = kes::createDesktopShortcut("bin/kestrane_launcher", "state", "a/b/c");
    // Restored before the checks, because the temporary folder is deleted at the end of the test
    // and should not still be the working directory then.
    fs::current_path(previous);

    // Nothing created a/b/c beforehand, so the call has to make the missing folders itself.
    EXPECT_EQ(file, temp / "a/b/c/kestrane-launcher.desktop");
    auto const base = temp.path().string();
    EXPECT_EQ(readFile(file), entryFile("\"" + base + "/bin/kestrane_launcher\" --state \"" + base + "/state\"",
                                        base + "/bin"));
}

TEST(DesktopShortcut, Failures) {
    TempDir temp;
    auto const launcher = fakeLauncher(temp / "bin");
    fs::create_directories(temp / "not a launcher");
    writeFile(temp / "a file", "");
    writeFile(temp / "elsewhere", "keep me\n");
    fs::create_directories(temp / "linked");
    // A link already sits at the entry's name and points to a file outside the target folder.
    // Writing through it would overwrite that file, which is why its content is checked at the
    // end.
    fs::create_symlink(temp / "elsewhere", temp / "linked/kestrane-launcher.desktop");
    struct Case {
        char const* name;
        fs::path executable, directory;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"missing launcher", temp / "bin/kestrane", temp / "out", "Exécutable du lanceur introuvable pour le raccourci."},
        {"launcher is a folder", temp / "not a launcher", temp / "out",
         "Exécutable du lanceur introuvable pour le raccourci."},
        {"no launcher given", {}, temp / "out", "Exécutable du lanceur introuvable pour le raccourci."},
        {"link at the entry's name", launcher, temp / "linked", "Écriture du raccourci bureau impossible."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { kes::createDesktopShortcut(c.executable, temp / "state", c.directory); }),
                  c.message);
    }
    // The launcher is checked before the target folder is created, so a refused call leaves no
    // empty folder behind.
    EXPECT_FALSE(fs::exists(temp / "out"));
    EXPECT_EQ(readFile(temp / "elsewhere"), "keep me\n");
    // A folder cannot be created below a regular file; this error reaches the caller as a
    // filesystem_error rather than as one of the messages above.
    EXPECT_THROW(kes::createDesktopShortcut(launcher, temp / "state", temp / "a file/below"), fs::filesystem_error);
}

// SDL keeps the desktop folder once it has found one, so both outcomes are
// checked in one test, the failing lookup first.
TEST(DesktopShortcut, DefaultsToTheDesktopFolderSdlKnows) {
    TempDir home;
    auto const launcher = fakeLauncher(home / "bin");
    SDL_Environment* environment = SDL_GetEnvironment();
    ASSERT_NE(environment, nullptr);
    // SDL reads its own copy of the environment, which setenv does not change, hence the SDL
    // calls. With both variables gone it has no place to look for the desktop folder.
    SDL_UnsetEnvironmentVariable(environment, "XDG_CONFIG_HOME");
    SDL_UnsetEnvironmentVariable(environment, "HOME");
    EXPECT_EQ(messageOf([&] { kes::createDesktopShortcut(launcher, home / "state", {}); }),
              "Dossier du bureau introuvable.");

    SDL_SetEnvironmentVariable(environment, "HOME", home.path().c_str(), true);
    // SDL replaces $HOME in this file with the temporary home, so the real desktop of whoever runs
    // the test is left alone. An empty directory argument is what selects this lookup.
    writeFile(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Mon bureau\"\n");
    auto const file = kes::createDesktopShortcut(launcher, home / "state", {});
    EXPECT_EQ(file, home / "Mon bureau/kestrane-launcher.desktop");
    EXPECT_TRUE(fs::is_regular_file(file));
    expectValid(file);
}
