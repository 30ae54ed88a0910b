// The request reader: the first byte picks one of the 21 commands (and, with its
// high bit, a bytes payload instead of JSON); the rest is the arguments' JSON text.
// Each input runs on a fresh in-memory copy of a small database holding patients,
// actes, two imports, pending ambiguities and an expense, so a failure replays alone.
// Checked: exactly one reply, a success reply that is valid JSON with C1 controls
// escaped, an error text that
// is valid UTF-8, a reader's message that writes as valid JSON, and a lock that no
// body poisoned.
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/dispatch.h"
#include "checks.h"
#include "db/open_database.h"
#include "import/import.h"
#include "json/values.h"
#include "json/writer.h"

namespace {

using namespace praxalo;

// The platform without platform: the system's handler accepts everything, dialogs
// are cancelled and tasks run at once.
class QuietHandle : public AppHandle {
 public:
  Status open(const std::string&) override { return {}; }
  Result<std::optional<DialogLocation>> choose_save_path(const std::string&, const std::vector<FileFilter>&) override {
    return std::optional<DialogLocation>{};
  }
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>&) override {
    return std::optional<DialogLocation>{};
  }
  void spawn(std::function<void()> task) override { task(); }
  Result<std::filesystem::path> data_dir() override { return std::filesystem::temp_directory_path(); }
};

constexpr int kMemoryFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;

ParsedRow row(const char* date, const char* patient, const char* cotation, std::optional<std::string> invoice) {
  return ParsedRow{date, patient, "001", cotation, std::move(invoice), "17.20", "12.04", std::nullopt};
}

db::Database template_database() {
  auto db = db::Database::open(":memory:", kMemoryFlags);
  fuzz::check(db.has_value() && db->exec("PRAGMA foreign_keys = ON;").has_value() && db::migrate(*db).has_value(),
              "template database");
  auto first = import::import_pdf_report(
      *db,
      {row("2024-03-01", "DUPONT Jean", "AMK 8", std::nullopt), row("2024-03-04", "DUPONT Jean", "AMK 8", "F12"),
       row("2024-02-01", "MARTIN Léa", "AMK 7", std::nullopt), row("2023-12-01", "PETIT Luc", "AMC 9", "F3")},
      FileMeta{"mars.pdf", std::string(64, 'a'), "effectuees", "Dr Kiné", "2024-02-01", "2024-03-31"});
  auto second = import::import_pdf_report(
      *db, {row("2024-03-01", "DUPONT Jean", "AMK 8", "F99"), row("2024-03-05", "DUPONT Jeanne", "AMK 8", "F13")},
      FileMeta{"avril.pdf", std::string(64, 'b'), "effectuees_et_facturees", std::nullopt, std::nullopt, std::nullopt});
  fuzz::check(first.has_value() && second.has_value(), "template imports");
  fuzz::check(db->exec("INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at, "
                       "category, recurrence, attachment_path) VALUES ('Marie', 'Loyer', 50000, 1, '2024-03-01', "
                       "'2024-03-01T00:00:00+00:00', 'loyer', 'mensuelle', '/nonexistent/receipt.pdf');")
                  .has_value(),
              "template expense");
  return std::move(*db);
}

// A fresh connection holding a copy of the template.
db::Database fresh_copy() {
  static db::Database source = template_database();
  auto db = db::Database::open(":memory:", kMemoryFlags);
  fuzz::check(db.has_value(), "open copy");
  sqlite3_backup* backup = sqlite3_backup_init(db->raw(), "main", source.raw(), "main");
  fuzz::check(backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE && sqlite3_backup_finish(backup) == SQLITE_OK,
              "copy template");
  fuzz::check(db->exec("PRAGMA foreign_keys = ON;").has_value(), "foreign keys");
  return std::move(*db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto commands = bridge::command_names();
  const std::string name(commands[(data[0] & 0x7f) % commands.size()]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  bridge::ArgsPayload args;
  if (data[0] & 0x80) {
    args = bridge::RawBytes(data + 1, data + size);
  } else {
    auto parsed = json::parse_request_json(text);
    if (!parsed) {
      // The reader's message may quote the ill-formed bytes it met; written as a
      // reply it must still be valid JSON.
      std::string written = "{\"err\":";
      json::append_string(written, parsed.error());
      fuzz::check(nlohmann::json::accept(written + "}") && !fuzz::has_raw_c1_control(written),
                  "reader message written as JSON", parsed.error());
      return 0;
    }
    args = std::move(*parsed);
  }

  AppState state(fresh_copy());
  QuietHandle handle;
  bridge::CommandContext ctx{state, handle};
  int replies = 0;
  Result<std::string> reply = fail("no reply");
  const bool handled = bridge::dispatch_command(ctx, bridge::Request{name, std::move(args), [&](Result<std::string> r) {
                                                                       ++replies;
                                                                       reply = std::move(r);
                                                                     }});
  fuzz::check(handled, "command in the table", name);
  fuzz::check(replies == 1, "exactly one reply", name);
  if (reply) {
    fuzz::check(nlohmann::json::accept(*reply) && !fuzz::has_raw_c1_control(*reply), "reply is valid JSON", *reply);
  } else {
    fuzz::check(fuzz::valid_utf8(reply.error()), "error text is valid UTF-8", reply.error());
  }
  fuzz::check(!state.poisoned(), "lock not poisoned", reply ? *reply : reply.error());
  return 0;
}
