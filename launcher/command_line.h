// The launcher's command line: the Options handed to the window, the entry's
// own settings, and the two answers given before anything else runs.
//
// Implemented: whole-argument options only (no --name=value, no abbreviation,
// no short form), any order, repeated options keeping their last value, a
// value option taking the next argument whatever it is, numbers read the way
// std::stoi reads them, and the range check of the numeric Options.
// Touches nothing outside the returned record: no directory, no client, no lock.
#pragma once

#include "options.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kes {

// What --help prints, followed by a line feed.
inline constexpr char usage[] =
    "Kestrane launcher [--offline] [--check | --install | --check-launcher | --update-launcher] "
    "[--state path] [--url https://...]";

// What --help lists under the usage line, one option a line: every option the
// parser takes, in the order a player looks for them.
struct OptionHelp {
    char const* option;
    char const* value;  // "" for a switch
    char const* text;
};
inline constexpr OptionHelp optionHelp[] = {
    {"--install", "", "installe ou met à jour le jeu, ou reprend le téléchargement en attente"},
    {"--check", "", "cherche une nouvelle version du jeu"},
    {"--check-launcher", "", "cherche une nouvelle version du lanceur"},
    {"--update-launcher", "", "installe la nouvelle version du lanceur"},
    {"--move-game", "DOSSIER", "déplace le jeu et ses téléchargements dans DOSSIER (vide ou absent)"},
    {"--install-dir", "DOSSIER", "comme --move-game : le jeu s’installera dans DOSSIER"},
    {"--uninstall-game", "", "désinstalle le jeu et ses téléchargements (la sauvegarde reste)"},
    {"--download-status", "", "décrit le téléchargement en attente"},
    {"--pause-download", "", "met en pause le téléchargement en attente"},
    {"--limit-rate", "MIO/S", "limite le débit des téléchargements (0 : aucune limite)"},
    {"--machine-info", "", "affiche le profil matériel que le lanceur enverrait"},
    {"--telemetry-flush", "", "envoie les statistiques en attente, si le joueur l’a accepté"},
    {"--create-shortcut", "DOSSIER", "écrit l’entrée de bureau du lanceur dans DOSSIER"},
    {"--state", "DOSSIER", "garde l’état du lanceur, le jeu et ses téléchargements dans DOSSIER"},
    {"--url", "ADRESSE", "adresse du service de mises à jour"},
    {"--allow-local-http", "", "accepte une adresse http:// vers cette machine (service local d’essai)"},
    {"--offline", "", "fenêtre sans contact avec le service"},
    {"--no-self-update", "", "ne met pas le lanceur à jour"},
    {"--poll-seconds", "N", "vérifie les mises à jour toutes les N secondes dans la fenêtre (1 à 3600)"},
    {"--width", "N", "largeur de la fenêtre (1000 à 7680)"},
    {"--height", "N", "hauteur de la fenêtre (640 à 4320)"},
    {"--frames", "N", "ferme la fenêtre après N images (essais)"},
    {"--capture", "FICHIER", "écrit la dernière image de la fenêtre en PNG (essais)"},
    {"--diagnostics", "FICHIER", "réécrit l’état de la fenêtre en JSON à chaque image (essais)"},
    {"--launcher-version", "", "affiche la version du lanceur"},
    {"--help", "", "affiche cette aide"},
};

// --help and --launcher-version end parsing where they stand.
enum class Answer { none, help, version };

// The entry's settings beside Options; empty paths mean "not given".
struct Settings {
    std::filesystem::path state;
    std::string url = defaultServiceUrl;
    std::filesystem::path moveTarget;
    std::filesystem::path shortcutDirectory;
    bool check = false, install = false, checkLauncher = false, updateLauncher = false;
    bool uninstallGame = false, downloadStatus = false, pauseDownload = false;
    bool machineInfo = false, statisticsFlush = false;
};

struct CommandLine {
    Options options;
    Settings settings;
    Answer answer = Answer::none;
};

// Reads the value of a numeric option (--frames, --width, --height,
// --poll-seconds): base 10, leading blanks and one sign accepted, reading
// stops at the first non-digit ("1280px" is 1280). When no digit leads or the
// value leaves the 32-bit range, throws "stoi" followed by what the option
// takes: "stoi : --width attend un nombre entier de 1000 à 7680, pas « wide »."
std::int32_t number(std::string const& option, std::string const& text);

// Parses arguments[1..] (arguments[0] is the program name). Stops at --help or
// --launcher-version, which skip the range check; otherwise checks the ranges
// of Options. Throws "Valeur manquante : OPTION", "Option inconnue : ARGUMENT",
// number's "stoi : …", or for a value out of its range "Options du lanceur
// invalides." followed by the option and its range ("… --width attend un
// nombre entier de 1000 à 7680, pas 10.").
CommandLine parseCommandLine(std::vector<std::string> const& arguments);

} // namespace kes
