// Request log of the local update service.
//
// Each answered request gives one human line on standard error and, when a
// log file is configured, one compact JSON object per line in that file:
//   {"bytes":N,"method":"GET","path":"/kestrane-desktop/…","range":"bytes=0-",
//    "status":206,"time":"2025-01-31T12:00:00.000Z"}
// "range" is present only when the request carried a Range header; "bytes"
// counts the body bytes handed to the connection. A line is written and
// flushed before the last byte of its response goes out, so a client that has
// received a whole response always finds its line in the file. A connection
// refused before its request head was whole (431, 408) has no line: there was
// no request to describe.
#pragma once

#include <cstddef>
#include <filesystem>

#include <httplib.h>

namespace kes::service {

// Takes the server's post-routing handler and logger slots. Appends to `file`
// when it is not empty (created if missing); throws when it cannot be opened.
void installRequestLog(httplib::Server& server, std::filesystem::path const& file);

// A content provider calls this just before handing `bytes` to the
// connection, so the request's line can go out ahead of its final bytes; a
// stream that ends short is logged with the bytes reported so far. Under a
// --rate ceiling it first waits for the bytes' turn (pace.h).
void beforeSending(std::size_t bytes);

} // namespace kes::service
