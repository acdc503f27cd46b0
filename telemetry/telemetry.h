// Hardware and rendering statistics of Kestrane, shared with the player's consent.
//
// machineProfile() describes the machine; a Reporter keeps the consent, an
// anonymous installation id and a queue of events under STATE/telemetry/ and
// uploads them to the update service; a GameSession, embedded in the game,
// opens a recorded session and starts the launcher in the background
// (--telemetry-flush) so that the game's reports reach the service.
//
// Implemented:
//  - the machine profile and its hash (system, processor brand, cores, memory,
//    PCI ids of the /sys/class/drm adapters; no user, host or path);
//  - the store: installation.json, profiles/, sessions/, queue/, status.json;
//  - the upload: session reports turned into performance events, profile
//    announcement (details sent when the service asks), delivery of at most
//    64 events per upload, at most one upload every 30 s on a worker thread;
//  - the game-side recorder.
// Left to callers: the window ticks the reporter each frame and opens a
// session when it starts the game; an upload that fails is not retried before
// the next one, 30 s later.
// Failures are std::runtime_error with one French sentence ("Profil
// statistique non reconnu.", the transport's messages); JSON and filesystem
// errors pass through with their own text.
#pragma once

#include "updater.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace kes::telemetry {

using Json = updates::Json;

// {"architecture","cpu","gpus","logicalCores","os","ramMiB","schema"}; reads
// CPUID, uname and a few sysfs files, writes nothing, never fails on a
// missing piece (it degrades to "Unknown", SDL's platform name or no gpus).
Json machineProfile();

// Whether STATE/launcher/preferences.json lets statistics be shared: true
// without the file, else its "shareStatistics" (true when absent). A file that
// is not a JSON object with a boolean there raises the JSON library's error.
bool sharingAllowed(std::filesystem::path const& stateDirectory);

// The launcher's reporter. Neither copied nor moved; `client` must outlive it.
class Reporter {
public:
    // Computes the profile and its hash, creates telemetry/{queue,sessions,
    // profiles}, writes profiles/HASH.json and keeps (or renews) the
    // installation id. Raises when those cannot be written.
    Reporter(updates::Client& client, bool enabled);
    Reporter(Reporter const&) = delete;
    Reporter& operator=(Reporter const&) = delete;
    // Withdraws consent and waits for a running upload; deletes nothing.
    ~Reporter();

    // Sets the consent. Off: waits for a running upload, then deletes every
    // queued event, every session file and what was remembered of them
    // (raises when that fails); a game recording a session then stops.
    void sharing(bool on);
    // telemetry/sessions/SESSION.json, where the game writes its report; empty
    // for an empty id. Checks nothing.
    std::filesystem::path reportPath(std::string const& session) const;
    // Opens a recorded session (profile link + launch event) and returns its
    // id; empty when consent is off or anything failed. Never raises.
    std::string launch(std::string const& commit);
    // Completes the event ("installation", "profileHash", "schema", "id") and
    // stores it as queue/ID.json; returns ID. Nothing (and "") when consent is off.
    std::string queue(Json event);
    // One upload on the calling thread; records the outcome in status.json and
    // raises the error that ended an incomplete upload. A report is queued
    // once per content in its life (queued.json remembers it across
    // reporters); the report of an ended session whose last content was
    // delivered is deleted. Returns false without consent, or at once while
    // another upload of the same state directory runs (telemetry/upload.lock).
    bool flush();
    // Starts an upload on the worker thread when one is due; never raises.
    void tick();

    updates::Client& client;
    Json const profile;
    std::string const profileHash;   // 64 hex: SHA-256 of the ASCII-escaped compact profile
    std::string const installation;  // 64 characters, kept in installation.json

private:
    void announce(std::string const& hash);

    std::thread worker;
    std::atomic<bool> enabled{false};
    std::atomic<bool> busy{false};
    std::chrono::steady_clock::time_point due{};
};

// The recorder inside the game: one per run of the game. Everything happens on
// the calling thread; uploads are made by a detached launcher process.
class GameSession {
public:
    // state: the launcher's state directory; launcherDirectory: where
    // kestrane_launcher is looked for first (then the installed launcher
    // release); commit: 40 lower-case hex digits, else nothing is recorded.
    // Without consent nothing is created. Raises on a damaged preferences
    // file, a refused URL or a store that cannot be written.
    GameSession(std::filesystem::path const& state, std::filesystem::path const& launcherDirectory,
                std::string const& commit, std::string url, bool allowLocalHttp);
    GameSession(GameSession const&) = delete;
    GameSession& operator=(GameSession const&) = delete;
    // Marks the session ended (its delivered report may then be deleted) and
    // makes a last forced tick; never raises.
    ~GameSession();

    // Starts `kestrane_launcher --telemetry-flush` in the background when due
    // (every 30 s) or at once when forced; empties the store when the player
    // withdrew consent meanwhile. Failures go to SDL's log; never raises.
    void tick(bool force);

    // Where the game is to write its report (schema 1, "samples", at most
    // 65536 bytes); empty while nothing is recorded. Asked before every
    // write: once the player withdrew consent (even if given again since),
    // recording stops for the rest of the run and the session's files go.
    std::filesystem::path reportPath();

private:
    // Ends recording for the rest of the run; `withdrawn` also turns sharing off.
    void stop(bool withdrawn);

    std::unique_ptr<updates::Client> client;
    std::unique_ptr<Reporter> reporter;
    std::filesystem::path launcher;
    std::filesystem::path reportFile;
    std::string session;
    std::string url;
    bool allowLocalHttp = false;
    std::chrono::steady_clock::time_point due{};
};

} // namespace kes::telemetry
