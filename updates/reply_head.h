// The head of a download's reply, read one line at a time as libcurl hands it
// over: which reply is the final one and whether its body may go into the
// target. Pure, so that any bytes at all can be fed to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kes::updates::detail {

// What the transfer knows before and while the head arrives.
struct ReplyHead {
    std::uint64_t offset = 0;    // bytes already in the target, asked for with a Range; 0 after a 200
    std::uint64_t expected = 0;  // length the target must end with
    std::int64_t status = 0;     // of the latest status line
    std::string contentRange;    // trimmed Content-Range of the latest reply
    // A closed range was asked for, from offset to `last`: only a 206 naming
    // exactly those bytes is accepted, and its body goes to the target at offset.
    bool closed = false;
    std::uint64_t last = 0;
};

struct HeadStep {
    enum Kind {
        reading,  // more of the head to come, or an interim (1xx) reply ended
        rewrite,  // a 200 ended: the body replaces the target from its first byte
        append,   // an acceptable 206 ended: the body continues the target at offset
                  // (or, for a closed range, is written there)
        refused,  // the final reply refuses the transfer, for the reason in `error`
        complete, // a 416 saying the object ends exactly at offset: the target
                  // already holds all of it, and the reply's body is not the object's
    } kind = reading;
    std::string error;
};

// One header line, line ending included. Only CR LF ends a head: a lone LF is
// an ordinary short line, so the body that follows finds no target to write.
HeadStep readHeadLine(ReplyHead& head, std::string_view line);

// "bytes START-END/TOTAL" (decimal, 1 to 19 digits each) that continues the
// target exactly at a non-zero `offset` and stays within `expected`.
bool acceptableRange(std::string_view contentRange, std::uint64_t offset, std::uint64_t expected);
// "bytes FIRST-LAST/TOTAL" exactly.
bool exactRange(std::string_view contentRange, std::uint64_t first, std::uint64_t last, std::uint64_t total);

} // namespace kes::updates::detail
