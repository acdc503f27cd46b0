// What the service and publishing tests share: a service on a fresh root
// that logs its requests, and file contents of any size.
#pragma once

#include "manifest_builder.h"
#include "process.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kes::test {

inline std::string text(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return content;
}

// One service on a fresh root, logging its requests; killed by Child's
// destructor if a test fails early.
struct LoggedService {
    Service running;
    TempDir const& dir = running.dir;
    std::filesystem::path const& root = running.root;
    std::filesystem::path log = dir / "requests.log";
    Child* child = nullptr;
    int port = 0;
    std::string url;

    void start() {
        running.start({"--log", log.string()});
        child = &running.child();
        url = running.url;
        port = running.port;
        ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/kestrane-desktop");
    }

    std::filesystem::path object(std::string const& content) {
        auto const file = root / "objects" / digestOf(content);
        writeFile(file, content);
        return file;
    }

    std::vector<updates::Json> requests() const {
        std::vector<updates::Json> lines;
        std::istringstream in(readFile(log));
        for (std::string line; std::getline(in, line);) lines.push_back(updates::Json::parse(line));
        return lines;
    }
};

} // namespace kes::test
