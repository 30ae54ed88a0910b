// Reading JSON values with the messages the page receives: the "found" part that
// names a value met, the typed readers of command arguments and records, and the
// integer rule (fraction, exponent and range).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.h"

namespace praxalo::json {

using Value = nlohmann::json;

// "null", "boolean `true`", "integer `5`", "floating point `12.5`", "string \"x\"",
// "sequence", "map".
std::string found_part(const Value& v);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Value& v, std::string_view expected);

// A JSON string's text, else "invalid type: {found}, expected a string".
Result<std::string> read_string(const Value& v);
// null gives absent; otherwise as read_string.
Result<std::optional<std::string>> read_optional_string(const Value& v);
// The integer rule: an integer within the signed 64-bit range. Above it (up to the
// unsigned range): "invalid value: integer `{n}`, expected i64"; a fraction, an
// exponent or a value beyond the unsigned range: "invalid type: floating point `{x}`,
// expected i64"; anything else: "invalid type: {found}, expected i64".
Result<int64_t> read_i64(const Value& v);
// true or false, else "invalid type: {found}, expected a boolean".
Result<bool> read_bool(const Value& v);

// Parses request text with nlohmann/json, refusing nesting deeper than kMaxDepth.
inline constexpr int kMaxDepth = 128;
Result<Value> parse_request_json(std::string_view text);

}  // namespace praxalo::json
