// A stand-in for the update client behind the window's worker, for the tests
// of what the worker itself decides: a game release offered by check() and
// laid out by install(), a launcher release likewise, and a count of every
// request. No network and no disk.
#pragma once

#include "http_server.h"
#include "task_worker.h"

#include <functional>
#include <memory>
#include <mutex>

namespace kes::test {

class ScriptedUpdates : public UpdateSource {
public:
    using Json = updates::Json;

    // A release as the worker reads it back: its commit and its revision.
    static Json release(std::string const& revision) {
        return {{"commit", std::string(40, revision.back())}, {"revision", revision}};
    }

    // What the service offers; a null launcher release means the service publishes none.
    Json offered = release("game-1");
    Json launcherOffered;
    // What the state holds.
    Json game = Json::object();
    Json download = Json::object();
    Json launcher = Json::object();
    // When set, check() holds there until it is released or cancelled.
    std::shared_ptr<Gate> checkGate;
    // Runs inside install(), before the release counts as installed.
    std::function<void(updates::ProgressCallback const&)> duringInstall;

    // How often the service was asked (a check, a launcher check) or fetched from.
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    Json installed() const override {
        std::lock_guard lock(mutex_);
        return game;
    }
    Json pending() const override {
        std::lock_guard lock(mutex_);
        return download;
    }
    Json check(std::atomic<bool> const& cancel) override {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            ++requests_;
            gate = checkGate;
        }
        // A worker being destroyed stops waiting, so a failed test cannot hang.
        if (gate)
            while (!gate->arriveAndWait(std::chrono::milliseconds(100)) && !cancel) {
            }
        std::lock_guard lock(mutex_);
        return offered;
    }
    std::size_t install(Json const& manifest, updates::ProgressCallback const& progress,
                        std::atomic<bool> const&) override {
        {
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        if (duringInstall) duringInstall(progress);
        std::lock_guard lock(mutex_);
        game = manifest;
        download = Json::object();
        return 0;
    }
    Json checkLauncher(std::atomic<bool> const&) override {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (launcherOffered.is_null())
            throw updates::TransferError("Téléchargement refusé (HTTP 404).", "test", false, 404);
        return launcherOffered;
    }
    Json installedLauncher() const override {
        std::lock_guard lock(mutex_);
        return launcher;
    }
    bool launcherRefused(std::string const&) const override { return false; }
    std::size_t installLauncher(Json const& manifest, updates::ProgressCallback const&,
                                std::atomic<bool> const&) override {
        std::lock_guard lock(mutex_);
        ++requests_;
        launcher = manifest;
        return 0;
    }
    std::filesystem::path launcherRoot() const override {
        std::lock_guard lock(mutex_);
        if (launcher.empty()) return {};
        return std::filesystem::path("/releases") / launcher.value("revision", "");
    }
    void pauseDownload(bool paused) override {
        std::lock_guard lock(mutex_);
        if (!download.empty()) download["paused"] = paused;
    }

private:
    mutable std::mutex mutex_;
    int requests_ = 0;
};

} // namespace kes::test
