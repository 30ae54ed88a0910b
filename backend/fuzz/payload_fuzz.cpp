// The stored-payload reader on any text. A payload it reads writes back as valid
// JSON that reads as the same record; a refusal names the place where the reading
// stopped, in valid UTF-8.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "checks.h"
#include "import/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace praxalo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto payload = read_ambiguity_payload(text);
  if (!payload) {
    static const std::regex kPlace(".* at line [1-9][0-9]* column [0-9]+");
    fuzz::check(std::regex_match(payload.error(), kPlace), "message ends with its place", payload.error());
    fuzz::check(fuzz::valid_utf8(payload.error()), "message is valid UTF-8", payload.error());
    return 0;
  }
  const std::string written = write_ambiguity_payload(*payload);
  fuzz::check(nlohmann::json::accept(written), "written payload is valid JSON", written);
  auto again = read_ambiguity_payload(written);
  fuzz::check(again.has_value() && *again == *payload, "written payload reads back the same", written);
  return 0;
}
