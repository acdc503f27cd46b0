// A release on the scriptable server, laid out as the update service lays it
// out under `base`: BASE/current/[launcher-]linux-x64.json answers the
// manifest, BASE/objects/DIGEST every file with byte ranges.
#pragma once

#include "http_server.h"
#include "manifest_builder.h"

#include <string>
#include <vector>

namespace kes::test {

// Routes the manifest and every object of `release`; returns the manifest.
// Without `manifest`, the one manifestOf builds; a test may pass an altered one.
updates::Json serveRelease(HttpServer& server, Release const& release, std::string const& base,
                           updates::Json const& manifest = nullptr);

// Routes one object (again), for instance held part way with a Gate.
void serveObject(HttpServer& server, std::string const& base, std::string const& content, ServeOptions options = {});

// Requests for objects under `base` the server has logged, in arrival order.
std::vector<LoggedRequest> objectRequests(HttpServer const& server, std::string const& base);

} // namespace kes::test
