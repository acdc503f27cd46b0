#include "desktop_shortcut.h"

#include "descriptor.h"
#include "utf8.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace kes {

namespace {

constexpr char fileName[] = "kestrane-launcher.desktop";

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// A string value of the desktop entry format: only these four need escapes.
std::string entry(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char const c : text) {
        switch (c) {
        case '\\': result += "\\\\"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default: result += c;
        }
    }
    return result;
}

// One argument of the Exec key: quoted, with the characters the format
// reserves inside quotes backslashed and "%" doubled so it is no field code;
// the whole is then a string value, which doubles those backslashes again.
std::string argument(fs::path const& path) {
    std::string quoted = "\"";
    for (char const c : utf8(path)) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return entry(quoted);
}

// A launcher started from the entry must reach the same service as the one
// that wrote it; a loopback http:// service is refused without the switch.
std::string serviceArguments(std::string const& serviceUrl) {
    if (serviceUrl.empty()) return {};
    return " --url " + argument(fs::path(serviceUrl)) +
           (serviceUrl.starts_with("http://") ? " --allow-local-http" : "");
}

std::string content(fs::path const& executable, fs::path const& state, std::string const& serviceUrl) {
    auto const folder = executable.parent_path();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Kestrane\n"
           "Comment=Kestrane — Vexmoria\n"
           "Exec=" + argument(executable) + " --state " + argument(state) + serviceArguments(serviceUrl) + "\n"
           "Path=" + entry(utf8(folder)) + "\n"
           "Icon=" + entry(utf8(folder / "kestrane.png")) + "\n"
           "Terminal=false\n"
           "Categories=Game;\n";
}

// The standard library refuses to make an empty path absolute; an empty
// executable must still end in the message for a missing launcher.
fs::path absoluteOrEmpty(fs::path const& path) { return path.empty() ? path : fs::absolute(path); }

fs::path desktopFolder() {
    // The text stays owned by SDL, which keeps it for the life of the process.
    char const* folder = SDL_GetUserFolder(SDL_FOLDER_DESKTOP);
    if (!folder) fail("Dossier du bureau introuvable.");
    return fs::path(std::string(folder));
}

// Written in place, not through a temporary file; a link planted at the
// entry's name is refused rather than followed to whatever it points at.
void writeFile(fs::path const& file, std::string const& text) {
    Descriptor descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (descriptor.get() < 0) fail("Écriture du raccourci bureau impossible.");
    bool written = true;
    for (std::size_t offset = 0; written && offset < text.size();) {
        auto const count = ::write(descriptor.get(), text.data() + offset, text.size() - offset);
        if (count > 0) offset += static_cast<std::size_t>(count);
        else written = count < 0 && errno == EINTR;
    }
    // Closed by hand: close can be the first to report that the bytes did
    // not reach the disk (a full or network file system).
    bool const closed = ::close(descriptor.release()) == 0;
    if (!written || !closed) fail("Écriture du raccourci bureau impossible.");
}

} // namespace

fs::path createDesktopShortcut(fs::path const& executable, fs::path const& state, fs::path const& directory,
                               std::string const& serviceUrl) {
    auto const launcher = absoluteOrEmpty(executable);
    auto const stateDirectory = absoluteOrEmpty(state);
    std::error_code ignored;
    if (!fs::is_regular_file(launcher, ignored)) fail("Exécutable du lanceur introuvable pour le raccourci.");

    auto target = fs::absolute(directory.empty() ? desktopFolder() : directory);
    if (!target.has_filename()) target = target.parent_path();
    fs::create_directories(target);
    auto const file = target / fileName;
    writeFile(file, content(launcher, stateDirectory, serviceUrl));
    fs::permissions(file, fs::perms(0755), fs::perm_options::replace);
    return file;
}

} // namespace kes
