// The run modes that work without a window: each prints one JSON document
// (or, for --help, the usage line) on standard output, followed by a line feed.
//
// Implemented: the two answers, and the command-line modes on the process's
// one client: desktop shortcut, machine profile, statistics upload, move,
// uninstallation, download status and pause, the check family and the
// installation directory. Compact documents except the check family's
// manifest, indented by 2. Progress goes to standard error only when it is a
// terminal (terminal_progress.h).
#pragma once

#include "command_line.h"
#include "mode_selection.h"

namespace kes {

namespace updates {
class Client;
}

// --help: the usage line, then every option with one line each.
void printUsage();

// --launcher-version: platform, update protocol and version, compact.
void printVersion();

// Runs the move and the pause `selection` asks for, then its mode, which is
// one of the command-line modes (neither an answer nor the window), on
// `client`. Throws the message of the operation that failed; what that
// operation left on disk is its own business.
void runCommandLineMode(updates::Client& client, Selection const& selection, Settings const& settings);

} // namespace kes
