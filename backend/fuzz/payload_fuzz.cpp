// The stored-payload reader on any text. A payload it reads writes back as valid
// JSON that reads as the same record; a refusal names the place where the reading
// stopped, in valid UTF-8.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "checks.h"
#include "import/records.h"

namespace {

// Whether a message ends with " at line L column C" (L from 1, C from 0). Read by hand:
// a backtracking regex overflows the stack on the long messages the fuzzer finds.
bool ends_with_place(std::string_view message) {
  auto digits_before = [&](size_t end) {
    size_t start = end;
    while (start > 0 && message[start - 1] >= '0' && message[start - 1] <= '9') --start;
    return start;
  };
  const size_t column = digits_before(message.size());
  constexpr std::string_view kColumn = " column ", kLine = " at line ";
  if (column == message.size() || column < kColumn.size() ||
      message.substr(column - kColumn.size(), kColumn.size()) != kColumn)
    return false;
  const size_t line_end = column - kColumn.size();
  const size_t line = digits_before(line_end);
  return line < line_end && message[line] != '0' && line >= kLine.size() &&
         message.substr(line - kLine.size(), kLine.size()) == kLine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace praxalo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto payload = read_ambiguity_payload(text);
  if (!payload) {
    fuzz::check(ends_with_place(payload.error()), "message ends with its place", payload.error());
    fuzz::check(fuzz::valid_utf8(payload.error()), "message is valid UTF-8", payload.error());
    return 0;
  }
  const std::string written = write_ambiguity_payload(*payload);
  fuzz::check(nlohmann::json::accept(written), "written payload is valid JSON", written);
  auto again = read_ambiguity_payload(written);
  fuzz::check(again.has_value() && *again == *payload, "written payload reads back the same", written);
  return 0;
}
