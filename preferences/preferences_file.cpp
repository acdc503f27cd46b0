#include "preferences_file.h"

#include "descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace kes {

namespace {

// Each member's name, here only: the reading rule, the load and the save use these.
constexpr char shareStatisticsKey[] = "shareStatistics";
constexpr char editorKey[] = "editor";
constexpr char desktopShortcutKey[] = "desktopShortcutCreated";
constexpr char downloadLimitKey[] = "downloadLimit";

constexpr char const* booleanMembers[] = {desktopShortcutKey, editorKey, shareStatisticsKey};

PreferencesReading damaged() { return {Json::object(), true}; }

// Only a "yes" the player gave shares: no file, or a file without the
// answer, means the window has not asked yet.
bool allows(PreferencesReading const& reading) {
    return !reading.damaged && reading.document.value(shareStatisticsKey, false);
}

// The whole content of a regular file of at most preferencesLimit bytes;
// false when there is anything else at that path or it cannot be read.
bool readBounded(int descriptor, std::string& text) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<std::uintmax_t>(info.st_size) > preferencesLimit) return false;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t const n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (text.size() > preferencesLimit) return false;
    }
}

// A free name beside `file` for keeping its damaged content.
fs::path asideName(fs::path const& file) {
    for (int n = 1;; ++n) {
        auto candidate = file;
        candidate += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
        std::error_code ignored;
        if (!fs::exists(fs::symlink_status(candidate, ignored))) return candidate;
    }
}

void keepAside(fs::path const& file) {
    std::error_code error;
    auto const status = fs::symlink_status(file, error);
    if (!fs::exists(status)) return;
    auto const aside = asideName(file);
    if (fs::is_regular_file(status)) {
        // A second name for the same bytes: the path keeps its damaged file
        // until the new document replaces it, so no reader ever finds no file
        // (which would mean sharing) in between.
        fs::create_hard_link(file, aside, error);
        if (error) fs::copy_file(file, aside);
        return;
    }
    // A folder, a link or a device cannot be replaced by a rename: it moves.
    fs::rename(file, aside);
}

std::optional<bool> booleanOf(Json const& document, char const* key) {
    auto const member = document.find(key);
    if (member == document.end()) return std::nullopt;
    return member->get<bool>();  // its type was checked by readPreferences
}

} // namespace

fs::path preferencesFile(fs::path const& stateDirectory) { return stateDirectory / "launcher" / "preferences.json"; }

PreferencesReading readPreferences(fs::path const& file) {
    // Non-blocking, so that a FIFO planted there cannot hang a reader; no link followed.
    Descriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (descriptor.get() < 0) return errno == ENOENT ? PreferencesReading{} : damaged();
    std::string text;
    if (!readBounded(descriptor.get(), text)) return damaged();
    Json document;
    try {
        document = updates::parseDocument(text);
    } catch (std::exception const&) {
        return damaged();
    }
    if (!document.is_object()) return damaged();
    for (auto const* member : booleanMembers)
        if (document.contains(member) && !document[member].is_boolean()) return damaged();
    return {std::move(document), false};
}

bool sharingAllowed(fs::path const& stateDirectory) {
    return allows(readPreferences(preferencesFile(stateDirectory)));
}

void writePreferences(fs::path const& file, Json const& document, bool keepDamaged) {
    fs::create_directories(file.parent_path());
    if (keepDamaged) keepAside(file);
    updates::atomicJson(file, document);
}

Preferences loadPreferences(fs::path const& stateDirectory) {
    Preferences result;
    result.path = preferencesFile(stateDirectory);
    auto reading = readPreferences(result.path);
    result.damaged = reading.damaged;
    if (reading.damaged) {
        // Whatever a damaged file said, the player may have refused there: no
        // sharing until they choose again.
        result.shareStatistics = false;
        return result;
    }
    Json& document = reading.document;
    result.shareStatistics = booleanOf(document, shareStatisticsKey);
    result.editor = booleanOf(document, editorKey).value_or(false);
    result.desktopShortcutCreated = booleanOf(document, desktopShortcutKey);
    for (auto const* key : booleanMembers) document.erase(key);
    auto const limit = document.find(downloadLimitKey);
    if (limit != document.end() && limit->is_number()) {
        double const value = limit->get<double>();
        if (value >= 0 && value <= downloadLimitMost) {
            result.downloadLimit = value;
            document.erase(limit);
        }
    }
    result.others = std::move(document);
    return result;
}

Json preferencesDocument(Preferences const& preferences) {
    Json document = preferences.others;
    document[editorKey] = preferences.editor;
    if (preferences.shareStatistics) document[shareStatisticsKey] = *preferences.shareStatistics;
    if (preferences.desktopShortcutCreated) document[desktopShortcutKey] = *preferences.desktopShortcutCreated;
    if (preferences.downloadLimit) document[downloadLimitKey] = *preferences.downloadLimit;
    return document;
}

void savePreferences(Preferences& preferences) {
    writePreferences(preferences.path, preferencesDocument(preferences), preferences.damaged);
    preferences.damaged = false;
}

std::uint64_t limitBytes(double mebibytesPerSecond) {
    return static_cast<std::uint64_t>(mebibytesPerSecond * 1048576.0);
}

bool SharingChoice::Identity::operator==(Identity const& other) const {
    return present == other.present && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

SharingChoice::SharingChoice(fs::path const& stateDirectory) : file_(preferencesFile(stateDirectory)) {}

bool SharingChoice::allowed() {
    struct stat info {};
    Identity now;
    if (::lstat(file_.c_str(), &info) == 0) {
        now = {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    } else if (errno != ENOENT) {
        // Nothing to recognise the file by: read it (it reads as damaged).
        known_ = false;
        return allows(readPreferences(file_));
    }
    if (!known_ || !(now == seen_)) {
        // Taken before the reading: a change during it shows at the next call.
        seen_ = now;
        allowed_ = allows(readPreferences(file_));
        known_ = true;
    }
    return allowed_;
}

} // namespace kes
