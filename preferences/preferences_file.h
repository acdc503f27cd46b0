// The player's lasting choices, STATE/launcher/preferences.json, as every
// process reads them: the window, the command-line upload and the recorder
// inside the game.
//
// Implemented:
//  - one reading rule. No file, or no "shareStatistics" in it: the player has
//    not answered the window's question yet, so nothing is shared. A file that
//    cannot be used is damaged: not a regular file (a symbolic link included), larger
//    than 1 MiB, unreadable, not JSON, nested deeper than 64 levels, not an
//    object, or "shareStatistics", "editor" or "desktopShortcutCreated" present
//    with another type than boolean. A damaged file means no sharing until the
//    player chooses again; readers never change it;
//  - the window's record of them (Preferences): one load, one save of the
//    whole document atomically, so members this launcher does not know
//    survive; when the file on disk was damaged, it is first kept aside as
//    preferences.json.damaged (-2, -3, … when taken);
//  - a sharing reader for long-running processes that reads the file again
//    only when it changed (inode, size or modification time).
// Left to the window: when it changes a choice and saves.
#pragma once

#include "updater.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

namespace kes {

// Anything larger is damaged and never read: the real file holds a few members.
inline constexpr std::uintmax_t preferencesLimit = std::uintmax_t{1} << 20;

// The largest download limit a player may set, in Mio/s.
inline constexpr double downloadLimitMost = 100000;

// STATE/launcher/preferences.json.
std::filesystem::path preferencesFile(std::filesystem::path const& stateDirectory);

struct PreferencesReading {
    updates::Json document = updates::Json::object();  // empty when missing or damaged
    bool damaged = false;
};

// Reads `file` under the rule above; never raises (but for memory exhaustion)
// and never writes.
PreferencesReading readPreferences(std::filesystem::path const& file);

// Whether statistics may be shared: "shareStatistics" of a usable file; false
// when absent or without a file (not asked yet) and for a damaged one. Never raises.
bool sharingAllowed(std::filesystem::path const& stateDirectory);

// Creates the file's folder, keeps a damaged file aside when `keepDamaged`
// (a hard link, or a copy where links are refused, so the path always holds
// a document; a folder or link there is renamed), then writes `document` with
// atomicJson. Raises the filesystem's or atomicJson's error.
void writePreferences(std::filesystem::path const& file, updates::Json const& document, bool keepDamaged);

// The player's choices as the window holds them. A new choice is a member
// here, read in loadPreferences and written in preferencesDocument.
struct Preferences {
    std::filesystem::path path;  // STATE/launcher/preferences.json
    // "shareStatistics": empty until the player answers (nothing is shared meanwhile).
    std::optional<bool> shareStatistics;
    // "editor": the game opens with its workshop. Always written.
    bool editor = false;
    // "desktopShortcutCreated": the shortcut was made once; empty when the file never said.
    std::optional<bool> desktopShortcutCreated;
    // "downloadLimit", Mio/s, 0 for none; empty when the file holds none the
    // launcher can use (a number from 0 to downloadLimitMost).
    std::optional<double> downloadLimit;
    // Every other member of the file, and a "downloadLimit" it could not use,
    // written back as they were.
    updates::Json others = updates::Json::object();
    // The file on disk is damaged: the next save keeps it aside before replacing it.
    bool damaged = false;

    bool sharing() const { return shareStatistics.value_or(false); }
    double downloadLimitOrNone() const { return downloadLimit.value_or(0); }
};

// Reads STATE's file. Missing: the defaults (editor off, sharing unanswered).
// Damaged: editor off and sharing answered no, so that the first save writes
// the refusal down for every other reader. Never raises.
Preferences loadPreferences(std::filesystem::path const& stateDirectory);

// The document a save writes: `others` with every member the record holds.
updates::Json preferencesDocument(Preferences const& preferences);

// Writes preferencesDocument with writePreferences (a damaged file kept
// aside first). Raises when that fails.
void savePreferences(Preferences& preferences);

// Bytes per second of a limit in Mio/s.
std::uint64_t limitBytes(double mebibytesPerSecond);

// sharingAllowed for a process that asks often (the game before each report):
// the file is read again only when its inode, size or modification time
// changed. Every replacement through atomicJson makes a new inode.
class SharingChoice {
public:
    explicit SharingChoice(std::filesystem::path const& stateDirectory);
    bool allowed();

private:
    struct Identity {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::timespec modified{};
        bool operator==(Identity const& other) const;
    };

    std::filesystem::path file_;
    Identity seen_;
    bool known_ = false;  // seen_ and allowed_ describe a reading
    bool allowed_ = false;
};

} // namespace kes
