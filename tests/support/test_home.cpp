// Linked into every test program as an object of its own: a static library
// would drop this file, and the home must be in place before main().
#include "test_home.h"

#include <cstdlib>
#include <optional>

namespace fs = std::filesystem;

namespace kes::test {

fs::path testHome() {
    char const* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path();
}

EnvChanges homeAt(fs::path const& home) {
    EnvChanges const variables = {{"HOME", home.string()},
                                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                                  {"XDG_DATA_HOME", (home / ".local/share").string()},
                                  {"XDG_STATE_HOME", (home / ".local/state").string()},
                                  {"XDG_CACHE_HOME", (home / ".cache").string()},
                                  {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
    for (auto const& [name, folder] : variables) fs::create_directories(folder);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    return variables;
}

namespace {

class OwnHome {
public:
    OwnHome() {
        fs::path home;
        // Only a folder CTest named is emptied: HOME alone might be the player's.
        if (char const* named = std::getenv("KES_TEST_HOME"); named && *named) {
            home = named;
            std::error_code ignored;
            fs::remove_all(home, ignored);
        } else {
            temporary_.emplace();
            home = temporary_->path();
        }
        // Before main(): no other thread reads the environment yet.
        for (auto const& [name, value] : homeAt(home)) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::optional<TempDir> temporary_;
};

OwnHome const ownHome;

} // namespace

} // namespace kes::test
