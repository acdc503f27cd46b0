// The tables of the statistics database (statistics_store.h lists those the
// page reads), in each engine's dialect, and the steps that bring a database
// of an earlier layout up to this one.
#pragma once

#include "../database.h"

namespace kes::service::statistics {

// Creates what is missing and migrates an older layout, inside the caller's
// transaction. On PostgreSQL, where services starting together share one
// database, it takes a lock so that one of them does it.
void prepareTables(Database& db);

// Drops and creates the aggregate tables, empty, and records the layout.
void recreateAggregates(Database& db);

} // namespace kes::service::statistics
