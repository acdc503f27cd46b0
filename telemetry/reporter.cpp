// The launcher's reporter: consent, the store and the uploads.
#include "store.h"

#include <set>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kes::telemetry {

using namespace detail;

namespace {

// Steps of the constructor that must precede reading the installation id.
std::string prepareStore(fs::path const& store, Json const& profile, std::string const& hash) {
    for (auto const* name : {"queue", "sessions", "profiles"}) fs::create_directories(store / name);
    updates::atomicJson(store / "profiles" / (hash + ".json"), profile);
    auto const file = store / "installation.json";
    std::string id;
    try {
        if (fs::is_regular_file(file)) id = read(file).at("id").get<std::string>();
    } catch (...) {
        // A damaged id file is simply replaced below.
        id.clear();
    }
    // An absent file, an unreadable one and an id of the wrong length all end here. A failed write
    // is not caught, so it leaves through the constructor.
    if (id.size() != 64) {
        id = randomId();
        updates::atomicJson(file, Json{{"id", id}});
    }
    return id;
}

} // namespace

bool sharingAllowed(fs::path const& stateDirectory) {
    auto const file = stateDirectory / "launcher/preferences.json";
    if (!fs::exists(file)) return true;
    return read(file).value("shareStatistics", true);
}


// Members are initialised in their declaration order, which this chain relies on: the hash needs
// the profile, and prepareStore needs both. `due` starts at the current time, so the first tick
// can upload without waiting.
Reporter::Reporter(updates::Client& client, bool enabled)
    : client(client),
      profile(machineProfile()),
      profileHash(digestAscii(profile)),
      installation(prepareStore(storeOf(client), profile, profileHash)) {
    this->enabled = enabled;
    due = Clock::now();
}

Reporter::~Reporter() {
    // Clearing the flag first lets a running flush stop before its next event instead of sending
    // the whole batch. The join is required: the worker uses this object, and destroying a
    // joinable std::thread terminates the program.
    enabled = false;
    if (worker.joinable()) worker.join();
}

void Reporter::sharing(bool on) {
    enabled.exchange(on);
    if (!on) {
        // Joined before the folders are emptied, so the worker cannot queue a new event behind the
        // deletion.
        if (worker.joinable()) worker.join();
        removeEntries(storeOf(client) / "queue");
        removeEntries(storeOf(client) / "sessions");
    }
    due = Clock::now();
}

fs::path Reporter::reportPath(std::string const& session) const {
    if (session.empty()) return {};
    return storeOf(client) / "sessions" / (session + ".json");
}

std::string Reporter::launch(std::string const& commit) {
    if (!enabled) return {};
    std::string session;
    try {
        session = randomId();
        // Ties the session to the profile it started with; flush reads this link when it turns the
        // session's report into an event.
        updates::atomicJson(storeOf(client) / "sessions" / (session + ".profile.json"), Json{{"hash", profileHash}});
        queue(Json{{"kind", "launch"}, {"session", session}, {"commit", commit}});
    } catch (...) {
        return {};
    }
    due = Clock::now();
    return session;
}

void Reporter::queue(Json event) {
    if (!enabled) return;
    if (event.is_null()) event = Json::object();
    event["installation"] = installation;
    if (!event.contains("profileHash")) event["profileHash"] = profileHash;
    event["schema"] = 1;
    // The digest is taken before "id" is added, so it covers every other field. Identical events
    // get the same file name and overwrite each other rather than being queued twice.
    auto const id = digestAscii(event);
    event["id"] = id;
    updates::atomicJson(storeOf(client) / "queue" / (id + ".json"), event);
}

void Reporter::announce(std::string const& hash) {
    auto const answer = client.post("/telemetry/profile", Json{{"hash", hash}});
    if (!answer.value("needDetails", false)) return;
    // Consent may have been withdrawn while the first request was under way, so it is checked
    // again before the details leave.
    if (!enabled) return;
    Json const details = hash == profileHash ? profile : read(storeOf(client) / "profiles" / (hash + ".json"));
    client.post("/telemetry/profile", Json{{"hash", hash}, {"profile", details}});
}

// Works in two stages: session reports become queued events, then a batch of queued events is
// posted. A bad report is skipped, whereas an error in the second stage ends the upload and leaves
// the undelivered files queued for a later one.
void Reporter::flush() {
    if (!enabled) return;
    auto const store = storeOf(client);
    try {
        for (auto const& entry : fs::directory_iterator(store / "sessions")) {
            try {
                auto const& file = entry.path();
                if (file.extension() != ".json") continue;
                auto const session = file.stem().string();
                // Also filters out profile links: the stem of "ID.profile.json" is "ID.profile",
                // 72 characters for a 64-character id.
                if (session.size() != 64) continue;
                if (fs::file_size(file) > reportLimit) continue;
                auto const report = read(file);
                // Hashing the parsed report rather than the file's bytes makes a change of
                // whitespace alone count as the same content.
                auto const digest = updates::sha256Text(report.dump());
                if (auto const known = reported.find(session); known != reported.end() && known->second == digest)
                    continue;
                if (!report.is_object() || !report.contains("schema")) continue;
                if (report.at("schema").get<std::int32_t>() != 1) continue;
                if (!report.contains("samples")) continue;
                auto const link = store / "sessions" / (session + ".profile.json");
                auto const hash = fs::exists(link) ? read(link).at("hash").get<std::string>() : profileHash;
                queue(Json{{"kind", "performance"}, {"session", session}, {"report", report}, {"profileHash", hash}});
                // Remembered only after queue returns, so a report whose event could not be
                // written is tried again by the next flush.
                reported[session] = digest;
            } catch (std::exception const&) {
                // A damaged or unacceptable report only costs itself.
            }
        }

        // Holds the hashes already announced during this flush, so events sharing a profile cost
        // one announcement.
        std::set<std::string> announced{profileHash};
        announce(profileHash);

        // Listed up front because delivered files are removed below. With 100 files waiting, 64
        // are taken and 36 stay for later flushes.
        std::vector<fs::path> batch;
        for (auto const& entry : fs::directory_iterator(store / "queue")) {
            if (static_cast<int>(batch.size()) == deliveriesPerUpload) break;
            batch.push_back(entry.path());
        }
        for (auto const& file : batch) {
            if (!enabled) break;
            if (file.extension() != ".json") continue;
            auto const event = read(file);
            auto const hash = event.at("profileHash").get<std::string>();
            if (announced.insert(hash).second) announce(hash);
            auto const answer = client.post("/telemetry/event", event);
            if (!answer.value("accepted", false)) fail("Profil statistique non reconnu.");
            // Removed only once accepted: an interruption before this point means the same event,
            // with the same id, is sent again.
            fs::remove(file);
        }
        updates::atomicJson(store / "status.json", Json{{"error", ""}, {"sent", true}});
    } catch (std::exception const& error) {
        updates::atomicJson(store / "status.json", Json{{"error", error.what()}, {"sent", false}});
        throw;
    }
}

void Reporter::tick() {
    if (!enabled || busy) return;
    auto const now = Clock::now();
    if (now < due) return;
    try {
        // A finished thread stays joinable, and assigning over it would terminate the program. As
        // `busy` is already false, this join hardly waits.
        if (worker.joinable()) worker.join();
        due = now + uploadInterval;
        busy = true;
        worker = std::thread([this] {
            try {
                flush();
            } catch (std::exception const&) {
                // Already recorded in status.json; the next tick tries again.
            }
            busy = false;
        });
    } catch (...) {
        // Reached when the thread cannot be started, for instance; `busy` must be cleared here, or
        // no later tick would upload again.
        due = Clock::now() + uploadInterval;
        busy = false;
    }
}

} // namespace kes::telemetry
