// Statistics routes of the local update service, below basePath:
//   POST /telemetry/profile  {"hash"} -> {"needDetails": true while unknown};
//                            {"hash","profile"} stores the machine profile once;
//   POST /telemetry/event    a launch or performance event -> {"accepted": bool},
//                            stored once per id; accepted only when its
//                            profile is known and its shape is valid;
//   GET  /statistiques/      the statistics page (statistics_page.h).
// Bodies over 65536 bytes or that are not JSON get 400.
//
// Everything lives in DATA/telemetry.sqlite3 (WAL, so readers such as tests
// never wait for the writer), or with --database in a PostgreSQL server that
// several services may share; statistics_store.h says what is kept and how a
// session is counted once. Where the rest lives:
//   database.h               SQLite and PostgreSQL (database, query, transaction)
//   statistics_connections.h the connections, opened again after the server comes back
//   statistics_validation.h  what a profile and an event must look like
//   statistics_store.h       storing and the aggregates
//   statistics_page.h        the HTML page, from a database alone
//   graphics_names.h         adapter names from PCI ids
#pragma once

#include "config.h"
#include "connections.h"

#include <httplib.h>

namespace kes::service {

// Opens config.database, or else (creating it) the SQLite file in config.data,
// ROOT/data when empty; throws when the file cannot be opened. A PostgreSQL
// server need not answer yet (statistics_connections.h): until it does, the
// routes answer 503 with Retry-After and a French sentence, as they do while
// it cannot be reached later. The routes run on threads of their own
// (ConnectionServer::answerApart), so that a database slow to answer never
// holds up releases.
void registerStatisticsRoutes(ConnectionServer& server, ServiceConfig const& config);

} // namespace kes::service
