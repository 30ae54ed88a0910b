// Random sequences of imports, answers, undos and resets through the real commands,
// checked after every step against a model written here. The model keeps the log of
// the imports and of the answers that succeeded, in their order; the tables must always
// hold what replaying that log on an empty database gives. Undoing the newest import
// takes it out of the log with every answer to its rows (and to the rows those answers
// held), and a reset empties the log: the undone import is then as if never imported,
// every other import and answer having happened in the same order.
//
// Replay of an answer: it applies when its item exists again (held by the same import
// row, or raised by the same earlier answer), is still pending and holds the same
// import, type, row and (for a conflict) patient, and, for a chosen patient, when that
// patient exists; otherwise it is dropped and the item stays pending. Patients are
// known by their canonical name, which is unique: a name whose key has an alias is
// always filed under that alias's patient. An answer given again that files its row for
// another patient than the first time, the first one being gone (its name no longer
// found through it), makes that patient again: an item held for the first is the same
// item held for the second, and the undo does not count the first as removed.
//
// Each clock (ticking, frozen, set back) runs 400 sequences of 36 steps by default;
// PRAXALO_MODEL_SEQUENCES sets the number per clock (7000 for a long run of 21,000),
// and PRAXALO_MODEL_SEED runs the one sequence a failure names, with all its steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "support/analytics_support.h"
#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;

// The names of the sequences, in families: a name whose key has no alias is held for
// the user exactly when an alias of its family is known (checked against the real
// matching below). Three spellings share one key.
struct Name {
  const char* raw;
  const char* key;
  int family;
};
constexpr Name kNames[] = {
    {"Dupont Jean", "DUPONT JEAN", 0},       {"DUPONT-JEAN", "DUPONT JEAN", 0},
    {"DUPONT Jean", "DUPONT JEAN", 0},       {"Dupont Jeane", "DUPONT JEANE", 0},
    {"MARTIN Paul", "MARTIN PAUL", 1},       {"Martin Paul", "MARTIN PAUL", 1},
    {"MARTIN Paula", "MARTIN PAULA", 1},     {"LEFEBVRE Claire", "LEFEBVRE CLAIRE", 2},
    {"LEFEVRE Claire", "LEFEVRE CLAIRE", 2}, {"DUBOIS Paul", "DUBOIS PAUL", 3},
    {"DUBOIS Paula", "DUBOIS PAULA", 3},     {"ZIDANE Karim", "ZIDANE KARIM", 4},
};

const Name& name_of(const std::string& raw) {
  for (const Name& n : kNames) {
    if (raw == n.raw) return n;
  }
  throw std::invalid_argument("name outside the universe: " + raw);
}

std::string literal(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "NULL"; }

struct Row {
  std::string date, patient, trt, cotation;
  std::optional<std::string> invoice;
  std::string honoraires, retro;
  bool operator==(const Row&) const = default;
};

Value row_json(const Row& r) {
  Value v = parsed_row(
      {r.date, r.patient, r.cotation, r.invoice ? Value(*r.invoice) : Value(nullptr), r.honoraires, r.retro});
  v["trtNumber"] = r.trt;
  return v;
}

std::string row_text(const Row& r) {
  return literal(r.date) + " " + literal(r.patient) + " " + r.cotation + " trt " + r.trt + " " + literal(r.invoice) +
         " " + r.honoraires + "/" + r.retro;
}

// The amounts of the sequences: "12.34" in cents; anything else is refused.
std::optional<int64_t> cents(const std::string& text) {
  const size_t n = text.size();
  if (n < 4 || text[n - 3] != '.') return std::nullopt;
  int64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == n - 3) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

struct File {
  std::string name, variant;
  std::vector<Row> rows;
};

enum class Kind { use_existing, create_new, keep_old, use_new, skip };
const char* const kKindNames[] = {"useExistingPatient", "createNewPatient", "keepOldValue", "useNewValue", "skipRow"};

// ---- The model ---------------------------------------------------------------------

// What held an item: an import's row, or an answer (by its number).
struct Origin {
  bool by_answer = false;
  int64_t id = 0;
  int row = -1;
  bool operator==(const Origin&) const = default;
};

std::string origin_text(const Origin& o) {
  return o.by_answer ? "answer a" + std::to_string(o.id)
                     : "import " + std::to_string(o.id) + " row " + std::to_string(o.row);
}

struct Item {
  Origin origin;
  int64_t import_id = 0;
  bool fuzzy = false;
  Row row;
  std::optional<std::string> patient;  // of a conflict
  bool pending = true;
};

struct Acte {
  std::string patient;
  Row row;  // as first filed: date, cotation and treatment number stay
  std::optional<std::string> invoice;
  int64_t honoraires = 0, retro = 0;
  int64_t first_seen = 0;
};

struct Alias {
  std::string patient, raw, key;
  int64_t source = 0;
};

struct State {
  std::vector<std::string> patients;  // canonical names
  std::vector<Alias> aliases;         // oldest first
  std::vector<Acte> actes;
  std::vector<Item> items;  // in the order held
};

struct Tally {
  int64_t inserted = 0, updated = 0, unchanged = 0, ambiguous = 0;
};

bool has_patient(const State& s, const std::string& canonical) {
  return std::find(s.patients.begin(), s.patients.end(), canonical) != s.patients.end();
}

std::optional<std::string> patient_of_key(const State& s, const std::string& key) {
  for (const Alias& a : s.aliases) {
    if (a.key == key) return a.patient;
  }
  return std::nullopt;
}

bool held(const State& s, const std::string& raw) {
  const int family = name_of(raw).family;
  return std::any_of(s.aliases.begin(), s.aliases.end(),
                     [&](const Alias& a) { return name_of(a.raw).family == family; });
}

Acte* find_acte(State& s, const std::string& patient, const Row& row) {
  for (Acte& a : s.actes) {
    if (a.patient == patient && a.row.date == row.date && a.row.cotation == row.cotation) return &a;
  }
  return nullptr;
}

void add_patient(State& s, const std::string& raw, int64_t import_id) {
  s.patients.push_back(raw);
  s.aliases.push_back({raw, raw, name_of(raw).key, import_id});
}

// Files a row for a patient as an import does: insert; seen again; the invoice number
// filled when none is stored and the amounts agree; else a conflict for the user.
// False for an unreadable amount.
bool file_row(State& s, int64_t import_id, const std::string& patient, const Row& row, const Origin& origin,
              Tally& tally) {
  const auto fee = cents(row.honoraires), retro = cents(row.retro);
  if (!fee || !retro) return false;
  Acte* acte = find_acte(s, patient, row);
  if (!acte) {
    s.actes.push_back({patient, row, row.invoice, *fee, *retro, import_id});
    ++tally.inserted;
    return true;
  }
  if (*fee == acte->honoraires && *retro == acte->retro) {
    if (!acte->invoice) {
      if (row.invoice) {
        acte->invoice = row.invoice;
        ++tally.updated;
      } else {
        ++tally.unchanged;
      }
      return true;
    }
    if (row.invoice == acte->invoice) {
      ++tally.unchanged;
      return true;
    }
  }
  s.items.push_back({origin, import_id, false, row, patient});
  ++tally.ambiguous;
  return true;
}

// One file's rows; nothing (and the state to be thrown away) when a row fails it.
std::optional<Tally> import_rows(State& s, int64_t import_id, const std::vector<Row>& rows) {
  Tally tally;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Origin origin{false, import_id, static_cast<int>(i)};
    std::optional<std::string> patient = patient_of_key(s, name_of(row.patient).key);
    if (!patient) {
      if (held(s, row.patient)) {
        s.items.push_back({origin, import_id, true, row, std::nullopt});
        ++tally.ambiguous;
        continue;
      }
      add_patient(s, row.patient, import_id);
      patient = row.patient;
    }
    if (!file_row(s, import_id, *patient, row, origin, tally)) return std::nullopt;
  }
  return tally;
}

// A conflict answered with the row's values: insert when the acte is gone, overwrite
// all three values when they differ, else only seen again.
void apply_row(State& s, const std::string& patient, const Row& row, int64_t import_id) {
  const int64_t fee = *cents(row.honoraires), retro = *cents(row.retro);
  Acte* acte = find_acte(s, patient, row);
  if (!acte) {
    s.actes.push_back({patient, row, row.invoice, fee, retro, import_id});
    return;
  }
  acte->invoice = row.invoice;
  acte->honoraires = fee;
  acte->retro = retro;
}

// A decision on the pending item at `index`, given as answer `number`; false when the
// command must refuse it (nothing changes then). `filed_for` gets the patient the row
// was filed for, if any.
bool decide(State& s, size_t index, Kind kind, const std::optional<std::string>& chosen, int64_t number,
            std::optional<std::string>* filed_for = nullptr) {
  const Item item = s.items[index];
  if (filed_for) filed_for->reset();
  if (kind != Kind::skip) {
    if (item.fuzzy) {
      if (kind != Kind::use_existing && kind != Kind::create_new) return false;
      if (!cents(item.row.honoraires) || !cents(item.row.retro)) return false;
      const std::string key = name_of(item.row.patient).key;
      std::string patient;
      if (kind == Kind::use_existing) {
        if (!chosen || !has_patient(s, *chosen)) return false;
        patient = *chosen;
        const bool known = std::any_of(s.aliases.begin(), s.aliases.end(),
                                       [&](const Alias& a) { return a.patient == patient && a.key == key; });
        if (!known) s.aliases.push_back({patient, item.row.patient, key, item.import_id});
      } else if (auto owner = patient_of_key(s, key)) {
        patient = *owner;
      } else {
        add_patient(s, item.row.patient, item.import_id);
        patient = item.row.patient;
      }
      Tally ignored;
      file_row(s, item.import_id, patient, item.row, Origin{true, number, -1}, ignored);
      if (filed_for) *filed_for = patient;
    } else if (kind == Kind::use_new) {
      apply_row(s, *item.patient, item.row, item.import_id);
      if (filed_for) *filed_for = item.patient;
    } else if (kind != Kind::keep_old) {
      return false;
    }
  }
  s.items[index].pending = false;
  return true;
}

struct ImportEvent {
  int64_t id = 0;
  size_t file = 0;
};

struct AnswerEvent {
  int64_t number = 0;
  Origin item;
  // The item as answered.
  int64_t import_id = 0;
  bool fuzzy = false;
  Row row;
  std::optional<std::string> conflict_patient;
  Kind kind = Kind::skip;
  std::optional<std::string> chosen;
  // The patient the row was filed for, as the answer is recorded now.
  std::optional<std::string> filed_for;
};

using Event = std::variant<ImportEvent, AnswerEvent>;

std::string event_text(const Event& e, const std::vector<File>& files) {
  if (const auto* i = std::get_if<ImportEvent>(&e)) {
    return "import " + std::to_string(i->id) + " of " + files[i->file].name;
  }
  const auto& a = std::get<AnswerEvent>(e);
  std::string text = "answer a" + std::to_string(a.number) + " to the " + (a.fuzzy ? "fuzzy" : "conflict") +
                     " item of import " + std::to_string(a.import_id) + " (" + origin_text(a.item) + ", " +
                     row_text(a.row) + (a.conflict_patient ? " for " + literal(a.conflict_patient) : "") +
                     "): " + kKindNames[static_cast<int>(a.kind)];
  if (a.kind == Kind::use_existing) text += " " + literal(a.chosen);
  return text;
}

// The state the log gives from an empty database. An import or an applying answer that
// fails there is a fault of the model.
//
// An answer given again may file its row for another patient than it was recorded with
// (a "new patient" answer whose name was first found through a patient that is gone
// makes its own): when the recorded patient is gone, that patient is the recorded one
// made again, and an item held for the recorded patient is the same item held for the
// one made again. The log is brought up
// to date: each answer given records the patient it filed for now and the item's
// patient as met now, and an answer that is not given any more is forgotten, as the
// undo forgets it. `remade` gets each recorded patient filed for under another name.
State replay(std::vector<Event>& log, const std::vector<File>& files,
             std::map<std::string, std::string>* remade = nullptr) {
  State s;
  std::map<std::string, std::string> made_again;
  auto now_named = [&](const std::optional<std::string>& patient) -> std::optional<std::string> {
    if (!patient) return patient;
    auto it = made_again.find(*patient);
    return it == made_again.end() ? patient : std::optional<std::string>(it->second);
  };
  std::vector<Event> given;
  for (Event& e : log) {
    if (const auto* i = std::get_if<ImportEvent>(&e)) {
      if (!import_rows(s, i->id, files[i->file].rows)) throw std::logic_error("a logged import fails in the replay");
      given.push_back(e);
      continue;
    }
    auto& a = std::get<AnswerEvent>(e);
    auto it = std::find_if(s.items.begin(), s.items.end(), [&](const Item& item) { return item.origin == a.item; });
    if (it == s.items.end() || !it->pending || it->import_id != a.import_id || it->fuzzy != a.fuzzy ||
        !(it->row == a.row) || it->patient != now_named(a.conflict_patient))
      continue;
    if (a.kind == Kind::use_existing && !has_patient(s, *a.chosen)) continue;
    std::optional<std::string> filed_for;
    a.conflict_patient = it->patient;
    if (!decide(s, static_cast<size_t>(it - s.items.begin()), a.kind, a.chosen, a.number, &filed_for))
      throw std::logic_error("a logged answer fails in the replay");
    if (a.filed_for && filed_for && *a.filed_for != *filed_for && !has_patient(s, *a.filed_for))
      made_again[*a.filed_for] = *filed_for;
    a.filed_for = filed_for;
    given.push_back(e);
  }
  log = std::move(given);
  if (remade) *remade = std::move(made_again);
  return s;
}

// ---- What the tables must show -----------------------------------------------------

struct View {
  std::vector<std::string> patients, aliases, actes;  // sorted
  std::vector<std::string> pending;                   // in id order
  std::vector<int64_t> history;                       // newest first
};

std::string pending_line(int64_t import_id, const std::string& type, const Row& row,
                         const std::optional<std::string>& patient) {
  return std::to_string(import_id) + " " + type + " " + row_text(row) + (patient ? " for " + literal(patient) : "");
}

View model_view(const State& s, const std::vector<Event>& log) {
  View v;
  for (const auto& p : s.patients) v.patients.push_back(literal(p));
  for (const auto& a : s.aliases)
    v.aliases.push_back(literal(a.patient) + "|" + literal(a.raw) + "|" + literal(a.key) + "|" +
                        std::to_string(a.source));
  for (const auto& a : s.actes) {
    v.actes.push_back(literal(a.patient) + "|" + literal(a.row.date) + "|" + literal(a.row.cotation) + "|" +
                      literal(a.invoice) + "|" + std::to_string(a.honoraires) + "|" + std::to_string(a.retro) + "|" +
                      literal(a.row.trt) + "|NULL|" + std::to_string(a.first_seen));
  }
  for (const auto& item : s.items) {
    if (item.pending)
      v.pending.push_back(pending_line(item.import_id, item.fuzzy ? "fuzzy_patient_match" : "conflicting_field_update",
                                       item.row, item.patient));
  }
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (const auto* i = std::get_if<ImportEvent>(&*it)) v.history.push_back(i->id);
  }
  std::sort(v.patients.begin(), v.patients.end());
  std::sort(v.aliases.begin(), v.aliases.end());
  std::sort(v.actes.begin(), v.actes.end());
  return v;
}

std::optional<std::string> opt(const Value& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// The tables as the commands show them; the pending list as get_pending_ambiguities
// gives it (kept for the next answer).
View table_view(ReviewApp& app, Value& pending) {
  View v;
  v.patients = app.rows("SELECT canonical_name FROM patients");
  v.aliases = app.rows(
      "SELECT p.canonical_name, a.alias_raw, a.alias_normalized, a.source_import_id FROM patient_aliases a LEFT JOIN "
      "patients p ON p.id = a.patient_id");
  v.actes = app.rows(
      "SELECT p.canonical_name, a.acte_date, a.cotation, a.invoice_number, a.honoraires_cents, a.retro_cents, "
      "a.trt_number, a.ordonnance_owner, a.first_seen_import_id FROM actes a LEFT JOIN patients p ON p.id = "
      "a.patient_id");
  std::map<int64_t, std::string> names;
  for (const auto& line : app.rows("SELECT id, canonical_name FROM patients")) {
    const size_t bar = line.find('|');
    names[std::stoll(line.substr(0, bar))] = line.substr(bar + 2, line.size() - bar - 3);
  }
  pending = app.call("get_pending_ambiguities").value_or(Value::array());
  for (const auto& a : pending) {
    const Value payload = Value::parse(a["rawRowJson"].get<std::string>());
    const Value& r = payload["row"];
    const Row row{r["date"],       r["patientRaw"], r["trtNumber"], r["cotation"], opt(r["invoiceNumber"]),
                  r["honoraires"], r["retro"]};
    std::optional<std::string> patient;
    if (payload["patient_id"].is_number()) {
      const int64_t id = payload["patient_id"];
      patient = names.count(id) ? names[id] : "#" + std::to_string(id) + "?";
    }
    v.pending.push_back(pending_line(a["importId"], a["ambiguityType"], row, patient));
  }
  for (const auto& entry : app.call("get_import_history").value_or(Value::array())) v.history.push_back(entry["id"]);
  std::sort(v.patients.begin(), v.patients.end());
  std::sort(v.aliases.begin(), v.aliases.end());
  std::sort(v.actes.begin(), v.actes.end());
  return v;
}

// The lines of two lists that differ ("-" expected only, "+" found only); sorted lists
// as multisets, ordered ones whole.
std::string list_difference(const char* what, const std::vector<std::string>& expected,
                            const std::vector<std::string>& found, bool ordered) {
  if (expected == found) return "";
  std::string out = std::string(what) + " differ:\n";
  if (ordered) {
    for (const auto& e : expected) out += "  expected " + e + "\n";
    for (const auto& f : found) out += "  found    " + f + "\n";
    return out;
  }
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  for (const auto& m : missing) out += "  - " + m + "\n";
  for (const auto& e : extra) out += "  + " + e + "\n";
  return out;
}

std::string view_difference(const View& expected, const View& found) {
  auto ids = [](const std::vector<int64_t>& v) {
    std::vector<std::string> out;
    for (int64_t id : v) out.push_back(std::to_string(id));
    return out;
  };
  return list_difference("patients", expected.patients, found.patients, false) +
         list_difference("aliases (patient|raw|key|source import)", expected.aliases, found.aliases, false) +
         list_difference("actes (patient|date|cotation|invoice|fee|retro|trt|prescriber|first seen)", expected.actes,
                         found.actes, false) +
         list_difference("pending items (import type row patient)", expected.pending, found.pending, true) +
         list_difference("history ids", ids(expected.history), ids(found.history), true);
}

// ---- Sequences ---------------------------------------------------------------------

struct Step {
  enum Op { import, answer, answer_settled, undo, reset } op = undo;
  uint32_t a = 0, b = 0, c = 0;  // choices, interpreted against the state met
};

struct Plan {
  uint64_t seed = 0;
  std::vector<File> files;
  std::vector<Step> steps;
};

constexpr int kStepsPerSequence = 36;

// Five overlapping files over few patients, dates and cotations: "patients vus" files
// without invoice numbers and billed files mostly with, the same acte with other
// amounts, two rows of one file for one acte, now and then an unreadable amount.
Plan make_plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<uint64_t>(0, n - 1)(rng)); };
  const char* dates[] = {"2024-01-02", "2024-01-03", "2024-01-04"};
  const char* fees[] = {"17.20", "17.20", "17.20", "20.00", "20.00", "25.00"};
  Plan plan;
  plan.seed = seed;
  for (int f = 0; f < 5; ++f) {
    File file;
    file.name = "file" + std::to_string(f) + ".pdf";
    const bool billed = pick(2) == 0;
    file.variant = billed ? "effectuees_et_facturees" : "effectuees";
    for (size_t n = 1 + pick(5); n > 0; --n) {
      Row row{dates[pick(3)],
              kNames[pick(std::size(kNames))].raw,
              pick(4) == 0 ? "002" : "001",
              pick(5) == 0 ? "AMK 7.5" : "AMK 8",
              std::nullopt,
              pick(25) == 0 ? "abc" : fees[pick(std::size(fees))],
              pick(6) == 0 ? "3.00" : "2.50"};
      if (billed && pick(4) != 0) row.invoice = pick(4) == 0 ? "F2" : "F1";
      file.rows.push_back(row);
      if (pick(6) == 0) {  // the same acte again, with other values
        Row again = row;
        again.honoraires = fees[pick(std::size(fees))];
        if (billed) again.invoice = pick(2) ? std::optional<std::string>("F1") : std::nullopt;
        file.rows.push_back(again);
      }
    }
    plan.files.push_back(std::move(file));
  }
  for (int i = 0; i < kStepsPerSequence; ++i) {
    const size_t op = pick(100);
    Step step;
    step.op = op < 34   ? Step::import
              : op < 76 ? Step::answer
              : op < 80 ? Step::answer_settled
              : op < 97 ? Step::undo
                        : Step::reset;
    step.a = static_cast<uint32_t>(rng());
    step.b = static_cast<uint32_t>(rng());
    step.c = static_cast<uint32_t>(rng());
    plan.steps.push_back(step);
  }
  return plan;
}

struct Counts {
  int64_t sequences = 0, steps = 0, imports = 0, undos = 0, answers = 0, late_answers = 0, replaying_undos = 0,
          round_trips = 0;
  void add(const Counts& o) {
    sequences += o.sequences, steps += o.steps, imports += o.imports, undos += o.undos, answers += o.answers;
    late_answers += o.late_answers, replaying_undos += o.replaying_undos, round_trips += o.round_trips;
  }
};

struct Failure {
  size_t step = 0;      // index in the plan; the plan's size for the final undos
  std::string summary;  // seed, step, what differed
  std::string log;      // the model's event log then
  std::string story;    // the steps taken and the files they imported
  std::string report() const { return summary + "log:\n" + log + story; }
};

const char* const kImportedTables[] = {"patients",       "patient_aliases",     "actes",
                                       "acte_changelog", "pending_ambiguities", "import_batches"};

// One sequence through the real commands, compared with the model after every step.
class Sequence {
 public:
  Sequence(const Plan& plan, ClockKind clock) : plan_(plan) {
    use_clock(clock);
    app_.exec("PRAGMA synchronous = OFF");  // nothing here needs to survive a power cut
    app_.exec(
        "INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at) "
        "VALUES ('Kiné', 'Loyer', 50000, 1, '2024-01-01', 't')");
  }
  ~Sequence() { set_clock({}); }

  // The first disagreement with the model, or nothing.
  std::optional<Failure> run(Counts& counts) {
    counts.sequences = 1;
    for (step_ = 0; step_ < plan_.steps.size(); ++step_) {
      ++counts.steps;
      if (!take(plan_.steps[step_], counts) || !compare()) return failure_;
    }
    // Every import left can be undone, newest first, down to no imported data.
    while (has_import()) {
      if (!take(Step{Step::undo}, counts) || !compare()) return failure_;
    }
    for (const char* table : kImportedTables) {
      if (app_.scalar(std::string("SELECT COUNT(*) FROM ") + table) != 0)
        return fail(std::string("after undoing every import, table ") + table + " is not empty");
    }
    if (app_.scalar("SELECT COUNT(*) FROM expenses") != 1)
      return fail("after undoing every import, the expense is gone");
    return std::nullopt;
  }

 private:
  std::optional<Failure> fail(const std::string& what) {
    Failure f;
    f.step = step_;
    f.summary = "seed " + std::to_string(plan_.seed) + ", " +
                (step_ < plan_.steps.size() ? "step " + std::to_string(step_) : std::string("final undos")) + ": " +
                what + "\n";
    for (const auto& e : log_) f.log += "  " + event_text(e, plan_.files) + "\n";
    f.story = "steps taken:\n";
    for (const auto& line : trace_) f.story += "  " + line + "\n";
    f.story += "files imported:\n";
    for (size_t i = 0; i < plan_.files.size(); ++i) {
      if (!imported_.count(i)) continue;
      f.story += "  " + plan_.files[i].name + " (" + plan_.files[i].variant + "):\n";
      for (const auto& row : plan_.files[i].rows) f.story += "    " + row_text(row) + "\n";
    }
    failure_ = f;
    return failure_;
  }

  bool has_import() const {
    return std::any_of(log_.begin(), log_.end(), [](const Event& e) { return std::holds_alternative<ImportEvent>(e); });
  }
  std::optional<int64_t> newest_import() const {
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (const auto* i = std::get_if<ImportEvent>(&*it)) return i->id;
    }
    return std::nullopt;
  }

  // After every step: the tables show the model's replay, and the foreign keys hold.
  bool compare() {
    const View expected = model_view(state_, log_);
    const View found = table_view(app_, pending_);
    if (auto diff = view_difference(expected, found); !diff.empty())
      return !fail("the tables differ from the model\n" + diff);
    auto broken = app_.rows("SELECT * FROM pragma_foreign_key_check");
    if (!broken.empty()) return !fail("broken foreign keys: " + broken.front());
    return true;
  }

  // A step the model says changes nothing: the tables stay exactly as they were.
  bool unchanged(const std::string& before, const std::string& what) {
    if (app_.snapshot() == before) return true;
    return !fail(what + " changed the tables");
  }

  bool take(const Step& step, Counts& counts) {
    switch (step.op) {
      case Step::import:
        return import(step, counts);
      case Step::answer:
        return answer(step, counts);
      case Step::answer_settled:
        return answer_settled(step);
      case Step::undo:
        return undo(counts);
      case Step::reset:
        return reset();
    }
    return false;
  }

  bool import(const Step& step, Counts& counts) {
    const size_t f = step.a % plan_.files.size();
    const File& file = plan_.files[f];
    imported_.insert(f);
    Value rows = Value::array();
    for (const auto& row : file.rows) rows.push_back(row_json(row));
    const Value args = import_args(rows, file_meta({file.name, file.variant}));
    std::optional<int64_t> batch;  // the batch of the file, while it stays imported
    for (const auto& e : log_) {
      if (const auto* i = std::get_if<ImportEvent>(&e); i && i->file == f) batch = i->id;
    }
    State next = state_;
    const auto tally = batch ? std::optional<Tally>() : import_rows(next, 0, file.rows);
    const bool no_op = batch || !tally;
    const std::string before = no_op ? app_.snapshot() : app_.restorable_snapshot();
    auto reply = app_.call("import_pdf_report", args);
    if (batch) {
      trace_.push_back("import " + file.name + ": seen before, batch " + std::to_string(*batch));
      if (!reply || (*reply)["alreadyImported"] != true || (*reply)["importId"] != *batch)
        return !fail("a file seen before: expected its batch " + std::to_string(*batch) + ", got " +
                     (reply ? reply->dump() : reply.error()));
      return unchanged(before, "importing a file seen before");
    }
    if (!tally) {
      trace_.push_back("import " + file.name + ": fails (" + (reply ? reply->dump() : reply.error()) + ")");
      if (reply) return !fail("an import with an unreadable amount succeeded");
      return unchanged(before, "a failed import");
    }
    if (!reply) return !fail("import " + file.name + " failed: " + reply.error());
    const int64_t id = (*reply)["importId"];
    trace_.push_back("import " + file.name + ": batch " + std::to_string(id));
    if (id <= highest_id_) return !fail("import id " + std::to_string(id) + " not above every earlier one");
    highest_id_ = id;
    const Value counters{{"rowsInserted", tally->inserted},
                         {"rowsUpdated", tally->updated},
                         {"rowsUnchanged", tally->unchanged},
                         {"rowsAmbiguous", tally->ambiguous}};
    for (const auto& [key, value] : counters.items()) {
      if ((*reply)[key] != value)
        return !fail("import counters: expected " + counters.dump() + ", got " + reply->dump());
    }
    log_.emplace_back(std::in_place_type<ImportEvent>, id, f);
    state_ = replay(log_, plan_.files);
    before_import_[id] = before;
    ++counts.imports;
    return true;
  }

  bool answer(const Step& step, Counts& counts) {
    std::vector<size_t> pending;
    for (size_t i = 0; i < state_.items.size(); ++i) {
      if (state_.items[i].pending) pending.push_back(i);
    }
    if (pending.empty()) {
      trace_.push_back("answer: nothing pending");
      return true;
    }
    // The model's pending items and the listed ones agree, in order.
    const size_t pick = step.a % pending.size();
    const size_t index = pending[pick];
    const Item item = state_.items[index];
    const Value& listed = pending_[pick];
    // Mostly an answer the card offers, sometimes any kind at all.
    const uint32_t b = step.b % 100;
    Kind kind = b < 36   ? (item.fuzzy ? Kind::use_existing : Kind::use_new)
                : b < 60 ? (item.fuzzy ? Kind::create_new : Kind::keep_old)
                : b < 80 ? Kind::skip
                         : static_cast<Kind>(b % 5);
    Value resolution{{"kind", kKindNames[static_cast<int>(kind)]}};
    std::optional<std::string> chosen;
    if (kind == Kind::use_existing) {
      // A candidate the card lists, another patient, or one that does not exist.
      std::vector<std::pair<int64_t, std::string>> offered;
      for (const auto& c : listed["candidatePatients"])
        offered.emplace_back(c["patientId"].get<int64_t>(), c["canonicalName"].get<std::string>());
      if (offered.empty() || step.c % 3 == 0) {
        offered.clear();
        for (const auto& line : app_.rows("SELECT id, canonical_name FROM patients ORDER BY id")) {
          const size_t bar = line.find('|');
          offered.emplace_back(std::stoll(line.substr(0, bar)), line.substr(bar + 2, line.size() - bar - 3));
        }
      }
      int64_t id = 999;
      if (!offered.empty() && step.c % 12 != 0) {
        const auto& [patient_id, name] = offered[(step.c / 12) % offered.size()];
        id = patient_id;
        chosen = name;
      }
      resolution["patientId"] = id;
    }
    const int64_t number = ++answers_;
    State next = state_;
    std::optional<std::string> filed_for;
    const bool applies = decide(next, index, kind, chosen, number, &filed_for);
    const std::string before = applies ? std::string() : app_.snapshot();
    auto reply = app_.call_text("resolve_ambiguity", Value{{"ambiguityId", listed["id"]}, {"resolution", resolution}});
    AnswerEvent event{number, item.origin, item.import_id, item.fuzzy, item.row, item.patient, kind, chosen, filed_for};
    trace_.push_back(event_text(event, plan_.files) +
                     (applies ? "" : ": refused (" + (reply ? *reply : reply.error()) + ")"));
    if (!applies) {
      if (reply) return !fail("an answer the model refuses succeeded");
      return unchanged(before, "a refused answer");
    }
    if (!reply) return !fail("answer failed: " + reply.error());
    if (auto newest = newest_import(); newest && item.import_id < *newest) ++counts.late_answers;
    for (const auto& e : log_) {
      if (const auto* i = std::get_if<ImportEvent>(&e); i && i->id > item.import_id) crossed_[i->id] = true;
    }
    log_.push_back(std::move(event));
    state_ = replay(log_, plan_.files);
    ++counts.answers;
    return true;
  }

  // An answer again to a settled item, or to one that does not exist: nothing changes.
  bool answer_settled(const Step& step) {
    auto settled = app_.rows("SELECT id FROM pending_ambiguities WHERE status <> 'pending' ORDER BY id");
    const int64_t id = settled.empty() ? 99999 : std::stoll(settled[step.a % settled.size()]);
    const Kind kind = static_cast<Kind>(step.b % 5);
    Value resolution{{"kind", kKindNames[static_cast<int>(kind)]}};
    if (kind == Kind::use_existing) resolution["patientId"] = 1;
    const std::string before = app_.snapshot();
    auto reply = app_.call_text("resolve_ambiguity", Value{{"ambiguityId", id}, {"resolution", resolution}});
    trace_.push_back(std::string("answer again to settled row ") + std::to_string(id) + ": " +
                     kKindNames[static_cast<int>(kind)] + " (" + (reply ? *reply : reply.error()) + ")");
    if (settled.empty() && reply) return !fail("an answer to no ambiguity succeeded");
    return unchanged(before, "an answer to a settled item");
  }

  bool undo(Counts& counts) {
    auto newest =
        std::find_if(log_.rbegin(), log_.rend(), [](const Event& e) { return std::holds_alternative<ImportEvent>(e); });
    if (newest == log_.rend()) {
      const std::string before = app_.snapshot();
      auto reply = app_.call_text("undo_last_import");
      trace_.push_back("undo: nothing to undo");
      if (reply || reply.error() != "Aucun import à annuler.")
        return !fail("undo with no import: " + (reply ? *reply : reply.error()));
      return unchanged(before, "an undo with no import");
    }
    const ImportEvent undone = std::get<ImportEvent>(*newest);
    auto reply = app_.call("undo_last_import");
    trace_.push_back("undo: batch " + std::to_string(undone.id));
    if (!reply) return !fail("undo failed: " + reply.error());
    if ((*reply)["fileName"] != plan_.files[undone.file].name) return !fail("undo answered " + reply->dump());
    ++counts.undos;
    // The answers given after the import to older imports' rows are replayed without it.
    const auto position = newest.base() - 1;
    const bool replays = std::any_of(position + 1, log_.end(), [&](const Event& e) {
      return std::holds_alternative<AnswerEvent>(e) && std::get<AnswerEvent>(e).import_id != undone.id;
    });
    if (replays) ++counts.replaying_undos;
    log_.erase(position);
    std::erase_if(log_, [&](const Event& e) {
      return std::holds_alternative<AnswerEvent>(e) && std::get<AnswerEvent>(e).import_id == undone.id;
    });
    const std::vector<std::string> patients_before = state_.patients;
    std::map<std::string, std::string> remade;
    state_ = replay(log_, plan_.files, &remade);
    // A patient gone is removed, unless an answer given again made it again under another
    // name.
    int64_t removed = 0;
    for (const auto& p : patients_before) {
      if (has_patient(state_, p)) continue;
      auto again = remade.find(p);
      const bool made_again = again != remade.end() && std::find(patients_before.begin(), patients_before.end(),
                                                                 again->second) == patients_before.end();
      if (!made_again) ++removed;
    }
    if ((*reply)["patientsRemoved"] != removed)
      return !fail("undo answered " + reply->dump() + ", expected patientsRemoved " + std::to_string(removed));
    // No answer of an older import came after it: the tables are exactly as before it.
    if (!crossed_[undone.id]) {
      if (app_.restorable_snapshot() != before_import_[undone.id])
        return !fail("undoing an import no later answer crossed did not give the tables back as before it");
      ++counts.round_trips;
    }
    return true;
  }

  bool reset() {
    auto reply = app_.call_text("reset_database");
    trace_.push_back("reset");
    if (!reply || *reply != "null") return !fail("reset: " + (reply ? *reply : reply.error()));
    log_.clear();
    state_ = State{};
    return true;
  }

  const Plan& plan_;
  ReviewApp app_;
  size_t step_ = 0;
  std::vector<Event> log_;
  State state_;
  Value pending_ = Value::array();
  int64_t answers_ = 0;
  int64_t highest_id_ = 0;
  std::map<int64_t, bool> crossed_;  // an older import's answer came after the import
  std::map<int64_t, std::string> before_import_;
  std::vector<std::string> trace_;
  std::set<size_t> imported_;  // files the steps imported, for the report
  std::optional<Failure> failure_;
};

std::optional<Failure> run_plan(const Plan& plan, ClockKind clock, Counts& counts) {
  Sequence sequence(plan, clock);
  return sequence.run(counts);
}

// The smallest plan found that still fails: steps after the failing one dropped, then
// runs of steps and single file rows dropped while it fails.
Failure shrink(Plan plan, ClockKind clock, Failure failure) {
  int budget = 250;
  auto still_fails = [&](const Plan& p) -> std::optional<Failure> {
    if (budget-- <= 0) return std::nullopt;
    Counts ignored;
    return run_plan(p, clock, ignored);
  };
  auto keep = [&](Plan& candidate) {
    if (auto f = still_fails(candidate)) {
      plan = candidate;
      failure = *f;
      if (failure.step < plan.steps.size()) plan.steps.resize(failure.step + 1);
      return true;
    }
    return false;
  };
  if (failure.step < plan.steps.size()) plan.steps.resize(failure.step + 1);
  for (bool progress = true; progress && budget > 0;) {
    progress = false;
    for (size_t chunk = std::max<size_t>(plan.steps.size() / 2, 1); chunk >= 1; chunk /= 2) {
      for (size_t at = 0; at + chunk <= plan.steps.size();) {
        Plan candidate = plan;
        candidate.steps.erase(candidate.steps.begin() + at, candidate.steps.begin() + at + chunk);
        if (keep(candidate)) {
          progress = true;
        } else {
          at += chunk;
        }
      }
    }
    for (size_t f = 0; f < plan.files.size(); ++f) {
      for (size_t r = 0; r < plan.files[f].rows.size();) {
        Plan candidate = plan;
        candidate.files[f].rows.erase(candidate.files[f].rows.begin() + r);
        if (keep(candidate)) {
          progress = true;
        } else {
          ++r;
        }
      }
    }
  }
  return failure;
}

int64_t env_number(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

class UndoModel : public ::testing::TestWithParam<ClockKind> {};

// Whatever the sequence, after every step the tables hold the replay of the imports and
// answers that remain; every undo succeeds, an undo that no later answer crossed gives
// back exactly the tables from before its import, and undoing everything leaves no
// imported data.
TEST_P(UndoModel, TablesAreAlwaysTheReplayOfTheImportsAndAnswersThatRemain) {
  const ClockKind clock = GetParam();
  const int64_t sequences = env_number("PRAXALO_MODEL_SEQUENCES", 400);
  const int64_t only_seed = env_number("PRAXALO_MODEL_SEED", 0);
  // Each clock draws its own sequences.
  const uint64_t first_seed = 1 + 1'000'000 * static_cast<uint64_t>(clock);
  Counts total;
  int64_t failed = 0;
  for (int64_t k = 0; k < (only_seed ? 1 : sequences); ++k) {
    const uint64_t seed = only_seed ? static_cast<uint64_t>(only_seed) : first_seed + static_cast<uint64_t>(k);
    const Plan plan = make_plan(seed);
    Counts counts;
    auto failure = run_plan(plan, clock, counts);
    total.add(counts);
    if (!failure) continue;
    // The first failures with their smallest form found, the others by their summary.
    if (++failed > 20) continue;
    const std::string found = "clock " + std::string(clock_name(clock)) + ": " +
                              (only_seed ? failure->report()
                                         : failure->summary + "log:\n" + failure->log +
                                               "(PRAXALO_MODEL_SEED=" + std::to_string(seed) + " shows its steps.)\n");
    if (failed > 3) {
      ADD_FAILURE() << "clock " << clock_name(clock) << ": " << failure->summary;
      continue;
    }
    ADD_FAILURE() << found << "Its smallest form found:\n" << shrink(plan, clock, *failure).report();
  }
  std::printf(
      "clock %s: sequences %lld, steps %lld, imports %lld, undos %lld, answers %lld, late answers %lld, undos "
      "replaying answers %lld, exact round trips %lld, failing sequences %lld\n",
      clock_name(clock), static_cast<long long>(total.sequences), static_cast<long long>(total.steps),
      static_cast<long long>(total.imports), static_cast<long long>(total.undos), static_cast<long long>(total.answers),
      static_cast<long long>(total.late_answers), static_cast<long long>(total.replaying_undos),
      static_cast<long long>(total.round_trips), static_cast<long long>(failed));
  if (only_seed || total.sequences < 100) return;
  // The sequences really answer older imports' rows after newer imports, undo the newer
  // imports across such answers, and round-trip undos exactly.
  EXPECT_GT(total.late_answers, total.sequences / 2);
  EXPECT_GT(total.replaying_undos, total.sequences / 5);
  EXPECT_GT(total.round_trips, total.sequences);
}

INSTANTIATE_TEST_SUITE_P(Clocks, UndoModel,
                         ::testing::Values(ClockKind::frozen, ClockKind::set_back, ClockKind::ticking),
                         [](const auto& info) { return clock_name(info.param); });

// Short forms written out: after each, and after the undos that follow it, the tables
// hold the replay. X, O (O1, O2) and N are imported in that order, the answers come
// after N, then N is undone.
Step import_file(uint32_t file) { return Step{Step::import, file}; }
// The card's first offer (the best candidate, or the row's values), its second (a new
// patient, or the stored values), or skipping, for the pending row at `item` in id order.
enum Offer : uint32_t { first_offer = 0, second_offer = 40, skip_offer = 70 };
Step answer_item(uint32_t item, Offer offer) { return Step{Step::answer, item, offer, 1}; }

TEST(UndoModelForms, ShortFormsEndAsTheReplayGives) {
  auto row = [](const char* date, const char* patient, std::optional<std::string> invoice, const char* fee) {
    return Row{date, patient, "001", "AMK 8", std::move(invoice), fee, "2.50"};
  };
  const auto none = std::nullopt;
  struct Form {
    const char* name;
    std::vector<File> files;
    std::vector<Step> steps;
  };
  const Form forms[] = {
      {"an older file's answer agreed with the invoice number the newer file filled",
       {{"x.pdf", "effectuees", {row("2024-01-02", "MARTIN Paul", none, "17.20")}},
        {"o.pdf", "effectuees_et_facturees", {row("2024-01-02", "MARTIN Paula", "F1", "17.20")}},
        {"n.pdf", "effectuees_et_facturees", {row("2024-01-02", "MARTIN Paul", "F1", "17.20")}}},
       {import_file(0), import_file(1), import_file(2), answer_item(0, first_offer), Step{Step::undo}}},
      {"the newer file's own conflict took a value that only it brought",
       {{"x.pdf", "effectuees", {row("2024-01-03", "MARTIN Paul", none, "17.20")}},
        {"o.pdf", "effectuees", {row("2024-01-02", "MARTIN Paula", none, "17.20")}},
        {"n.pdf",
         "effectuees",
         {row("2024-01-02", "MARTIN Paul", none, "17.20"), row("2024-01-02", "MARTIN Paul", none, "20.00")}}},
       {import_file(0), import_file(1), import_file(2), answer_item(1, first_offer), answer_item(0, first_offer),
        Step{Step::undo}}},
      {"two older files answered against the newer file's acte, the newer undone first",
       {{"x.pdf", "effectuees", {row("2024-01-03", "MARTIN Paul", none, "17.20")}},
        {"o1.pdf", "effectuees", {row("2024-01-02", "MARTIN Paula", none, "17.20")}},
        {"o2.pdf", "effectuees", {row("2024-01-02", "MARTIN Paula", none, "20.00")}},
        {"n.pdf", "effectuees_et_facturees", {row("2024-01-02", "MARTIN Paul", "F9", "25.00")}}},
       {import_file(0), import_file(1), import_file(2), import_file(3), answer_item(1, first_offer),
        answer_item(0, first_offer), Step{Step::undo}, Step{Step::undo}}},
      {"a new patient for an older file's name that an answer of the newer file made known",
       {{"x.pdf", "effectuees", {row("2024-01-02", "MARTIN Paula", none, "17.20")}},
        {"o.pdf", "effectuees", {row("2024-01-02", "Martin Paul", none, "20.00")}},
        {"n.pdf", "effectuees", {row("2024-01-03", "MARTIN Paul", none, "17.20")}}},
       {import_file(0), import_file(1), import_file(2), answer_item(1, first_offer), answer_item(0, second_offer),
        Step{Step::undo}}},
      {"an older file's answer raised a conflict against the newer file's value",
       {{"x.pdf", "effectuees", {row("2024-01-03", "MARTIN Paul", none, "17.20")}},
        {"o.pdf", "effectuees", {row("2024-01-02", "MARTIN Paula", none, "17.20")}},
        {"n.pdf", "effectuees", {row("2024-01-02", "MARTIN Paul", none, "20.00")}}},
       {import_file(0), import_file(1), import_file(2), answer_item(0, first_offer), Step{Step::undo}}},
      {"an older file's own conflict answered after the newer file's, both without the invoice number",
       {{"o.pdf",
         "effectuees_et_facturees",
         {row("2024-01-02", "MARTIN Paul", "F1", "17.20"), row("2024-01-02", "MARTIN Paul", none, "20.00")}},
        {"n.pdf", "effectuees", {row("2024-01-02", "MARTIN Paul", none, "17.20")}}},
       {import_file(0), import_file(1), answer_item(1, first_offer), answer_item(0, first_offer), Step{Step::undo}}},
      {"an older file's conflict raised by its own answer, the answer given again under a patient made again",
       {{"a.pdf", "effectuees", {row("2024-01-04", "MARTIN Paula", none, "17.20")}},
        {"a2.pdf",
         "effectuees",
         {row("2024-01-02", "MARTIN Paul", none, "17.20"), row("2024-01-02", "MARTIN Paul", none, "20.00")}},
        {"n.pdf", "effectuees", {row("2024-01-03", "Martin Paul", none, "17.20")}}},
       {import_file(0), import_file(1), import_file(2), answer_item(2, second_offer), answer_item(0, second_offer),
        answer_item(0, second_offer), answer_item(0, first_offer), Step{Step::undo}}},
  };
  for (const Form& form : forms) {
    Counts counts;
    const Plan plan{0, form.files, form.steps};
    if (auto failure = run_plan(plan, ClockKind::frozen, counts)) {
      ADD_FAILURE() << form.name << ": " << failure->report();
      continue;
    }
    // Each form answers after the newer import and undoes across the answer.
    EXPECT_GT(counts.late_answers, 0) << form.name;
    EXPECT_GT(counts.replaying_undos, 0) << form.name;
  }
}

// The model's rule of held names, against the real matching: a name whose key has no
// alias is held exactly when a name of its family is known; keys are as listed.
TEST(UndoModelNames, AFamilyNameIsHeldExactlyWhenItsFamilyIsKnown) {
  ReviewApp app;
  auto import = [&](const std::string& file, const Name& name) {
    const Value args =
        import_args(Value::array({parsed_row({"2024-01-02", name.raw, "AMK 8", nullptr, "17.20", "2.50"})}),
                    file_meta({file, "effectuees", nullptr, nullptr, nullptr}));
    return app.call("import_pdf_report", args).value_or(Value());
  };
  for (const Name& known : kNames) {
    for (const Name& name : kNames) {
      if (std::string(known.key) == name.key) continue;
      SCOPED_TRACE(std::string(name.raw) + " after " + known.raw);
      ASSERT_EQ(app.call_text("reset_database"), Result<std::string>("null"));
      ASSERT_EQ(import("known.pdf", known)["rowsInserted"], 1);
      EXPECT_EQ(app.rows("SELECT alias_normalized FROM patient_aliases"),
                std::vector<std::string>{"'" + std::string(known.key) + "'"});
      EXPECT_EQ(import("new.pdf", name)["rowsAmbiguous"], known.family == name.family ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace praxalo::testing
