// Compact JSON writing shared by every result record: no white space, every key
// written every time, absent optional values as null, doubles in their shortest
// round-trip form (a whole value keeps ".0"), strings escaped per RFC 8259 with
// non-ASCII characters left as their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxalo::json {

// Shortest decimal that reads back as the same double, in the form a JSON writer
// uses: 1.0, 0.8571428571428571, 1e-7, 1.5e300.
std::string format_double(double value);

// The same digits written out without exponent, as a value is named in messages:
// 7.0, 0.0000001, 100000000000000000000.0.
std::string format_double_plain(double value);

// Appends the text between double quotes as messages name a string value:
// quotes, backslashes and control characters escaped by a backslash.
void append_debug_string(std::string& out, const std::string& text);

// Appends a JSON string literal.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool v);
  Writer& value(int64_t v);
  Writer& value(int v) { return value(static_cast<int64_t>(v)); }
  Writer& value(double v);
  Writer& value(std::string_view v);
  Writer& value(const std::string& v) { return value(std::string_view(v)); }
  Writer& value(const char* v) { return value(std::string_view(v)); }
  Writer& value(const std::optional<std::string>& v);
  Writer& value(const std::optional<int64_t>& v);
  // Inserts already-written JSON text as one value.
  Writer& raw(std::string_view json_text);

  template <class T>
  Writer& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace praxalo::json

namespace praxalo {

// The reply convention: every result type a command can give is written through an
// overload of write_value, found by argument-dependent lookup for record types.
inline void write_value(json::Writer& w, std::nullptr_t) { w.null(); }
inline void write_value(json::Writer& w, bool v) { w.value(v); }
inline void write_value(json::Writer& w, int64_t v) { w.value(v); }
inline void write_value(json::Writer& w, double v) { w.value(v); }
inline void write_value(json::Writer& w, const std::string& v) { w.value(v); }
inline void write_value(json::Writer& w, const std::optional<std::string>& v) { w.value(v); }

template <class T>
void write_value(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}

template <class T>
std::string to_json_text(const T& v) {
  json::Writer w;
  write_value(w, v);
  return w.take();
}

}  // namespace praxalo
