// Statistics routes of the local update service, below basePath:
//   POST /telemetry/profile  {"hash"} -> {"needDetails": true while unknown};
//                            {"hash","profile"} stores the machine profile once;
//   POST /telemetry/event    a launch or performance event -> {"accepted": bool},
//                            stored once per id; accepted only when its
//                            profile is known and its shape is valid;
//   GET  /statistiques/      an HTML page with inline SVG charts: machines by
//                            processor, graphics adapter, memory and system,
//                            and frame-time percentiles per game commit.
// Bodies over 65536 bytes or that are not JSON get 400.
//
// Everything lives in DATA/telemetry.sqlite3 (WAL, so readers such as tests
// never wait for the writer). Frame times are folded into per-commit
// histograms of 0.1 ms buckets as reports arrive, so the page reads small
// aggregate tables and indexed columns only, however many events are stored.
#pragma once

#include "config.h"

#include <httplib.h>

namespace kes::service {

// Opens (or creates) the database in config.data, ROOT/data when empty; throws
// when it cannot. The routes keep the database open as long as the server.
void registerTelemetryRoutes(httplib::Server& server, ServiceConfig const& config);

} // namespace kes::service
