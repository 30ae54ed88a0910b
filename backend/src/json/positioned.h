// A strict JSON reader that keeps object members in text order (duplicates
// included) and knows where each value ends, so that readers of stored text can
// say where they stopped: "... at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace praxalo::json {

struct PMember;

struct PNode {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;              // string value
  std::vector<PNode> items;      // array
  std::vector<PMember> members;  // object, in text order
  size_t end = 0;                // bytes consumed through the end of this value
};

struct PMember {
  std::string key;
  size_t after_key = 0;  // bytes consumed through the end of the key
  PNode value;
};

// "null", "boolean `true`", "integer `5`", ... as for nlohmann values.
std::string found_part(const PNode& n);

class PositionedText {
 public:
  explicit PositionedText(std::string_view text) : text_(text) {}
  // " at line L column C" after `consumed` bytes.
  std::string at(size_t consumed) const;
  // message + at(consumed)
  std::string error(std::string_view message, size_t consumed) const;
  // Parses one JSON value followed only by white space.
  Result<PNode> parse() const;

 private:
  std::string_view text_;
};

}  // namespace praxalo::json
