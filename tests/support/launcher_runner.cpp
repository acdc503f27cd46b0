/*
 * Builds the launcher's command line from a runner's fields in one place, then either runs it to
 * completion or starts it in the background with the same arguments and environment.
 */
#include "launcher_runner.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace kes::test {

// KES_TEST_LAUNCHER runs the same tests against another build of the launcher,
// for instance an older one, to see which of them it fails.
fs::path launcherProgram() {
    // A variable set to nothing counts as unset. Each runner calls this for its default program,
    // so the variable is read whenever a runner is made.
    char const* other = std::getenv("KES_TEST_LAUNCHER");
    return other && *other ? fs::path(other) : fs::path(KES_LAUNCHER);
}

// SDL's offscreen driver lets video start without a display server.
EnvChanges headless() { return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEO_DRIVER", "offscreen"}}; }

LauncherRunner::LauncherRunner(fs::path state, std::string url, EnvChanges environment)
    : state(std::move(state)), url(std::move(url)), environment(std::move(environment)) {}

std::vector<std::string> LauncherRunner::command(std::vector<std::string> const& arguments) const {
    std::vector<std::string> all = {program.string(), "--state", state.string()};
    // Without a URL both options are left out.
    if (!url.empty()) all.insert(all.end(), {"--url", url, "--allow-local-http"});
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

ProcessResult LauncherRunner::run(std::vector<std::string> const& arguments) const {
    return runProcess(command(arguments), environment);
}

std::unique_ptr<Child> LauncherRunner::start(std::vector<std::string> const& arguments, fs::path const& out,
                                             fs::path const& err) const {
    return std::make_unique<Child>(command(arguments), environment, out, err);
}

} // namespace kes::test
