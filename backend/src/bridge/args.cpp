/*
 * Decodes a request's arguments by key: each typed reader finds the value through lookup, then
 * reads it with a json reader, and every failure becomes one text built by reject.
 */
#include "bridge/args.h"

namespace praxalo::bridge {

std::string Args::reject(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += reason;
  return out;
}

// A payload that is not an object counts as a missing key.
Result<const json::Value*> Args::lookup_optional(std::string_view key) const {
  if (std::holds_alternative<RawBytes>(payload_)) {
    std::string reason = "command ";
    reason += command_;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    // For key id of command c: "invalid args `id` for command `c`: command c expected a value for
    // key id but the IPC call used a bytes payload".
    return fail(reject(key, reason));
  }
  const json::Value& v = std::get<json::Value>(payload_);
  if (!v.is_object()) return static_cast<const json::Value*>(nullptr);
  auto it = v.find(key);
  if (it == v.end()) return static_cast<const json::Value*>(nullptr);
  return &*it;
}

Result<const json::Value*> Args::lookup(std::string_view key) const {
  // Errors from lookup are already built by reject, so PRX_TRY passes them on unwrapped.
  const json::Value* v = PRX_TRY(lookup_optional(key));
  if (!v) {
    std::string reason = "command ";
    reason += command_;
    reason += " missing required key ";
    reason += key;
    return fail(reject(key, reason));
  }
  return v;
}

Result<std::string> Args::text(std::string_view key) const {
  const json::Value* v = PRX_TRY(lookup(key));
  auto r = json::read_string(*v);
  if (!r) return fail(reject(key, r.error()));
  return r;
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const json::Value* v = PRX_TRY(lookup_optional(key));
  // Only an absent key gives none without reading.
  if (!v) return std::optional<std::string>{};
  auto r = json::read_optional_string(*v);
  if (!r) return fail(reject(key, r.error()));
  return r;
}

Result<int64_t> Args::integer(std::string_view key) const {
  const json::Value* v = PRX_TRY(lookup(key));
  auto r = json::read_i64(*v);
  if (!r) return fail(reject(key, r.error()));
  return r;
}

Result<bool> Args::boolean(std::string_view key) const {
  const json::Value* v = PRX_TRY(lookup(key));
  auto r = json::read_bool(*v);
  if (!r) return fail(reject(key, r.error()));
  return r;
}

}  // namespace praxalo::bridge
