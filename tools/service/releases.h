// Release routes of the local update service, below basePath:
//   GET /current/linux-x64.json, GET /current/launcher-linux-x64.json
//       ROOT/current/<name>, "Cache-Control: no-cache";
//   GET /objects/DIGEST (64 lower-case hexadecimal digits)
//       ROOT/objects/DIGEST, cached for a year as immutable.
// Files are streamed from disk. One byte range ("bytes=N-", "bytes=N-M",
// "bytes=-N") is answered with 206 and Content-Range, an unsatisfiable one with
// 416 and "Content-Range: bytes */SIZE"; a list of ranges is ignored (200).
// Names are matched against fixed patterns, never joined from the raw request,
// so nothing outside ROOT can be reached; anything else is 404.
#pragma once

#include "config.h"

#include <httplib.h>

namespace kes::service {

void registerReleaseRoutes(httplib::Server& server, ServiceConfig const& config);

} // namespace kes::service
