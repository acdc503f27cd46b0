#include "telemetry.h"

#include "statistics_page.h"
#include "statistics_store.h"
#include "statistics_validation.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace kes::service {
namespace {

constexpr std::size_t bodyLimit = 65536;

// One connection, one writer at a time: the routes take turns on it.
struct Store {
    std::mutex mutex;
    Database db;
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
    auto const directory = config.data.empty() ? config.root / "data" : config.data;
    fs::create_directories(directory);
    auto store = std::make_shared<Store>();
    store->db = openStatistics(directory / "telemetry.sqlite3");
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
                    std::lock_guard lock(store->mutex);
                    if (details != request->end()) storeProfile(store->db.get(), hash, *details, now());
                    answer(response, Json{{"needDetails", !knownProfile(store->db.get(), hash)}});
                });

    server.Post(base + "/telemetry/event",
                [store](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
                    auto const event = jsonBody(reader);
                    if (!event) return refuse(response);
                    bool accepted = false;
                    if (validEvent(*event)) {
                        std::lock_guard lock(store->mutex);
                        accepted = storeEvent(store->db.get(), *event, now());
                    }
                    answer(response, Json{{"accepted", accepted}});
                });

    server.Get(base + "/statistiques/", [store](httplib::Request const&, httplib::Response& response) {
        std::lock_guard lock(store->mutex);
        response.set_content(statisticsPage(store->db.get()), "text/html; charset=utf-8");
    });
}

} // namespace kes::service
