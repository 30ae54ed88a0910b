// The command table: the 21 commands the page can call, each with its arguments in
// decoding order, whether it runs under AppState's lock, and the body it calls.
#include <array>
#include <string_view>

#include "analytics/analytics.h"
#include "app/commands.h"
#include "app/file_dialog_commands.h"
#include "app/system_commands.h"
#include "bridge/dispatch.h"
#include "import/import.h"
#include "json/writer.h"

namespace praxalo::bridge {
namespace {

using praxalo::db::Database;

// A value becomes its JSON text; a body without result value replies null.
template <class T>
Result<std::string> encode(Result<T>&& r) {
  // A failed body passes its error through unchanged; a value is serialised by its write_value
  // overload through to_json_text.
  if (!r) return fail(std::move(r.error()));
  return to_json_text(*r);
}
// The non-template overload is the one chosen for a Status, which replies the JSON null on
// success.
inline Result<std::string> encode(Status&& r) {
  if (!r) return fail(std::move(r.error()));
  return std::string("null");
}

// Decodes one argument or ends the request with its rejection text.
#define ARG(var, expr)                       \
  auto var = (expr);                         \
  if (!var) {                                \
    req.reply(fail(std::move(var.error()))); \
    return;                                  \
  }

// Runs a body under the lock; the lock is released before the reply is written.
#define LOCKED(call) req.reply(encode(ctx.state.with_db([&](Database& db) { return call; })))

void import_pdf_report(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  // Each ARG returns from the handler on a failed decode, so later arguments are not read and the
  // lock is never taken.
  ARG(rows, a.record("rows", read_parsed_rows));
  ARG(meta, a.record("meta", read_file_meta));
  // The decoded rows and meta are moved into the body, which runs inside with_db while the lock is
  // held.
  LOCKED(import::import_pdf_report(db, std::move(*rows), std::move(*meta)));
}

// Commands without arguments go straight to their locked body.
void get_pending_ambiguities(CommandContext& ctx, Request& req) { LOCKED(import::get_pending_ambiguities(db)); }

void resolve_ambiguity(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("ambiguityId"));
  // The resolution record is decoded by read_ambiguity_resolution after the id, in that order.
  ARG(resolution, a.record("resolution", read_ambiguity_resolution));
  LOCKED(import::resolve_ambiguity(db, *id, std::move(*resolution)));
}

// These bodies take only the database, so each runs entirely under the lock.
void get_import_history(CommandContext& ctx, Request& req) { LOCKED(import::get_import_history(db)); }
void undo_last_import(CommandContext& ctx, Request& req) { LOCKED(import::undo_last_import(db)); }
void reset_database(CommandContext& ctx, Request& req) { LOCKED(import::reset_database(db)); }
void get_billing_progress(CommandContext& ctx, Request& req) { LOCKED(analytics::get_billing_progress(db)); }
void get_problematic_patients(CommandContext& ctx, Request& req) { LOCKED(analytics::get_problematic_patients(db)); }

void search_patients(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(query, a.text("query"));
  // The raw query text is handed on; search_patients folds it itself.
  LOCKED(analytics::search_patients(db, std::move(*query)));
}

void get_patient_history(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("patientId"));
  // The patientId integer is passed as it is decoded, with no range check here.
  LOCKED(analytics::get_patient_history(db, *id));
}

void get_patient_unbilled_actes(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("patientId"));
  // Same argument as get_patient_history, read under the same key "patientId".
  LOCKED(analytics::get_patient_unbilled_actes(db, *id));
}

void update_patient_contact(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("patientId"));
  ARG(email, a.optional_text("email"));
  ARG(phone, a.optional_text("phone"));
  // email and phone are moved in as decoded optionals, so the body gets them unchanged.
  LOCKED(analytics::update_patient_contact(db, *id, std::move(*email), std::move(*phone)));
}

void compute_ca(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(owner, a.text("ownerName"));
  ARG(basis, a.text("basis"));
  ARG(start, a.optional_text("periodStart"));
  ARG(end, a.optional_text("periodEnd"));
  // Both period bounds are passed on, and compute_ca applies a period only when both are present.
  LOCKED(analytics::compute_ca(db, std::move(*owner), std::move(*basis), std::move(*start), std::move(*end)));
}

void add_expense(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(owner, a.text("ownerName"));
  ARG(label, a.text("label"));
  ARG(amount, a.integer("amountCents"));
  ARG(fixed, a.boolean("isFixed"));
  ARG(date, a.text("incurredOn"));
  ARG(category, a.text("category"));
  ARG(recurrence, a.optional_text("recurrence"));
  // Not LOCKED: app::add_expense takes the lock itself through with_db.
  req.reply(encode(app::add_expense(ctx.state, std::move(*owner), std::move(*label), *amount, *fixed, std::move(*date),
                                    std::move(*category), std::move(*recurrence))));
}

void list_expenses(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(owner, a.text("ownerName"));
  LOCKED(analytics::list_expenses(db, std::move(*owner)));
}

void delete_expense(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("expenseId"));
  // The expenseId integer is passed as decoded; this handler only calls delete_expense.
  LOCKED(analytics::delete_expense(db, *id));
}

void remove_expense_attachment(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("expenseId"));
  // Clearing the attachment only sets the stored path to absent; this handler touches no file.
  LOCKED(analytics::set_expense_attachment_path(db, *id, std::nullopt));
}

void open_external_url(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(url, a.text("url"));
  // Runs without the lock, through the platform handle only.
  req.reply(encode(app::open_external_url(ctx.handle, std::move(*url))));
}

void open_expense_attachment(CommandContext& ctx, Request& req) {
  Args a(req.name, req.args);
  ARG(id, a.integer("expenseId"));
  // Receives the state rather than a database, so the body decides itself when to lock.
  req.reply(encode(app::open_expense_attachment(ctx.handle, ctx.state, *id)));
}

// The two asynchronous commands decode their arguments inside the task.
void save_text_file(CommandContext& ctx, Request& req) {
  // A pointer, not a reference, is captured; the handle must outlive the spawned task, which
  // nothing awaits.
  AppHandle* handle = &ctx.handle;
  // req is moved into the task so that the reply is written from there; mutable lets Args and
  // reply change the captured copy.
  ctx.handle.spawn([handle, req = std::move(req)]() mutable {
    Args a(req.name, req.args);
    // Inside the lambda ARG returns from the task after replying with the rejection.
    ARG(name, a.text("suggestedName"));
    ARG(contents, a.text("contents"));
    req.reply(encode(app::save_text_file(*handle, std::move(*name), std::move(*contents))));
  });
}

void attach_expense_file(CommandContext& ctx, Request& req) {
  AppHandle* handle = &ctx.handle;
  // The state must also outlive the task; attach_expense_file takes its lock only after copying
  // the file.
  AppState* state = &ctx.state;
  ctx.handle.spawn([handle, state, req = std::move(req)]() mutable {
    Args a(req.name, req.args);
    ARG(id, a.integer("expenseId"));
    req.reply(encode(app::attach_expense_file(*handle, *state, *id)));
  });
}

#undef ARG
#undef LOCKED

// A plain function pointer keeps the table a constexpr array.
struct Entry {
  std::string_view name;
  void (*run)(CommandContext&, Request&);
};

// The array size must equal the number of entries; adding a command means adding its handler and
// its row here.
constexpr std::array<Entry, 21> kCommands = {{
    {"import_pdf_report", import_pdf_report},
    {"get_pending_ambiguities", get_pending_ambiguities},
    {"resolve_ambiguity", resolve_ambiguity},
    {"get_import_history", get_import_history},
    {"undo_last_import", undo_last_import},
    {"reset_database", reset_database},
    {"get_billing_progress", get_billing_progress},
    {"get_problematic_patients", get_problematic_patients},
    {"search_patients", search_patients},
    {"get_patient_history", get_patient_history},
    {"get_patient_unbilled_actes", get_patient_unbilled_actes},
    {"update_patient_contact", update_patient_contact},
    {"compute_ca", compute_ca},
    {"add_expense", add_expense},
    {"list_expenses", list_expenses},
    {"delete_expense", delete_expense},
    {"remove_expense_attachment", remove_expense_attachment},
    {"open_external_url", open_external_url},
    {"open_expense_attachment", open_expense_attachment},
    {"save_text_file", save_text_file},
    {"attach_expense_file", attach_expense_file},
}};

}  // namespace

// Built once on first call, in table order; the views point at string literals, so the span stays
// valid for the whole process.
std::span<const std::string_view> command_names() {
  static const auto names = [] {
    std::array<std::string_view, kCommands.size()> out{};
    for (size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

// Linear search, first equal name wins; false for an unknown name, which the caller can answer
// with not_found_text.
bool dispatch_command(CommandContext& ctx, Request request) {
  for (const auto& entry : kCommands) {
    if (entry.name == request.name) {  // whole byte strings: same length, same bytes
      // The handler may move the request into a spawned task, so it must not be used after this
      // call.
      entry.run(ctx, request);
      return true;
    }
  }
  return false;
}

// Fixed rejection texts built around the requested name.
std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }
std::string not_allowed_text(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

}  // namespace praxalo::bridge

namespace praxalo::app {

// Wraps the insert in with_db, so the lock is held only for the insert; the result is
// insert_expense's id or its error.
Result<int64_t> add_expense(AppState& state, std::string owner_name, std::string label, int64_t amount_cents,
                            bool is_fixed, std::string incurred_on, std::string category,
                            std::optional<std::string> recurrence) {
  return state.with_db([&](db::Database& db) {
    return analytics::insert_expense(db, std::move(owner_name), std::move(label), amount_cents, is_fixed,
                                     std::move(incurred_on), std::move(category), std::move(recurrence));
  });
}

}  // namespace praxalo::app
