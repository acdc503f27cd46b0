/*
 * Describes the machine, records events as JSON files and posts them to a service. A Reporter
 * turns session reports into queued events, announces the profile hash each event refers to, then
 * posts the events and deletes those accepted; tick runs this on a worker thread, with the atomics
 * enabled and busy shared between both threads. A GameSession opens a session through its own
 * Reporter, but leaves later uploads to a launcher process it starts. Consent is tested again
 * between steps, since it can change while an upload runs.
 */
#include "machine.h"

#include <SDL3/SDL.h>
#include <cpuid.h>
#include <sys/utsname.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kes::telemetry {
namespace {

constexpr std::uintmax_t reportLimit = 65536;
constexpr int deliveriesPerUpload = 64;
constexpr auto uploadInterval = 30s;

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

std::string trim(std::string const& text) {
    constexpr char blanks[] = " \t\n\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string line(fs::path const& file) {
    auto const text = updates::readStateFile(file);
    if (!text) return {};
    return trim(text->substr(0, text->find('\n')));
}

// An unopenable file reads as empty input, hence the library's parse error.
Json read(fs::path const& file) { return updates::parseDocument(updates::readStateFile(file).value_or("")); }

// Hashes 16 words of 4 bytes, so 64 random bytes become 64 hex digits. That length is what
// prepareStore and flush test to recognise an id.
std::string randomId() {
    std::random_device source("default");
    std::string bytes;
    for (int i = 0; i < 16; ++i) {
        std::uint32_t const value = source();
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return updates::sha256Text(bytes);
}

// Event ids and profile hashes are taken over the ASCII-escaped form, so any
// other producer gets the same digest whatever its string encoding.
std::string digestAscii(Json const& value) { return updates::sha256Text(value.dump(-1, ' ', true)); }

// The 48 bytes of CPUID leaves 0x80000002..4, or nothing when the processor
// lacks them.
std::optional<std::string> brandBuffer() {
    unsigned const highest = __get_cpuid_max(0x80000000u, nullptr);
    // The brand takes three leaves, so the highest extended leaf must be at least 0x80000004; 0,
    // returned when there are no extended leaves, also ends here.
    if (highest <= 0x80000003u) return std::nullopt;
    std::string buffer(48, '\0');
    for (unsigned leaf = 0x80000002u, offset = 0; leaf <= 0x80000004u; ++leaf, offset += 16) {
        if (__get_cpuid_max(0x80000000u, nullptr) <= leaf - 1) continue;
        unsigned registers[4] = {};
        __cpuid(leaf, registers[0], registers[1], registers[2], registers[3]);
        // Each register holds four characters, lowest byte first. For leaf 0x80000003 the offset
        // is 16, so byte 2 of the second register lands at 16 + 4 + 2 = 22.
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b)
                buffer[offset + 4 * r + b] = static_cast<char>((registers[r] >> (8 * b)) & 0xff);
    }
    return buffer;
}

// System name and release only: the node name would identify the player.
std::optional<std::string> kernel() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.sysname) + " " + names.release;
}

fs::path storeOf(updates::Client const& client) { return client.stateDirectory / "telemetry"; }

// Steps of the constructor that must precede reading the installation id.
std::string prepareStore(fs::path const& store, Json const& profile, std::string const& hash) {
    // The folders come first because the profile is written into one of them. Profiles are named
    // by hash, so earlier ones stay readable for events still queued under them.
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
    // A missing file, a failed read and an id of another length all end here with a new id.
    // Failing to write it raises, which makes the Reporter constructor fail.
    if (id.size() != 64) {
        id = randomId();
        updates::atomicJson(file, Json{{"id", id}});
    }
    return id;
}

// Collects the paths before deleting, so the directory is not changed under its own iterator.
void removeEntries(fs::path const& directory) {
    std::vector<fs::path> entries;
    for (auto const& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    for (auto const& entry : entries) fs::remove_all(entry);
}

} // namespace

namespace detail {

// The first trim stops at NUL padding, which is not a blank, so blanks in front of it survive
// until the second. "  CPU X  " followed by NULs becomes "CPU X  " after the cut, then "CPU X".
std::string brand(std::string const& buffer) {
    auto text = trim(buffer);
    if (auto const zero = text.find('\0'); zero != std::string::npos) text.erase(zero);
    return trim(text);
}

// The set sorts the names and merges identical cards, so the result, and with it the profile hash,
// does not depend on directory order. A folder that cannot be listed gives an empty array.
Json graphicsAdapters(fs::path const& drm) {
    std::set<std::string> found;
    std::error_code error;
    fs::directory_iterator listing(drm, error);
    if (error) return Json::array();
    for (auto const& entry : listing) {
        auto const name = entry.path().filename().string();
        // Keeps card0 but drops connectors such as card0-HDMI-A-1 and render nodes such as
        // renderD128.
        if (name.size() < 4 || !name.starts_with("card") || name.find('-') != std::string::npos) continue;
        auto const vendor = line(entry.path() / "device/vendor");
        if (vendor.empty()) continue;
        found.insert("PCI " + vendor + ":" + line(entry.path() / "device/device"));
    }
    return Json(found);
}

} // namespace detail

// Every field enters the profile hash: a new kernel release alone changes "os" and so yields
// another hash and another file in profiles.
Json machineProfile() {
    std::string cpu = "Unknown";
    std::string os = SDL_GetPlatform();
    if (auto const buffer = brandBuffer()) cpu = detail::brand(*buffer);
    if (auto const name = kernel()) os = *name;
    return Json{{"schema", 1},
                {"os", os},
                {"architecture", "x86_64"},
                {"cpu", cpu},
                {"logicalCores", SDL_GetNumLogicalCPUCores()},
                {"ramMiB", SDL_GetSystemRAM()},
                {"gpus", detail::graphicsAdapters("/sys/class/drm")}};
}

// Sharing is on by default: a missing file or a missing key both mean yes. A file that does not
// parse raises instead of giving an answer.
bool sharingAllowed(fs::path const& stateDirectory) {
    auto const file = stateDirectory / "launcher/preferences.json";
    if (!fs::exists(file)) return true;
    return read(file).value("shareStatistics", true);
}

// ---------------------------------------------------------------- Reporter

Reporter::Reporter(updates::Client& client, bool enabled)
    : client(client),
      profile(machineProfile()),
      profileHash(digestAscii(profile)),
      installation(prepareStore(storeOf(client), profile, profileHash)) {
    // The parameter hides the member of the same name, hence this->.
    this->enabled = enabled;
    due = Clock::now();
}

// Clearing the flag makes a running flush stop before its next event; a request in progress is
// still waited for. The join is required because the worker uses this object, and destroying a
// joinable std::thread terminates the program.
Reporter::~Reporter() {
    enabled = false;
    if (worker.joinable()) worker.join();
}

void Reporter::sharing(bool on) {
    enabled.exchange(on);
    if (!on) {
        // The worker must be finished before the folders are emptied, or it could still add events
        // to the queue. This can block for the length of a request.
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
        // The link fixes the profile the session started with, so a later Reporter with another
        // profile still queues the report under the right hash.
        updates::atomicJson(storeOf(client) / "sessions" / (session + ".profile.json"), Json{{"hash", profileHash}});
        queue(Json{{"kind", "launch"}, {"session", session}, {"commit", commit}});
    } catch (...) {
        return {};
    }
    // Makes the next tick send the launch event without waiting out the interval.
    due = Clock::now();
    return session;
}

void Reporter::queue(Json event) {
    if (!enabled) return;
    if (event.is_null()) event = Json::object();
    event["installation"] = installation;
    if (!event.contains("profileHash")) event["profileHash"] = profileHash;
    event["schema"] = 1;
    // The id is computed before it is added, so it covers all the other fields. Queuing an
    // identical event again gives the same file name and replaces the file instead of adding a
    // second one.
    auto const id = digestAscii(event);
    event["id"] = id;
    updates::atomicJson(storeOf(client) / "queue" / (id + ".json"), event);
}

// Sends the hash alone first and the full profile only if the service asks for it. Consent is
// tested again in between because the first request may take long. A hash other than the current
// one needs its file in profiles; failing to read it raises and ends the flush.
void Reporter::announce(std::string const& hash) {
    auto const answer = client.post("/telemetry/profile", Json{{"hash", hash}});
    if (!answer.value("needDetails", false)) return;
    if (!enabled) return;
    Json const details = hash == profileHash ? profile : read(storeOf(client) / "profiles" / (hash + ".json"));
    client.post("/telemetry/profile", Json{{"hash", hash}, {"profile", details}});
}

void Reporter::flush() {
    if (!enabled) return;
    auto const store = storeOf(client);
    try {
        for (auto const& entry : fs::directory_iterator(store / "sessions")) {
            try {
                auto const& file = entry.path();
                if (file.extension() != ".json") continue;
                auto const session = file.stem().string();
                // Also filters out the profile links: the stem of ID.profile.json is ID.profile,
                // 64 + 8 = 72 characters.
                if (session.size() != 64) continue;
                // Tested on the file size, so an oversized report is never parsed.
                if (fs::file_size(file) > reportLimit) continue;
                auto const report = read(file);
                auto const digest = updates::sha256Text(report.dump());
                // A report unchanged since it was last queued has the same digest and is skipped;
                // new samples change the digest and queue a fresh event.
                if (auto const known = reported.find(session); known != reported.end() && known->second == digest)
                    continue;
                if (!report.is_object() || !report.contains("schema")) continue;
                if (report.at("schema").get<std::int32_t>() != 1) continue;
                if (!report.contains("samples")) continue;
                auto const link = store / "sessions" / (session + ".profile.json");
                auto const hash = fs::exists(link) ? read(link).at("hash").get<std::string>() : profileHash;
                queue(Json{{"kind", "performance"}, {"session", session}, {"report", report}, {"profileHash", hash}});
                // Noted only after queue returns, so a report whose event could not be written is
                // tried again at the next flush.
                reported[session] = digest;
            } catch (std::exception const&) {
                // A damaged or unacceptable report only costs itself.
            }
        }

        // Holds the hashes announced during this flush. insert reports true only for a new one, so
        // each profile is announced once, before its first event is posted.
        std::set<std::string> announced{profileHash};
        announce(profileHash);

        // The list is taken before posting because delivered files are deleted along the way. With
        // 200 events queued and each accepted, four uploads are needed: 64, 64, 64 and 8. The
        // directory sets the order, not the age of the events.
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
            // A refusal ends the whole upload, leaving this event and the rest of the batch
            // queued. The file goes only after acceptance, so a stop between the two sends the
            // event again under the same id.
            if (!answer.value("accepted", false)) fail("Profil statistique non reconnu.");
            fs::remove(file);
        }
        updates::atomicJson(store / "status.json", Json{{"error", ""}, {"sent", true}});
    } catch (std::exception const& error) {
        // Recorded before rethrowing because the worker in tick swallows the exception.
        updates::atomicJson(store / "status.json", Json{{"error", error.what()}, {"sent", false}});
        throw;
    }
}

void Reporter::tick() {
    // Leaving while busy keeps the caller from blocking: busy is cleared as the thread's last act,
    // so the join below waits for a thread that is about to end.
    if (!enabled || busy) return;
    auto const now = Clock::now();
    if (now < due) return;
    try {
        // A finished thread stays joinable, and assigning over a joinable std::thread terminates
        // the program.
        if (worker.joinable()) worker.join();
        due = now + uploadInterval;
        // Set before the thread starts; set afterwards, it could overwrite the false of an upload
        // that had already ended and block every later tick.
        busy = true;
        worker = std::thread([this] {
            // An exception leaving a thread's function would terminate the program.
            try {
                flush();
            } catch (std::exception const&) {
                // Already recorded in status.json; the next tick tries again.
            }
            busy = false;
        });
    } catch (...) {
        // Reached for instance when no thread can be created; the next attempt waits a full
        // interval.
        due = Clock::now() + uploadInterval;
        busy = false;
    }
}

// ------------------------------------------------------------- GameSession

GameSession::GameSession(fs::path const& state, fs::path const& launcherDirectory, std::string const& commit,
                         std::string url, bool allowLocalHttp)
    : url(std::move(url)), allowLocalHttp(allowLocalHttp) {
    // Each early return leaves client null, which turns every tick into a no-op.
    if (!sharingAllowed(state)) return;
    if (!std::regex_match(commit, std::regex("[0-9a-f]{40}"))) return;
    // Uses the member because the parameter of the same name has been moved from.
    client = std::make_unique<updates::Client>(state, this->url, allowLocalHttp);
    launcher = launcherDirectory / updates::launcherExecutable;
    if (!fs::is_regular_file(launcher)) {
        if (auto const root = client->launcherRoot(); !root.empty()) launcher = root / updates::launcherExecutable;
    }
    reporter = std::make_unique<Reporter>(*client, true);
    // If launch fails it returns an empty id, reportPath then gives an empty path, and tick does
    // nothing for this session.
    reportFile = reporter->reportPath(reporter->launch(commit));
}

GameSession::~GameSession() {
    try {
        // Forced, so the last report need not wait for the interval; the launcher process can
        // finish the upload after the game has quit.
        tick(true);
    } catch (...) {
        // A game must be able to quit whatever happened to its statistics.
    }
}

void GameSession::tick(bool force) {
    if (!client || reportFile.empty()) return;
    auto const now = Clock::now();
    if (!force && now < due) return;
    // Moved forward before the attempt, so a failure also waits 30 seconds rather than being
    // repeated at each call.
    due = now + uploadInterval;
    try {
        // Read from disk again because the preference can change while the game runs. The path is
        // cleared only after the store was emptied: if that raises, a later tick tries again, and
        // once cleared, this session does not resume.
        if (!sharingAllowed(client->stateDirectory)) {
            reporter->sharing(false);
            reportFile.clear();
            return;
        }
        if (!fs::is_regular_file(launcher)) return;
        std::vector<std::string> arguments = {launcher.string(), "--telemetry-flush", "--state",
                                              client->stateDirectory.string(), "--url", url};
        if (allowLocalHttp) arguments.emplace_back("--allow-local-http");
        std::vector<char const*> argv;
        // The pointers refer into arguments, so it must be complete first: a later addition could
        // move the strings. SDL expects the list to end with a null pointer.
        for (auto const& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);

        SDL_PropertiesID const properties = SDL_CreateProperties();
        SDL_SetPointerProperty(properties, SDL_PROP_PROCESS_CREATE_ARGS_POINTER, argv.data());
        SDL_SetBooleanProperty(properties, SDL_PROP_PROCESS_CREATE_BACKGROUND_BOOLEAN, true);
        SDL_Process* process = SDL_CreateProcessWithProperties(properties);
        SDL_DestroyProperties(properties);
        // Releasing the handle leaves the process running: it is never waited for.
        if (process) SDL_DestroyProcess(process);
    } catch (std::exception const& error) {
        SDL_Log("Rendering statistics: %s", error.what());
    }
}

} // namespace kes::telemetry
