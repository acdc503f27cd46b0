#include "statistics_routes.h"

#include "statistics_connections.h"
#include "statistics_page.h"
#include "statistics_store.h"
#include "statistics_validation.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace kes::service {
namespace {

constexpr std::size_t bodyLimit = 65536;

constexpr std::size_t postgresConnections = 16;
// Threads for the statistics routes, beside those that serve releases.
constexpr std::size_t statisticsWorkers = 32;

// Events arriving together on PostgreSQL are stored together: a request that
// finds fewer than `intakeWriters` statements running takes every event
// waiting (its own among them) into one, and the others wait for theirs.
// Each waits on its own condition: waking every request at the end of every
// statement kept the processor busy switching between them.
struct Intake {
    struct Waiting {
        Json const* event = nullptr;
        std::string const* text = nullptr;
        std::int64_t received = 0;
        bool accepted = false;
        bool done = false;
        std::exception_ptr failure;
        std::condition_variable wake;
    };
    std::mutex mutex;
    std::deque<Waiting*> queue;
    std::size_t writers = 0;
};

// Two statements at a time: more only made each smaller, and the server
// spends as much on a statement as on the events in it.
constexpr std::size_t intakeWriters = 2;
constexpr std::size_t intakeBatch = 64;

void write(StatisticsConnections& store, std::vector<Intake::Waiting*> const& batch) {
    std::vector<Incoming> events;
    for (auto const* waiting : batch) events.push_back({waiting->event, waiting->received, waiting->text});
    try {
        store.with([&](Database& db) {
            auto const accepted = storeEvents(db, events);
            for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->accepted = accepted[i];
        });
        return;
    } catch (DatabaseUnavailable const&) {
        // The server, not the events: each of them is told so.
        for (auto* waiting : batch) waiting->failure = std::current_exception();
        return;
    } catch (std::exception const&) {
        if (batch.size() == 1) {
            batch.front()->failure = std::current_exception();
            return;
        }
    }
    // One event the server refuses must not fail those sent with it.
    for (auto* waiting : batch) write(store, {waiting});
}

bool storeTogether(StatisticsConnections& store, Intake& intake, Json const& event, std::string const& text, std::int64_t received) {
    Intake::Waiting own;
    own.event = &event;
    own.text = &text;
    own.received = received;
    std::unique_lock lock(intake.mutex);
    intake.queue.push_back(&own);
    while (!own.done) {
        if (intake.writers == intakeWriters || intake.queue.empty()) {
            own.wake.wait(lock);
            continue;
        }
        ++intake.writers;
        std::vector<Intake::Waiting*> batch;
        while (!intake.queue.empty() && batch.size() < intakeBatch) {
            batch.push_back(intake.queue.front());
            intake.queue.pop_front();
        }
        if (!intake.queue.empty() && intake.writers < intakeWriters) intake.queue.front()->wake.notify_one();
        lock.unlock();
        write(store, batch);
        lock.lock();
        --intake.writers;
        // Those stored leave; the first still waiting takes the free place.
        for (auto* waiting : batch) {
            waiting->done = true;
            if (waiting != &own) waiting->wake.notify_one();
        }
        if (!intake.queue.empty() && intake.queue.front() != &own) intake.queue.front()->wake.notify_one();
    }
    if (own.failure) std::rethrow_exception(own.failure);
    return own.accepted;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The body as JSON with its text, or nothing when it is too large or not JSON.
struct Body {
    std::string text;
    Json value;
};
std::optional<Body> jsonBody(httplib::ContentReader const& reader) {
    Body body;
    bool fits = true;
    reader([&](char const* data, std::size_t length) {
        fits = body.text.size() + length <= bodyLimit;
        if (fits) body.text.append(data, length);
        return fits;
    });
    if (!fits) return std::nullopt;
    body.value = Json::parse(body.text, nullptr, false);
    if (body.value.is_discarded()) return std::nullopt;
    return body;
}

void answer(httplib::Response& response, Json const& document) {
    response.set_content(document.dump(), "application/json");
}

void refuse(httplib::Response& response) {
    response.status = 400;
    answer(response, Json{{"error", "Requête statistique invalide."}});
}

constexpr char unavailable[] =
    "Statistiques momentanément indisponibles : la base de données ne répond pas. Réessayez dans quelques instants.";

// The client keeps what it sent and comes back; nothing of the server's own
// message reaches it.
void unreachable(httplib::Response& response, bool page) {
    response.status = 503;
    response.set_header("Retry-After", "5");
    if (page)
        response.set_content(std::string("<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
                                         "<title>Statistiques indisponibles</title></head><body><p>") +
                                 unavailable + "</p></body></html>\n",
                             "text/html; charset=utf-8");
    else answer(response, Json{{"error", unavailable}});
}

} // namespace

void registerStatisticsRoutes(ConnectionServer& server, ServiceConfig const& config) {
    std::shared_ptr<StatisticsConnections> store;
    auto intake = config.database.empty() ? nullptr : std::make_shared<Intake>();
    if (!config.database.empty()) {
        store = std::make_shared<StatisticsConnections>(config.database, postgresConnections);
    } else {
        auto const directory = config.data.empty() ? config.root / "data" : config.data;
        fs::create_directories(directory);
        store = std::make_shared<StatisticsConnections>((directory / "telemetry.sqlite3").string(), 1);
    }
    std::string const base = basePath;
    // A database that is slow or gone holds these threads only.
    server.answerApart({base + "/telemetry/", base + "/statistiques/"}, statisticsWorkers);

    server.Post(base + "/telemetry/profile",
                [store](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
                    auto const body = jsonBody(reader);
                    auto const* request = body ? &body->value : nullptr;
                    if (!request || !request->is_object() || !request->contains("hash") ||
                        !lowerHex(request->at("hash"), 64))
                        return refuse(response);
                    auto const hash = request->at("hash").get<std::string>();
                    auto const details = request->find("profile");
                    if (details != request->end() && !validProfile(*details)) return refuse(response);
                    try {
                        bool known = false;
                        store->with([&](Database& db) {
                            if (details != request->end()) storeProfile(db, hash, *details, now());
                            known = knownProfile(db, hash);
                        });
                        answer(response, Json{{"needDetails", !known}});
                    } catch (DatabaseUnavailable const&) {
                        unreachable(response, false);
                    }
                });

    server.Post(base + "/telemetry/event",
                [store, intake](httplib::Request const&, httplib::Response& response,
                                httplib::ContentReader const& reader) {
                    auto const body = jsonBody(reader);
                    if (!body) return refuse(response);
                    bool const valid = validEvent(body->value);
                    bool accepted = false;
                    try {
                        if (valid && intake) {
                            accepted = storeTogether(*store, *intake, body->value, body->text, now());
                        } else if (valid) {
                            store->with([&](Database& db) { accepted = storeEvent(db, body->value, now(), &body->text); });
                        }
                    } catch (DatabaseUnavailable const&) {
                        return unreachable(response, false);
                    }
                    answer(response, Json{{"accepted", accepted}});
                });

    server.Get(base + "/statistiques/", [store](httplib::Request const&, httplib::Response& response) {
        try {
            std::string page;
            // Folding writes: the route does it, so that the page only reads.
            store->with([&](Database& db) {
                foldPending(db);
                page = statisticsPage(db);
            });
            response.set_content(page, "text/html; charset=utf-8");
        } catch (DatabaseUnavailable const&) {
            unreachable(response, true);
        }
    });
}

} // namespace kes::service
