// SPDX-License-Identifier: Apache-2.0
// Strict reading of JSON text, the one way a reply or an event payload is read.
#include <fmt/format.h>

#include "api/records.h"

namespace orvo::api {

using nlohmann::json;

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           const nlohmann::json::parser_callback_t& watch) {
  // The reader's lexer takes a NUL byte for the end of its input, whatever the input's length, so
  // `{...}\0junk` would pass its test for text after the value. JSON has no place for a raw NUL, between
  // tokens or inside a string, so one refuses the text wherever it sits.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("unexpected NUL byte at offset {}", nul));
  }
  try {
    return json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    // The reader quotes the text it stopped at.
    return std::unexpected(node_text(e.what()));
  }
}

// The reader stores every literal without a minus sign as unsigned and every one with it as signed, so
// the kind alone tells "-0" from "0".
std::optional<std::uint64_t> unsigned_literal(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

}  // namespace orvo::api
