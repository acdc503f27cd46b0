// Launcher releases on trial: a release is switched into once per start, and
// one that never gets as far as its first frame twice in a row is refused for
// good, so a bad release cannot keep the player out. The record is
// stateDirectory/launcher/trial.json:
//   {"trying": {"revision": R, "unconfirmed": N, "previous": P, "process": PID, "started": T},
//    "refused": [R…], "notice": true,
//    "installed": {"revision": R, "previous": P}}
// where "installed" is what the last installation of a launcher release
// replaced, whoever installed it (the window, --update-launcher).
#include "state_files.h"
#include "trust.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace kes::updates {

using namespace detail;

namespace {

// Starts that may end before the first frame without condemning the release:
// a kill or a power cut during a good release's first start is not a verdict.
constexpr int strikes = 2;
// How long a release on trial may hold the lock without drawing a frame.
constexpr std::int64_t hangSeconds = 30;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The start time of process `pid` (clock ticks since boot, /proc/PID/stat),
// which an exec keeps and a reused id does not share; nothing when it is gone
// or a zombie.
std::optional<std::uint64_t> processStart(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    auto const close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field, state;
    fields >> state;
    if (state == "Z") return std::nullopt;
    // Field 22 of the line; the state above is field 3.
    for (int i = 4; i < 22 && fields >> field; ++i) {}
    std::uint64_t started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

fs::path recordPath(Client const& client) { return client.stateDirectory / "launcher" / "trial.json"; }

// A torn or planted record must not keep the launcher from starting: it then
// counts as empty, as if nothing had been tried.
Json readRecord(Client const& client) {
    try {
        auto const path = recordPath(client);
        if (!isRegular(path)) return Json::object();
        Json record = read(path);
        if (record.is_object()) return record;
    } catch (std::exception const&) {
    }
    return Json::object();
}

void writeRecord(Client const& client, Json const& record) {
    ensureDirectory(client.stateDirectory / "launcher");
    atomicJson(recordPath(client), record);
}

bool listed(Json const& record, std::string const& revision) {
    auto const refused = record.find("refused");
    if (refused == record.end() || !refused->is_array()) return false;
    return std::find(refused->begin(), refused->end(), Json(revision)) != refused->end();
}

std::string text(Json const& object, char const* key) {
    auto const value = object.find(key);
    return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

// Makes `previous` the installed launcher again when its release is whole
// enough to start; otherwise nothing is installed and the executable the
// player started runs.
void fallBack(Client const& client, Json const& record, std::string const& previous) {
    auto const directory = client.stateDirectory / "launcher";
    if (!previous.empty() && !listed(record, previous)) {
        try {
            auto const release = directory / "releases" / previous;
            auto const manifest = read(release / releaseManifest);
            validateManifest(manifest, Component::launcher);
            if (manifest.at("revision") == previous && isRegular(release / launcherExecutable)) {
                atomicJson(directory / "current.json", manifest);
                return;
            }
        } catch (std::exception const&) {
        }
    }
    fs::remove(directory / "current.json");
}

// Refuses `revision` for good and brings `previous` back.
void refuse(Client const& client, Json record, std::string const& revision, std::string const& previous) {
    if (!record.contains("refused") || !record["refused"].is_array()) record["refused"] = Json::array();
    record["refused"].push_back(revision);
    record.erase("trying");
    record["notice"] = true;
    // The record goes first: should the fallback stop half-way, the
    // revision is still never tried again.
    writeRecord(client, record);
    fallBack(client, record, previous);
}

} // namespace

namespace detail {

void noteReplacedLauncher(Client const& client, std::string const& revision, std::string const& previous) {
    Json record = readRecord(client);
    record["installed"] = {{"revision", revision}, {"previous", previous}};
    writeRecord(client, record);
}

} // namespace detail

bool Client::beginLauncherTrial(std::string const& revision, std::string const& previous) {
    Json record = readRecord(*this);
    if (listed(record, revision)) return false;
    Json trying = record.value("trying", Json::object());
    if (!trying.is_object() || text(trying, "revision") != revision) {
        // Started from a copy that is no release (the downloaded launcher),
        // the release to fall back on is the one this revision replaced.
        auto fallback = previous;
        auto const installed = record.value("installed", Json::object());
        if (fallback.empty() && installed.is_object() && text(installed, "revision") == revision)
            fallback = text(installed, "previous");
        trying = {{"revision", revision}, {"previous", fallback}};
    }
    auto const count = trying.find("unconfirmed");
    int const unconfirmed = count != trying.end() && count->is_number_integer() ? count->get<int>() : 0;
    if (unconfirmed >= strikes) {
        refuse(*this, record, revision, text(trying, "previous"));
        return false;
    }
    trying["unconfirmed"] = unconfirmed + 1;
    // The process that switches keeps its id and start time through the
    // exec: a later start can tell whether it still hangs there.
    if (auto const started = processStart(::getpid())) {
        trying["process"] = static_cast<std::int64_t>(::getpid());
        trying["started"] = *started;
        trying["since"] = nowSeconds();
    }
    record["trying"] = trying;
    writeRecord(*this, record);
    return true;
}

bool Client::endHungLauncher() {
    Json const record = readRecord(*this);
    auto const trying = record.value("trying", Json::object());
    if (!trying.is_object() || !trying.contains("process") || !trying["process"].is_number_integer() ||
        !trying.contains("since") || !trying["since"].is_number_integer())
        return false;
    auto const pid = static_cast<pid_t>(trying["process"].get<std::int64_t>());
    auto const started = trying.value("started", Json());
    // Confirmed, gone, or another process under a reused id: nothing to end.
    auto const now = processStart(pid);
    if (pid <= 1 || !started.is_number_unsigned() || !now || *now != started.get<std::uint64_t>()) return false;
    if (nowSeconds() - trying["since"].get<std::int64_t>() < hangSeconds) return false;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && processStart(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (processStart(pid)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 50 && processStart(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

void Client::refuseLauncher(std::string const& revision) {
    Json const record = readRecord(*this);
    auto const trying = record.value("trying", Json::object());
    if (!trying.is_object() || text(trying, "revision") != revision || listed(record, revision)) return;
    refuse(*this, record, revision, text(trying, "previous"));
}

void Client::confirmLauncher(fs::path const& running) {
    Json record = readRecord(*this);
    auto const trying = record.find("trying");
    if (trying == record.end() || !trying->is_object()) return;
    auto const revision = text(*trying, "revision");
    std::error_code ec;
    auto const tried = fs::weakly_canonical(stateDirectory / "launcher" / "releases" / revision, ec);
    if (revision.empty() || ec || tried != fs::weakly_canonical(running, ec) || ec) return;
    record.erase("trying");
    writeRecord(*this, record);
}

bool Client::launcherRefused(std::string const& revision) const { return listed(readRecord(*this), revision); }

bool Client::takeLauncherNotice() {
    Json record = readRecord(*this);
    if (record.value("notice", Json(false)) != Json(true)) return false;
    record.erase("notice");
    writeRecord(*this, record);
    return true;
}

std::string Client::launcherReleaseOf(fs::path const& directory) const {
    std::error_code ec;
    auto const releases = fs::weakly_canonical(stateDirectory / "launcher" / "releases", ec);
    if (ec) return {};
    auto const canonical = fs::weakly_canonical(directory, ec);
    if (ec || canonical.parent_path() != releases) return {};
    return canonical.filename().string();
}

} // namespace kes::updates
