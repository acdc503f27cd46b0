#include "telemetry.h"

#include "statistics_page.h"
#include "statistics_store.h"
#include "statistics_validation.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace kes::service {
namespace {

constexpr std::size_t bodyLimit = 65536;

// Connections the routes take turns on: one for a SQLite file (one writer at
// a time), several for a PostgreSQL server, which stores in parallel.
struct Store {
    std::mutex mutex;
    std::condition_variable returned;
    std::vector<Database> free;
};

constexpr std::size_t postgresConnections = 16;

// A connection of the store for as long as it lives.
class Borrowed {
public:
    explicit Borrowed(Store& store) : store_(store) {
        std::unique_lock lock(store.mutex);
        store.returned.wait(lock, [&] { return !store.free.empty(); });
        db_ = std::move(store.free.back());
        store.free.pop_back();
    }
    Borrowed(Borrowed const&) = delete;
    Borrowed& operator=(Borrowed const&) = delete;
    ~Borrowed() {
        {
            std::lock_guard lock(store_.mutex);
            store_.free.push_back(std::move(db_));
        }
        store_.returned.notify_one();
    }
    Database& operator*() { return db_; }

private:
    Store& store_;
    Database db_;
};

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The body as JSON, or nothing when it is too large or not JSON.
std::optional<Json> jsonBody(httplib::ContentReader const& reader) {
    std::string text;
    bool fits = true;
    reader([&](char const* data, std::size_t length) {
        fits = text.size() + length <= bodyLimit;
        if (fits) text.append(data, length);
        return fits;
    });
    if (!fits) return std::nullopt;
    auto value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void answer(httplib::Response& response, Json const& document) {
    response.set_content(document.dump(), "application/json");
}

void refuse(httplib::Response& response) {
    response.status = 400;
    answer(response, Json{{"error", "Requête statistique invalide."}});
}

} // namespace

void registerTelemetryRoutes(httplib::Server& server, ServiceConfig const& config) {
    auto store = std::make_shared<Store>();
    if (!config.database.empty()) {
        for (std::size_t i = 0; i < postgresConnections; ++i) store->free.push_back(openStatistics(config.database));
    } else {
        auto const directory = config.data.empty() ? config.root / "data" : config.data;
        fs::create_directories(directory);
        store->free.push_back(openStatistics(directory / "telemetry.sqlite3"));
    }
    std::string const base = basePath;

    server.Post(base + "/telemetry/profile",
                [store](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
                    auto const request = jsonBody(reader);
                    if (!request || !request->is_object() || !request->contains("hash") ||
                        !lowerHex(request->at("hash"), 64))
                        return refuse(response);
                    auto const hash = request->at("hash").get<std::string>();
                    auto const details = request->find("profile");
                    if (details != request->end() && !validProfile(*details)) return refuse(response);
                    Borrowed db(*store);
                    if (details != request->end()) storeProfile(*db, hash, *details, now());
                    answer(response, Json{{"needDetails", !knownProfile(*db, hash)}});
                });

    server.Post(base + "/telemetry/event",
                [store](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
                    auto const event = jsonBody(reader);
                    if (!event) return refuse(response);
                    bool accepted = false;
                    if (validEvent(*event)) {
                        Borrowed db(*store);
                        accepted = storeEvent(*db, *event, now());
                    }
                    answer(response, Json{{"accepted", accepted}});
                });

    server.Get(base + "/statistiques/", [store](httplib::Request const&, httplib::Response& response) {
        Borrowed db(*store);
        response.set_content(statisticsPage(*db), "text/html; charset=utf-8");
    });
}

} // namespace kes::service
