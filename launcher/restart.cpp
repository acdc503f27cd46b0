#include "restart.h"

#include "subprocess.h"
#include "updater.h"

#include <unistd.h>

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
    // The release carries its own libraries; an earlier value would point at another build's.
    auto environment = environmentWith({{"LD_LIBRARY_PATH", (root / "lib").string()}});
    ::execve(executable.c_str(), pointerArray(list).data(), pointerArray(environment).data());
    fail("Redémarrage du lanceur impossible.");
}

} // namespace kes
