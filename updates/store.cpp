#include "failure.h"
#include "file_io.h"
#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kes::updates {
namespace detail {

void fail(std::string const& message) { throw std::runtime_error(message); }

void failTransfer(std::string const& message, std::string const& host, bool unreachable) {
    throw TransferError(message, host, unreachable);
}

bool isSymlink(fs::path const& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool isRegular(fs::path const& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

namespace {

// http://(127.0.0.1|localhost):[0-9]+(/[A-Za-z0-9_./-]*)?, written out: the
// only plain-HTTP address a test or a local service may use.
bool isLoopbackHttp(std::string_view url) {
    std::string_view rest;
    for (std::string_view const host : {"http://127.0.0.1:", "http://localhost:"})
        if (url.starts_with(host)) rest = url.substr(host.size());
    auto const digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    return rest.empty() || (rest.front() == '/' && std::all_of(rest.begin(), rest.end(), [](char c) {
                                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                       c == '_' || c == '.' || c == '/' || c == '-';
                            }));
}

constexpr std::size_t maximumDepth = 64;

// Bracket depth counted outside strings. The library builds a tree of any
// depth, but printing, storing and comparing it recurse once per level: a
// manifest nested 60000 deep took gigabytes and then overflowed the stack.
// The count is exact for every prefix of valid JSON, and the parser stops at
// the first byte that breaks the grammar, so it never goes deeper than this.
bool isShallow(std::string_view text) {
    std::size_t depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '\0') {
            break;  // the parser reads nothing past a NUL outside a string
        } else if (c == '[' || c == '{') {
            if (++depth > maximumDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Why the system refused to create a directory, in the player's words.
std::string refusal(std::error_code const& code) {
    switch (code.value()) {
    case EACCES:
    case EPERM: return "accès refusé";
    case EROFS: return "disque en lecture seule";
    case ENOSPC:
    case EDQUOT: return "disque plein";
    case ENOENT: return "chemin introuvable";
    case ENOTDIR:
    case EEXIST: return "un fichier occupe le chemin";
    case ENAMETOOLONG: return "chemin trop long";
    default: return "erreur système " + std::to_string(code.value());
    }
}

} // namespace

void requireRegularOrAbsent(fs::path const& path) {
    std::error_code ec;
    requireRegularOrAbsent(path, fs::symlink_status(path, ec).type());
}

void requireRegularOrAbsent(fs::path const& path, fs::file_type type) {
    if (type != fs::file_type::not_found && type != fs::file_type::regular && type != fs::file_type::symlink)
        fail("Fichier d’état invalide : " + path.string());
}

Json read(fs::path const& file) {
    auto const text = readStateFile(file);
    if (!text) fail("Fichier absent : " + file.string());
    return parseDocument(*text);
}

void refuseLinkedPrefixes(fs::path const& directory) {
    fs::path prefix;
    for (auto const& component : directory) {
        prefix /= component;
        if (isSymlink(prefix)) fail("Lien symbolique refusé : " + prefix.string());
    }
}

void ensureDirectory(fs::path const& directory) {
    refuseLinkedPrefixes(directory);
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) fail("Création du dossier impossible : " + directory.string() + " (" + refusal(ec) + ").");
}

bool within(fs::path const& candidate, fs::path const& root) {
    auto const c = fs::weakly_canonical(candidate);
    auto const r = fs::weakly_canonical(root);
    auto ci = c.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++ci) {
        // weakly_canonical keeps a trailing separator as an empty last component.
        if (ri->empty() && std::next(ri) == r.end()) break;
        if (ci == c.end() || *ci != *ri) return false;
    }
    return true;
}

} // namespace detail

using namespace detail;

Json parseDocument(std::string_view text) {
    if (!isShallow(text)) fail("Version incompatible avec ce lanceur.");
    return Json::parse(text);
}

std::optional<std::string> readStateFile(fs::path const& file, std::size_t limit) {
    Descriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (descriptor.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail("Fichier d’état invalide : " + file.string());
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(descriptor.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // It grew since its size was read.
        if (text.size() > limit) return std::nullopt;
    }
}

void atomicJson(fs::path const& file, Json const& value) {
    auto temporary = file;
    temporary += ".tmp";
    if (isSymlink(temporary) || isSymlink(file)) fail("Lien symbolique refusé.");
    auto const text = value.dump(2) + '\n';
    int const descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) fail("Écriture impossible : " + temporary.string());
    bool complete = true;
    for (std::size_t offset = 0; complete && offset < text.size();) {
        ssize_t const n = ::write(descriptor, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        complete = n > 0;
        if (complete) offset += static_cast<std::size_t>(n);
    }
    // Flushed before the rename: after a power cut the file is the old or the
    // new document, never an empty one that would stop the launcher starting.
    complete = ::fsync(descriptor) == 0 && complete;
    complete = ::close(descriptor) == 0 && complete;
    if (!complete) fail("Écriture incomplète.");
    fs::rename(temporary, file);
    // The rename itself reaches the disk too: callers delete what the old
    // document named right after a switch.
    syncDirectory(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

Client::Client(fs::path state, std::string url, bool allowLocalHttp)
    : stateDirectory(std::move(state)), baseUrl(std::move(url)) {
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
    bool accepted = baseUrl.size() > 7 && baseUrl.compare(0, 8, "https://") == 0;
    if (!accepted && allowLocalHttp) accepted = isLoopbackHttp(baseUrl);
    if (!accepted) fail("Une adresse HTTPS est requise.");
    ensureDirectory(stateDirectory);
    ensureDirectory(stateDirectory / "objects");
    ensureDirectory(stateDirectory / "releases");
}

fs::path Client::installationRoot() const {
    auto const file = stateDirectory / "installation.json";
    std::error_code ec;
    if (fs::status(file, ec).type() == fs::file_type::not_found) return stateDirectory;
    if (isSymlink(file)) fail("Lien symbolique refusé.");
    Json record;
    try {
        record = read(file);
    } catch (Json::parse_error const&) {
        // The folder it named cannot be guessed: say which file stands in the way.
        fail("Fichier d’installation endommagé : " + file.string() + ". Supprimez-le pour revenir au dossier par défaut.");
    }
    fs::path directory = record.at("directory").get<std::string>();
    if (!directory.has_root_directory()) fail("Répertoire d’installation invalide.");
    return directory;
}

} // namespace kes::updates
