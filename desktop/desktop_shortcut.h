// Desktop entry writer: a "kestrane-launcher.desktop" file that starts the
// launcher with its state directory, for the player's desktop or any folder.
//
// Implemented:
//  - the ten-line entry (name, comment, command line, working folder, icon,
//    category) with the format's string escapes and command-line quoting;
//  - the player's desktop folder as the default target, created when missing.
// Left out: no entry under the applications menu, and the icon file beside the
// executable is referenced, never copied or checked.
#pragma once

#include <filesystem>
#include <string>

namespace kes {

// Writes DIRECTORY/kestrane-launcher.desktop in place (created or truncated,
// then mode 0755) so that it starts `executable --state state`, and returns the
// file's absolute path. An empty `directory` means the desktop folder SDL
// knows for the player; a missing target folder is created with its parents.
// Throws "Exécutable du lanceur introuvable pour le raccourci." when
// `executable` is not a regular file, "Dossier du bureau introuvable." when no
// folder is given and SDL knows none, "Écriture du raccourci bureau
// impossible." when the file can't be opened, written or closed, and the
// system's error when the folder can't be created or the mode can't be set.
// A non-empty `serviceUrl` (a launcher started with another service than the
// default one) is added to the command line as `--url serviceUrl`, followed
// by `--allow-local-http` when it is an http:// address.
std::filesystem::path createDesktopShortcut(std::filesystem::path const& executable, std::filesystem::path const& state,
                                            std::filesystem::path const& directory,
                                            std::string const& serviceUrl = {});

} // namespace kes
