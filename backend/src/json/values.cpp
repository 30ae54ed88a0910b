#include "json/values.h"

#include <limits>

#include "json/writer.h"

namespace praxalo::json {

std::string found_part(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_double_plain(v.get<double>()) + "`";
    case Value::value_t::string: {
      std::string out = "string ";
      append_debug_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      return "unit";
  }
  return "unit";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found_part(v);
  out += ", expected ";
  out += expected;
  return out;
}

Result<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(invalid_type(v, "a string"));
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
  return fail(invalid_type(v, "a string"));
}

Result<int64_t> read_i64(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return v.get<int64_t>();
    case Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    default:
      return fail(invalid_type(v, "i64"));
  }
}

Result<bool> read_bool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(invalid_type(v, "a boolean"));
}

namespace {

// Builds the value as a plain parse does, and stops at the first array or object
// nested deeper than kMaxDepth. (nlohmann's parse callback would also do this, but
// after each object it walks the whole of its parent again, so a long array of
// objects costs the square of its length.)
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Builder = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  explicit DepthLimitedBuilder(Value& root) : Builder(root, true) {}

  bool start_object(std::size_t n) { return enter() && Builder::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Builder::start_array(n); }
  bool end_object() {
    --depth_;
    return Builder::end_object();
  }
  bool end_array() {
    --depth_;
    return Builder::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  // The containers already open are the depth of the one that starts.
  bool enter() {
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<Value> parse_request_json(std::string_view text) {
  // One pass: a syntax error throws with its message, so a bad body is never read twice.
  Value v;
  DepthLimitedBuilder builder(v);
  try {
    Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (builder.too_deep()) return fail("recursion limit exceeded");
  return v;
}

}  // namespace praxalo::json
