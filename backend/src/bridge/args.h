// Argument decoding by key, with the rejection texts the page receives:
// "invalid args `{key}` for command `{name}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/values.h"
#include "util/result.h"

namespace praxalo::bridge {

// The arguments of one request: a JSON value, or raw bytes when the page sent a
// binary payload.
using RawBytes = std::vector<uint8_t>;
using ArgsPayload = std::variant<json::Value, RawBytes>;

class Args {
 public:
  Args(std::string_view command, const ArgsPayload& payload) : command_(command), payload_(payload) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<int64_t> integer(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;

  // For record arguments: the value found under the key, handed to a reader whose
  // message becomes the reason.
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) const -> decltype(reader(std::declval<const json::Value&>())) {
    auto found = lookup(key);
    if (!found) return fail(found.error());
    auto r = reader(**found);
    if (!r) return fail(reject(key, r.error()));
    return r;
  }

  std::string reject(std::string_view key, std::string_view reason) const;

 private:
  // The value under the key; a missing key (or a payload that is not an object) and a
  // bytes payload give their rejection texts.
  Result<const json::Value*> lookup(std::string_view key) const;
  // Like lookup, but a missing key gives nullptr instead of failing.
  Result<const json::Value*> lookup_optional(std::string_view key) const;

  std::string_view command_;
  const ArgsPayload& payload_;
};

}  // namespace praxalo::bridge
