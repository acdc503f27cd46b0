// A bare HTTP/1.1 client for tests of the local service: the request goes out
// byte for byte as written (a client library would resolve "../" in a target,
// refuse a body that is not JSON under a JSON type, or cap a huge one), and
// the reply is read until the service closes the connection.
#pragma once

#include "descriptor.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kes::test {

struct RawReply {
    int status = 0;
    std::string head;                            // status line and headers, as received
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Value of a header (name in lower case), "" when absent.
    std::string header(std::string const& name) const;
};

// One TCP connection to 127.0.0.1:PORT. Reads and writes give up after 30 s,
// so that a hung service fails the test instead of blocking it.
class RawConnection {
public:
    explicit RawConnection(int port);  // throws when the connection is refused

    // False once the service stops reading (closed or reset the connection).
    bool send(std::string_view bytes);
    // Everything until the service closes the connection; throws without a reply head.
    RawReply receive();
    // Ends both directions, waking a thread blocked in send().
    void shutdown();

private:
    Descriptor descriptor_;
};

// "METHOD TARGET HTTP/1.1", Host, "Connection: close", `headers` (each line
// ending in CRLF), a blank line, then `body`.
std::string rawRequestText(std::string const& method, std::string const& target, std::string const& headers = {},
                           std::string const& body = {});

// Sends that request on a connection of its own and returns the reply.
RawReply rawRequest(int port, std::string const& method, std::string const& target, std::string const& headers = {},
                    std::string const& body = {});

// A loopback port that nothing listened on a moment ago (the system's pick,
// released again): for a server told which port to use, or an address that
// refuses connections.
int unusedLoopbackPort();

// Binds a UNIX socket at `path` and closes it: a file that exists but that
// open() refuses, for paths where a program expects a regular file.
void makeSocketFile(std::filesystem::path const& path);

} // namespace kes::test
