#include "reply_head.h"

#include <sstream>

namespace kes::updates::detail {

namespace {

// Longest decimal number read from a reply: 19 digits always fit in 64 bits
// and no offset or size needs more.
constexpr std::size_t maximumDigits = 19;

// On a match the literal is cut from the front of `text`; otherwise `text` stays as it was.
bool takeLiteral(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// 1 to 19 digits; a longer run is refused without reading on.
bool takeNumber(std::string_view& text, std::uint64_t& value) {
    std::size_t length = 0;
    value = 0;
    for (; length < text.size() && text[length] >= '0' && text[length] <= '9'; ++length) {
        // Tested before a 20th digit is added, so `value` cannot wrap around.
        if (length == maximumDigits) return false;
        value = value * 10 + static_cast<std::uint64_t>(text[length] - '0');
    }
    text.remove_prefix(length);
    return length > 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The line ending goes too: " bytes 5-9/10\r\n" gives "bytes 5-9/10", and a value of nothing but
// blanks and CR LF gives an empty view.
std::string_view trimmed(std::string_view text) {
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
    return text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
}

} // namespace

// Read by hand: std::regex recurses once per character matched, so a header
// of a few thousand digits overflowed the stack.
bool acceptableRange(std::string_view contentRange, std::uint64_t offset, std::uint64_t expected) {
    std::string_view text = contentRange;
    std::uint64_t start = 0, end = 0, total = 0;
    bool const parsed = takeLiteral(text, "bytes ") && takeNumber(text, start) && takeLiteral(text, "-") &&
                        takeNumber(text, end) && takeLiteral(text, "/") && takeNumber(text, total) && text.empty();
    // `end` is inclusive: with offset 100 and expected 500, "bytes 100-499/500" passes, as does
    // the shorter "bytes 100-299/500", but "bytes 100-500/500" is refused.
    return parsed && offset != 0 && start == offset && total == expected && offset <= end && end < expected;
}

bool exactRange(std::string_view contentRange, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    std::string_view text = contentRange;
    std::uint64_t start = 0, end = 0, length = 0;
    bool const parsed = takeLiteral(text, "bytes ") && takeNumber(text, start) && takeLiteral(text, "-") &&
                        takeNumber(text, end) && takeLiteral(text, "/") && takeNumber(text, length) && text.empty();
    return parsed && start == first && end == last && length == total;
}

// "bytes */TOTAL" with TOTAL equal to `offset`: nothing lies past the target's end.
bool endsAt(std::string_view contentRange, std::uint64_t offset) {
    std::string_view text = contentRange;
    std::uint64_t total = 0;
    return takeLiteral(text, "bytes */") && takeNumber(text, total) && text.empty() && total == offset;
}

HeadStep readHeadLine(ReplyHead& head, std::string_view line) {
    if (line.size() < 5) {
        if (line != "\r\n" || head.status <= 199) return {};
        // A server that ignores a closed range would send the whole object.
        if (head.status == 200 && head.closed) return {HeadStep::refused, "Réponse de reprise invalide."};
        if (head.status == 200) {
            head.offset = 0;
            return {HeadStep::rewrite, {}};
        }
        if (head.status == 206) {
            bool const acceptable = head.closed ? exactRange(head.contentRange, head.offset, head.last, head.expected)
                                                : acceptableRange(head.contentRange, head.offset, head.expected);
            if (acceptable) return {HeadStep::append, {}};
            return {HeadStep::refused, "Réponse de reprise invalide."};
        }
        // A part file already as long as the object; whether that object is
        // the one asked for, its digest and size tell.
        if (head.status == 416 && !head.closed && head.offset != 0 && endsAt(head.contentRange, head.offset))
            return {HeadStep::complete, {}};
        return {HeadStep::refused, "Téléchargement refusé (HTTP " + std::to_string(head.status) + ")."};
    }
    if (line.starts_with("HTTP/")) {
        std::istringstream words{std::string(line)};
        std::string version;
        words >> version >> head.status;
        head.contentRange.clear();
        return {};
    }
    auto const colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), "content-range"))
        head.contentRange = trimmed(line.substr(colon + 1));
    return {};
}

} // namespace kes::updates::detail
