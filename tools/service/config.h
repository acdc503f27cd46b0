// Settings of the local update service, shared by every group of routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kes::service {

// Every route lives below this path, as the launcher's base URL expects.
inline constexpr char basePath[] = "/kestrane-desktop";

struct ServiceConfig {
    std::filesystem::path root;        // absolute; holds current/ and objects/
    std::string address = "127.0.0.1";
    int port = 8080;                   // 0: any free port
    std::filesystem::path log;         // one JSON object per request; empty: none
    std::filesystem::path data;        // statistics database folder; empty: ROOT/data
    std::string database;              // postgresql://… holding the statistics; empty: SQLite in data
    std::uint64_t rate = 0;            // bytes per second of all bodies together; 0: no ceiling
};

} // namespace kes::service
