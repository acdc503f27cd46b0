// nlohmann/json with its parser and writer compiled once, in json.cpp: made
// again in every file that reads or writes a document, they were most of what
// each of those files cost to build (and twice that under the sanitizers).
// Include this rather than <nlohmann/json.hpp>.
#pragma once

#include <nlohmann/json.hpp>

#include <istream>
#include <string>

namespace kes::json_instances {
using Json = nlohmann::json;
namespace detail = nlohmann::detail;
// What Json::parse reads from: a std::string or a std::string_view, a
// character pointer or array, a stream.
using FromString = detail::iterator_input_adapter<std::string::const_iterator>;
using FromCharacters = detail::iterator_input_adapter<char const*>;
using FromStream = detail::input_stream_adapter;
} // namespace kes::json_instances

// The instances, declared here with `extern` and defined in json.cpp without.
#define KES_JSON_INSTANCES(declaration)                                                                             \
    declaration template class nlohmann::detail::lexer<kes::json_instances::Json, kes::json_instances::FromString>;     \
    declaration template class nlohmann::detail::lexer<kes::json_instances::Json, kes::json_instances::FromCharacters>; \
    declaration template class nlohmann::detail::lexer<kes::json_instances::Json, kes::json_instances::FromStream>;     \
    declaration template class nlohmann::detail::parser<kes::json_instances::Json, kes::json_instances::FromString>;    \
    declaration template class nlohmann::detail::parser<kes::json_instances::Json,                                      \
                                                        kes::json_instances::FromCharacters>;                           \
    declaration template class nlohmann::detail::parser<kes::json_instances::Json, kes::json_instances::FromStream>;    \
    declaration template class nlohmann::detail::json_sax_dom_parser<kes::json_instances::Json>;                        \
    declaration template class nlohmann::detail::json_sax_dom_callback_parser<kes::json_instances::Json>;               \
    declaration template class nlohmann::detail::serializer<kes::json_instances::Json>;

KES_JSON_INSTANCES(extern)
