#include "json.h"

template class nlohmann::detail::lexer<kes::json_instances::Json, kes::json_instances::FromString>;
template class nlohmann::detail::lexer<kes::json_instances::Json, kes::json_instances::FromCharacters>;
template class nlohmann::detail::lexer<kes::json_instances::Json, kes::json_instances::FromStream>;
template class nlohmann::detail::parser<kes::json_instances::Json, kes::json_instances::FromString>;
template class nlohmann::detail::parser<kes::json_instances::Json, kes::json_instances::FromCharacters>;
template class nlohmann::detail::parser<kes::json_instances::Json, kes::json_instances::FromStream>;
template class nlohmann::detail::json_sax_dom_parser<kes::json_instances::Json>;
template class nlohmann::detail::json_sax_dom_callback_parser<kes::json_instances::Json>;
template class nlohmann::detail::serializer<kes::json_instances::Json>;
