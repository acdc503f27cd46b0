#include "telemetry.h"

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

void write(Store& store, std::vector<Intake::Waiting*> const& batch) {
    std::vector<Incoming> events;
    for (auto const* waiting : batch) events.push_back({waiting->event, waiting->received, waiting->text});
    try {
        Borrowed db(store);
        auto const accepted = storeEvents(*db, events);
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->accepted = accepted[i];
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

bool storeTogether(Store& store, Intake& intake, Json const& event, std::string const& text, std::int64_t received) {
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

} // namespace

void registerTelemetryRoutes(httplib::Server& server, ServiceConfig const& config) {
    auto store = std::make_shared<Store>();
    auto intake = config.database.empty() ? nullptr : std::make_shared<Intake>();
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
                    auto const body = jsonBody(reader);
                    auto const* request = body ? &body->value : nullptr;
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
                [store, intake](httplib::Request const&, httplib::Response& response,
                                httplib::ContentReader const& reader) {
                    auto const body = jsonBody(reader);
                    if (!body) return refuse(response);
                    bool const valid = validEvent(body->value);
                    bool accepted = false;
                    if (valid && intake) {
                        accepted = storeTogether(*store, *intake, body->value, body->text, now());
                    } else if (valid) {
                        Borrowed db(*store);
                        accepted = storeEvent(*db, body->value, now(), &body->text);
                    }
                    answer(response, Json{{"accepted", accepted}});
                });

    server.Get(base + "/statistiques/", [store](httplib::Request const&, httplib::Response& response) {
        Borrowed db(*store);
        response.set_content(statisticsPage(*db), "text/html; charset=utf-8");
    });
}

} // namespace kes::service
