// Process entry of the launcher: options, run modes, exit status.
#pragma once

#include "options.h"
#include "utf8.h"

#include <string>
#include <vector>

namespace kes {

// Runs one launcher invocation; arguments[0] is the program name. Returns the
// exit status (0 or 1); every failure is reported on standard error. Does not
// return when the window path restarts into an installed launcher release.
int launcherMain(std::vector<std::string> const& arguments);

} // namespace kes
