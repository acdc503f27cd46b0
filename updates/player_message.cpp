/*
 * Turns a caught exception into one French sentence for the player. playerMessage tests its
 * dynamic type, and for system errors reason() supplies the cause from the error code. Whatever
 * matches no tested type keeps its own text.
 */
#include "updater.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace fs = std::filesystem;

namespace kes::updates {

namespace {

// Why the system refused, in the player's words.
std::string reason(std::error_code const& code) {
    // Errno values mean nothing in other categories: an iostream error of value 1 gives "erreur
    // 1", not the EPERM phrase.
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return "erreur " + std::to_string(code.value());
    switch (code.value()) {
    case EIO: return "le disque ne répond pas correctement";
    case ENOSPC:
    case EDQUOT: return "disque plein";
    case EACCES:
    case EPERM: return "accès refusé";
    case EROFS: return "disque en lecture seule";
    case ENOENT: return "fichier introuvable";
    case ENOTEMPTY:
    case EEXIST:
    case ENOTDIR:
    case EISDIR: return "un autre fichier occupe le chemin";
    case ENAMETOOLONG: return "chemin trop long";
    case EXDEV: return "les dossiers sont sur des disques différents";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    default: return "erreur système " + std::to_string(code.value());
    }
}

} // namespace

std::string playerMessage(std::exception const& failure) {
    // Must precede the system_error test: filesystem_error derives from it, and the path would be
    // lost.
    if (auto const* disk = dynamic_cast<fs::filesystem_error const*>(&failure)) {
        std::string text = "Opération sur le disque impossible (" + reason(disk->code()) + ")";
        if (!disk->path1().empty()) text += " : " + disk->path1().string();
        return text + ".";
    }
    if (auto const* system = dynamic_cast<std::system_error const*>(&failure))
        return "Opération système impossible (" + reason(system->code()) + ").";
    // Also covers missing keys and wrong types, not just bad syntax.
    if (dynamic_cast<Json::exception const*>(&failure)) return "Un fichier de données du lanceur est illisible.";
    if (dynamic_cast<std::bad_alloc const*>(&failure)) return "Mémoire insuffisante.";
    // Messages thrown through fail() arrive here, already worded for the player.
    return failure.what();
}

} // namespace kes::updates
