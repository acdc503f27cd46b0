// kestrane_launcher as a subprocess: the build's program (or a copy of it) on
// one state directory, pointed at a service when a test gives its address,
// in the test's home (see test_home.h) plus whatever variables a case adds.
#pragma once

#include "process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// The build's kestrane_launcher.
std::filesystem::path launcherProgram();

// No display at all: what the command-line modes and the demo game get when
// they must not open a window.
EnvChanges headless();

struct LauncherRunner {
    // With a URL, "--url URL --allow-local-http" follow "--state STATE".
    explicit LauncherRunner(std::filesystem::path state, std::string url = {}, EnvChanges environment = {});

    // PROGRAM --state STATE [--url URL --allow-local-http] ARGUMENTS...
    std::vector<std::string> command(std::vector<std::string> const& arguments) const;
    // Runs to the end and returns its status and output.
    ProcessResult run(std::vector<std::string> const& arguments) const;
    // Started in the background, its output in files; killed with the Child.
    std::unique_ptr<Child> start(std::vector<std::string> const& arguments, std::filesystem::path const& out,
                                 std::filesystem::path const& err) const;

    std::filesystem::path state;
    std::string url;
    EnvChanges environment;  // on top of the test's own
    std::filesystem::path program = launcherProgram();
};

} // namespace kes::test
