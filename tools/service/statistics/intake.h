// One intake per engine behind statistics_store.h's storeEvent and
// storeEvents. SQLite, in-process and alone on its file, folds each event in
// the transaction that stores it. PostgreSQL, shared by many services, stores
// events arriving together in one statement and queues them; the aggregates
// follow in batches, folded by one service at a time.
#pragma once

#include "../statistics_store.h"

namespace kes::service::statistics {

namespace sqlite {
bool storeEvent(Database& db, Json const& event, std::int64_t received, std::string const* text);
} // namespace sqlite

namespace postgres {
std::vector<bool> storeEvents(Database& db, std::vector<Incoming> const& events);
void foldPending(Database& db);
} // namespace postgres

} // namespace kes::service::statistics
