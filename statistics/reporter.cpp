// The launcher's reporter: consent, the store and the uploads.
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kes::statistics {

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
    if (id.size() != 64) {
        id = randomId();
        updates::atomicJson(file, Json{{"id", id}});
    }
    return id;
}

Json readQueued(fs::path const& store) {
    try {
        if (auto text = updates::readStateFile(store / queuedFile)) {
            auto document = updates::parseDocument(*text);
            if (document.is_object()) return document;
        }
    } catch (std::exception const&) {
        // Forgetting costs at most one more upload of each report.
    }
    return Json::object();
}

// A session is over once the game said so, or when its report has not changed
// for a day (a game that crashed never says it).
bool ended(fs::path const& sessions, std::string const& session) {
    std::error_code ec;
    if (fs::exists(sessions / (session + ".ended"), ec)) return true;
    auto const written = fs::last_write_time(sessions / (session + ".json"), ec);
    return !ec && fs::file_time_type::clock::now() - written > std::chrono::hours(24);
}

// Deletes the report of every ended session whose last version was delivered,
// so that the store does not grow with every session ever played. `digests`
// holds what this upload read of each report still present.
void forgetDelivered(fs::path const& store, Json& queued, std::map<std::string, std::string> const& digests) {
    auto const sessions = store / "sessions";
    bool changed = false;
    std::error_code ec;
    for (auto it = queued.begin(); it != queued.end();) {
        auto const session = it.key();
        auto const digest = digests.find(session);
        // Cheapest first: the file checks only for a report delivered unchanged.
        bool const done = digest != digests.end() && digest->second == it->value("digest", "") &&
                          !fs::exists(store / "queue" / (it->value("event", "") + ".json"), ec) &&
                          ended(sessions, session);
        if (!fs::exists(sessions / (session + ".json"), ec) || done) {
            forgetSession(store, session);
            it = queued.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) updates::atomicJson(store / queuedFile, queued);
}

// Uploads of one state directory never overlap, whoever starts them; a second
// one gives way at once instead of waiting behind a slow service. Empty when
// another upload holds the lock; the lock ends with the descriptor.
Descriptor lockUploads(fs::path const& file) {
    Descriptor lock(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    return Descriptor();
}

} // namespace

Json postStatistics(updates::Client const& client, std::string const& route, Json const& body) {
    constexpr std::string_view prefix = "/telemetry/";
    if (route.size() == prefix.size() || !route.starts_with(prefix) ||
        !std::all_of(route.begin() + prefix.size(), route.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        throw std::runtime_error("Route statistique invalide.");
    return client.post(route, body);
}

Reporter::Reporter(updates::Client& client, bool enabled)
    : client(client), profile(machineProfile()), profileHash(digestAscii(profile)) {
    // A player who has not said yes leaves nothing behind, not even an id.
    if (enabled) installation = prepareStore(storeOf(client), profile, profileHash);
    this->enabled = enabled;
    due = Clock::now();
}

Reporter::~Reporter() {
    enabled = false;
    if (worker.joinable()) worker.join();
}

void Reporter::sharing(bool on) {
    // Made before the worker may run, which reads the id.
    if (on && installation.empty()) installation = prepareStore(storeOf(client), profile, profileHash);
    enabled.exchange(on);
    if (!on && !installation.empty()) {
        if (worker.joinable()) worker.join();
        // A game between its consent check and its write finishes first; its
        // report goes with the rest, and its next check finds the link gone.
        auto const lock = holdSessions(storeOf(client));
        eraseStatistics(storeOf(client));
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
        updates::atomicJson(storeOf(client) / "sessions" / (session + ".profile.json"), Json{{"hash", profileHash}});
        queue(Json{{"kind", "launch"}, {"session", session}, {"commit", commit}});
    } catch (...) {
        return {};
    }
    due = Clock::now();
    return session;
}

std::string Reporter::queue(Json event) {
    if (!enabled) return {};
    if (event.is_null()) event = Json::object();
    event["installation"] = installation;
    if (!event.contains("profileHash")) event["profileHash"] = profileHash;
    event["schema"] = 1;
    auto const id = digestAscii(event);
    event["id"] = id;
    updates::atomicJson(storeOf(client) / "queue" / (id + ".json"), event);
    return id;
}

void Reporter::announce(std::string const& hash) {
    auto const answer = postStatistics(client, "/telemetry/profile", Json{{"hash", hash}});
    if (!answer.value("needDetails", false)) return;
    if (!enabled) return;
    Json const details = hash == profileHash ? profile : read(storeOf(client) / "profiles" / (hash + ".json"));
    postStatistics(client, "/telemetry/profile", Json{{"hash", hash}, {"profile", details}});
}

bool Reporter::flush() {
    if (!enabled) return false;
    auto const store = storeOf(client);
    auto const lock = lockUploads(store / "upload.lock");
    if (lock.get() < 0) return false;
    try {
        auto queued = readQueued(store);
        std::map<std::string, std::string> digests;  // session -> digest of its report as read now
        bool changed = false;
        for (auto const& entry : fs::directory_iterator(store / "sessions")) {
            try {
                auto const& file = entry.path();
                if (file.extension() != ".json") continue;
                auto const session = file.stem().string();
                if (session.size() != 64) continue;
                if (fs::file_size(file) > reportLimit) continue;
                auto const report = read(file);
                auto const digest = updates::sha256Text(report.dump());
                digests[session] = digest;
                if (queued.contains(session) && queued[session].value("digest", "") == digest) continue;
                if (!report.is_object() || !report.contains("schema")) continue;
                if (report.at("schema").get<std::int32_t>() != 1) continue;
                if (!report.contains("samples")) continue;
                auto const link = store / "sessions" / (session + ".profile.json");
                auto const hash = fs::exists(link) ? read(link).at("hash").get<std::string>() : profileHash;
                auto const id =
                    queue(Json{{"kind", "performance"}, {"session", session}, {"report", report}, {"profileHash", hash}});
                queued[session] = Json{{"digest", digest}, {"event", id}};
                changed = true;
            } catch (std::exception const&) {
                // A damaged or unacceptable report only costs itself.
            }
        }
        // Remembered before anything is sent: a later reporter queues an unchanged report never again.
        if (changed) updates::atomicJson(store / queuedFile, queued);

        std::set<std::string> announced{profileHash};
        announce(profileHash);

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
            auto const answer = postStatistics(client, "/telemetry/event", event);
            if (!answer.value("accepted", false)) fail("Profil statistique non reconnu.");
            fs::remove(file);
        }
        forgetDelivered(store, queued, digests);
        updates::atomicJson(store / "status.json", Json{{"error", ""}, {"sent", true}});
    } catch (std::exception const& error) {
        updates::atomicJson(store / "status.json", Json{{"error", error.what()}, {"sent", false}});
        throw;
    }
    return true;
}

void Reporter::tick() {
    if (!enabled || busy) return;
    auto const now = Clock::now();
    if (now < due) return;
    try {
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
        due = Clock::now() + uploadInterval;
        busy = false;
    }
}

} // namespace kes::statistics
