// Reply heads of a download, line by line as libcurl hands them over.
// Input: a first line "OFFSET EXPECTED" (decimal; what the transfer resumes
// from and the size it needs), then the head lines, each ending after its LF.
// Every verdict is checked against the rules it stands for, and the
// Content-Range reader against a second, independent one.
#include "reply_head.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

using kes::updates::detail::acceptableRange;
using kes::updates::detail::HeadStep;
using kes::updates::detail::readHeadLine;
using kes::updates::detail::ReplyHead;

namespace {

// Aborting is what makes a broken rule visible, since the entry point returns 0 for every input it
// gets through.
[[noreturn]] void violated(char const* rule) {
    std::fprintf(stderr, "reply_head_fuzz: %s\n", rule);
    std::abort();
}

void require(bool holds, char const* rule) {
    if (!holds) violated(rule);
}

// Both bounds are inclusive byte positions: in "bytes 100-499/500", 499 is the last byte of a
// 500-byte file.
struct Range {
    std::uint64_t start, end, total;
};

// One decimal field of 1 to 19 digits, with std::from_chars.
std::optional<std::uint64_t> field(std::string_view& text) {
    std::uint64_t value = 0;
    auto const [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    auto const length = static_cast<std::size_t>(rest - text.data());
    // For an unsigned type std::from_chars takes neither a sign nor leading blanks, and length
    // stays 0 when no digit was read. Nineteen digits always fit in 64 bits; a longer field is
    // refused even if leading zeros keep its value small. The text only advances on success.
    if (error != std::errc{} || length == 0 || length > 19) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

bool literal(std::string_view& text, std::string_view expected) {
    if (text.substr(0, expected.size()) != expected) return false;
    text.remove_prefix(expected.size());
    return true;
}

// "bytes START-END/TOTAL" and nothing else.
std::optional<Range> rangeOf(std::string_view text) {
    // Each step eats its own part from the front, so anything left after the total, even a line
    // ending, makes the whole text malformed.
    if (!literal(text, "bytes ")) return std::nullopt;
    auto const start = field(text);
    if (!start || !literal(text, "-")) return std::nullopt;
    auto const end = field(text);
    if (!end || !literal(text, "/")) return std::nullopt;
    auto const total = field(text);
    if (!total || !text.empty()) return std::nullopt;
    return Range{*start, *end, *total};
}

// With offset 100 and expected 500, "bytes 100-499/500" and the shorter "bytes 100-200/500" are
// acceptable, while "bytes 100-500/500" ends past the file. An offset of 0 is never acceptable, as
// nothing is being resumed.
bool expectedAcceptance(std::string_view text, std::uint64_t offset, std::uint64_t expected) {
    auto const range = rangeOf(text);
    return range && offset != 0 && range->start == offset && range->total == expected && offset <= range->end &&
           range->end < expected;
}

// Compares the two readers on `text`, with the offset and size that make a
// well-formed range acceptable when its numbers allow it.
void compareReaders(std::string_view text) {
    auto const range = rangeOf(text);
    // For "bytes 5-9/10" this gives offset 5 and size 10, so both readers should accept. Malformed
    // text gets a non-zero offset and the largest size, so that those two values are not by
    // themselves a ground for refusal.
    std::uint64_t const offset = range ? range->start : 1;
    std::uint64_t const expected = range ? range->total : std::numeric_limits<std::uint64_t>::max();
    require(acceptableRange(text, offset, expected) == expectedAcceptance(text, offset, expected),
            "the Content-Range readers disagree");
}

// Skips spaces, then consumes one run of digits from the caller's view. Text without a digit gives
// 0 and stays where it is; a number too large for 64 bits also gives 0, but its digits are
// consumed.
std::uint64_t number(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto const rest = std::from_chars(text.data(), text.data() + text.size(), value).ptr;
    text.remove_prefix(static_cast<std::size_t>(rest - text.data()));
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto const firstEnd = input.find('\n');
    auto first = input.substr(0, firstEnd);
    // Without any LF the whole input is the first line, and the loop below has nothing to read.
    input.remove_prefix(firstEnd == std::string_view::npos ? input.size() : firstEnd + 1);

    ReplyHead head;
    // Each call consumes what it reads, so the offset must be taken before the expected size.
    auto const offset = number(first);
    head.expected = number(first);
    // The transfer only resumes from a part file no longer than the release file.
    head.offset = std::min(offset, head.expected);

    // The same head goes through all the lines, as with redirects or interim replies, and a
    // verdict does not stop the loop. After a rewrite the offset is 0, so no later head can be an
    // append.
    while (!input.empty()) {
        auto const end = input.find('\n');
        // The LF stays part of the line; a last line without one is passed on as it is.
        auto const line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(line.size());
        compareReaders(line);

        // readHeadLine changes the head in place, so the rules about what may move need this copy.
        auto const before = head;
        auto const step = readHeadLine(head, line);
        bool const statusLine = line.size() >= 5 && line.starts_with("HTTP/");
        if (!statusLine) require(head.status == before.status, "the status changed outside a status line");
        // A status line opens a new head, whose verdict must not rest on a range sent with an
        // earlier one.
        if (statusLine) require(head.contentRange.empty(), "a status line kept the previous Content-Range");
        if (!head.contentRange.empty()) {
            require(head.contentRange.find_first_of(" \t") != 0, "Content-Range kept leading blanks");
            // The string is not empty here, so size() - 1 cannot wrap, and npos (no blank at all)
            // passes.
            require(head.contentRange.find_last_of(" \t\r\n") != head.contentRange.size() - 1,
                    "Content-Range kept trailing blanks");
        }
        compareReaders(head.contentRange);

        // Only an exact CRLF line ends a head. One with a status up to 199 is interim, so its
        // blank line must still report reading.
        bool const endsHead = line == "\r\n" && head.status > 199;
        switch (step.kind) {
        case HeadStep::reading:
            require(!endsHead, "a final head ended without a verdict");
            require(head.offset == before.offset, "the offset moved while reading");
            break;
        case HeadStep::rewrite:
            // A 200 sends the file from its start, so the offset must have been reset for the
            // bytes already held to be replaced.
            require(endsHead && head.status == 200 && head.offset == 0, "rewrite without a final 200");
            break;
        case HeadStep::append:
            require(endsHead && head.status == 206 && head.offset == before.offset &&
                        expectedAcceptance(head.contentRange, head.offset, head.expected),
                    "append without an acceptable 206");
            break;
        case HeadStep::complete:
            // A file already whole has nothing left to send: the range is refused with 416, and
            // the offset must be kept.
            require(endsHead && head.status == 416 && head.offset != 0 && head.offset == before.offset &&
                        head.contentRange.starts_with("bytes */"),
                    "complete without a 416 ending at the offset");
            break;
        case HeadStep::refused:
            require(endsHead && head.status != 200 && !step.error.empty(), "refused outside a final head");
            // The converse of the append rule: together they make an acceptable 206 the one kind
            // that is appended.
            require(head.status != 206 || !expectedAcceptance(head.contentRange, head.offset, head.expected),
                    "an acceptable 206 was refused");
            break;
        }
        require(step.kind == HeadStep::refused || step.error.empty(), "a message without a refusal");
    }
    return 0;
}
