// Hardware and rendering statistics of Kestrane, shared with the player's consent.
//
// machineProfile() describes the machine; a Reporter keeps the consent, an
// anonymous installation id and a queue of events under STATE/telemetry/ and
// uploads them to the update service; a GameSession, embedded in the game,
// opens a recorded session (or carries on the one the launcher opened for this
// run), writes the game's reports only while the player shares, and starts the
// launcher in the background (--telemetry-flush) so that they reach the service.
// The consent comes from the preferences file, read by preferences_file.h.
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

#include "preferences_file.h"
#include "updater.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace kes::statistics {

using Json = updates::Json;

// {"architecture","cpu","gpus","logicalCores","os","ramMiB","schema"}; reads
// CPUID, uname and a few sysfs files, writes nothing, never fails on a
// missing piece (it degrades to "Unknown", SDL's platform name or no gpus).
Json machineProfile();

// Posts `body` to one of the service's statistics routes ("/telemetry/" and
// lower-case letters) and returns its reply; any other route fails with
// "Route statistique invalide." before the network.
Json postStatistics(updates::Client const& client, std::string const& route, Json const& body);

// The launcher's reporter. Neither copied nor moved; `client` must outlive it.
class Reporter {
public:
    // Computes the profile and its hash. With consent, creates
    // telemetry/{queue,sessions,profiles}, writes profiles/HASH.json and keeps
    // (or renews) the installation id, raising when those cannot be written;
    // without it writes nothing until sharing(true).
    Reporter(updates::Client& client, bool enabled);
    Reporter(Reporter const&) = delete;
    Reporter& operator=(Reporter const&) = delete;
    // Withdraws consent and waits for a running upload; deletes nothing.
    ~Reporter();

    // Sets the consent. Off: waits for a running upload, then deletes every
    // queued event, every session file and what was remembered of them
    // (raises when that fails); a game recording a session then stops. The
    // deletion waits for a game writing its report at that moment, so no
    // report checked under the old consent lands after it.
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
    std::string installation;  // 64 characters, kept in installation.json; empty before consent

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
    // release); url, allowLocalHttp: the service that launcher uploads to.
    // Nothing is recorded without consent (a damaged preferences file, or one
    // without the player's answer, counts as none). `report` is the path the launcher gave the game: when it is
    // STATE/telemetry/sessions/SESSION.json and that session's profile link
    // exists, the launcher opened the session (and counted the launch), so it
    // is carried on as it is; url may then be empty (no uploads from the game).
    // Otherwise the session is the game's own: commit must be 40 lower-case hex
    // digits, and a launch event is queued. Raises on a refused URL or a store
    // that cannot be written.
    GameSession(std::filesystem::path const& state, std::filesystem::path const& launcherDirectory,
                std::string const& commit, std::string url, bool allowLocalHttp,
                std::filesystem::path const& report = {});
    GameSession(GameSession const&) = delete;
    GameSession& operator=(GameSession const&) = delete;
    // Marks the session ended (its delivered report may then be deleted) and
    // makes a last forced tick; never raises.
    ~GameSession();

    // Starts `kestrane_launcher --telemetry-flush` in the background when due
    // (every 30 s) or at once when forced; empties the store when the player
    // withdrew consent meanwhile. Failures go to SDL's log; never raises.
    void tick(bool force);

    // Where the session's report lives (schema 1, "samples", at most 65536
    // bytes); empty while nothing is recorded. Asks for consent each time: once
    // the player withdrew it (even if given again since), recording stops for
    // the rest of the run and the session's files go.
    std::filesystem::path reportPath();

    // Writes `report` there with atomicJson, if reportPath() still allows it;
    // the check and the write hold the store's sessions folder, like a
    // withdrawal emptying it. False when nothing was written. Raises the
    // errors of atomicJson.
    bool writeReport(Json const& report);

private:
    // Ends recording for the rest of the run; `withdrawn` also empties the store.
    void stop(bool withdrawn);

    std::filesystem::path store;     // STATE/telemetry
    SharingChoice consent;
    std::unique_ptr<updates::Client> client;  // null while inactive, or without a service
    std::unique_ptr<Reporter> reporter;       // only for a session of the game's own
    std::filesystem::path launcher;
    std::filesystem::path reportFile;
    std::string session;
    std::string url;
    bool allowLocalHttp = false;
    std::chrono::steady_clock::time_point due{};
};

} // namespace kes::statistics
