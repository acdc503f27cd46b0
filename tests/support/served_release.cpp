/*
 * Sets up routes so that a scriptable HTTP server answers for a release's manifest and files, and
 * filters its request log for the files.
 */
#include "served_release.h"

namespace kes::test {

updates::Json serveRelease(HttpServer& server, Release const& release, std::string const& base,
                           updates::Json const& manifest) {
    // An altered manifest changes just the manifest route and the return value; the objects still
    // come from `release`, so the two can disagree on purpose.
    auto const served = manifest.is_null() ? manifestOf(release) : manifest;
    server.route(base + "/" + manifestPath(release.component).string(), respond(200, served.dump()));
    for (auto const& file : filesOf(release)) serveObject(server, base, file.content);
    return served;
}

void serveObject(HttpServer& server, std::string const& base, std::string const& content, ServeOptions options) {
    server.route(base + "/objects/" + digestOf(content), serveBytes(content, std::move(options)));
}

std::vector<LoggedRequest> objectRequests(HttpServer const& server, std::string const& base) {
    std::vector<LoggedRequest> result;
    for (auto const& request : server.requests())
        if (request.path.starts_with(base + "/objects/")) result.push_back(request);
    return result;
}

} // namespace kes::test
