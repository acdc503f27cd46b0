#include "restart.h"

#include "updater.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kes {

namespace {

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

fs::path comparable(fs::path path) {
    path = fs::weakly_canonical(path);
    // weakly_canonical keeps the empty last element of "dir/" when that part does not exist.
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

} // namespace

bool sameDirectory(fs::path const& a, fs::path const& b) { return comparable(a) == comparable(b); }

void restartInto(fs::path const& root, std::vector<std::string> const& arguments) {
    std::string const executable = (root / updates::launcherExecutable).string();
    std::vector<std::string> list = arguments;
    if (list.empty()) list.emplace_back();
    list.front() = executable;
    std::vector<char*> argv;
    for (auto& argument : list) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The release carries its own libraries; an earlier value would point at another build's.
    if (::setenv("LD_LIBRARY_PATH", (root / "lib").c_str(), 1) == 0) ::execv(executable.c_str(), argv.data());
    fail("Redémarrage du lanceur impossible.");
}

} // namespace kes
