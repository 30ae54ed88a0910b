/*
 * Converts the import records between JSON and structs. Command arguments arrive as json::Value
 * and go through read_struct or read_ambiguity_resolution: keys are visited in the value's own
 * order, unknown keys are skipped, and required text fields are checked after all present values
 * are read. The stored payload text is read by read_ambiguity_payload from positioned text
 * instead: keys are taken in text order, duplicates are refused, and every error carries a
 * position. The field tables drive both row readers, so their keys match the camelCase keys that
 * write_value emits for ParsedRow and FileMeta.
 */
#include "import/records.h"

#include <algorithm>
#include <limits>

#include "json/positioned.h"

namespace praxalo {
namespace {

using json::PNode;

// The fields of ParsedRow and FileMeta, in field order, for the readers.
template <class Rec>
struct Field {
  std::string_view key;
  // Exactly one of text and opt is set in each table entry, and the readers choose the member by
  // which pointer is non-null.
  std::string Rec::*text = nullptr;                // required text
  std::optional<std::string> Rec::*opt = nullptr;  // optional text
};

// These keys are the same ones the ParsedRow writer emits, so a row written by write_value reads
// back through read_parsed_row or payload_row.
const Field<ParsedRow> kRowFields[] = {
    {"date", &ParsedRow::date, nullptr},
    {"patientRaw", &ParsedRow::patient_raw, nullptr},
    {"trtNumber", nullptr, &ParsedRow::trt_number},
    {"cotation", &ParsedRow::cotation, nullptr},
    {"invoiceNumber", nullptr, &ParsedRow::invoice_number},
    {"honoraires", &ParsedRow::honoraires, nullptr},
    {"retro", &ParsedRow::retro, nullptr},
    {"ordonnanceOwner", nullptr, &ParsedRow::ordonnance_owner},
};

const Field<FileMeta> kMetaFields[] = {
    {"fileName", &FileMeta::file_name, nullptr},
    {"fileHash", &FileMeta::file_hash, nullptr},
    {"reportVariant", &FileMeta::report_variant, nullptr},
    {"practitioner", nullptr, &FileMeta::practitioner},
    {"dateRangeStart", nullptr, &FileMeta::date_range_start},
    {"dateRangeEnd", nullptr, &FileMeta::date_range_end},
};

// Gives for example "missing field `date`"; payload_row also derives its duplicate message from
// this text.
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Reads an object of text fields from a command argument; keys in ascending byte
// order (the order of nlohmann's object map).
template <class Rec, size_t N>
Result<Rec> read_struct(const json::Value& v, const Field<Rec> (&fields)[N], std::string_view struct_name) {
  // Values are read as their keys come, so with a bad `date` and a bad `cotation` the `cotation`
  // error is returned, since c sorts before d. A key that names no field is skipped, and optional
  // fields that are absent stay empty from Rec{}.
  if (!v.is_object()) return fail(json::invalid_type(v, "struct " + std::string(struct_name)));
  Rec rec{};
  bool seen[N] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    for (size_t f = 0; f < N; ++f) {
      if (fields[f].key != key) continue;
      seen[f] = true;
      if (fields[f].text) {
        rec.*(fields[f].text) = PRX_TRY(json::read_string(*it));
      } else {
        rec.*(fields[f].opt) = PRX_TRY(json::read_optional_string(*it));
      }
      break;
    }
  }
  // The first missing required field in table order is reported, not in key order: a row lacking
  // both `date` and `retro` fails on `date`.
  for (size_t f = 0; f < N; ++f) {
    if (fields[f].text && !seen[f]) return fail(missing_field(fields[f].key));
  }
  return rec;
}

// ---- the stored payload, read from positioned text ----

Result<std::string> node_string(const PNode& n) {
  // Only a string node passes; a number is not turned into text.
  if (n.kind == PNode::Kind::String) return n.text;
  return fail("invalid type: " + json::found_part(n) + ", expected a string");
}

// Null gives an empty id and an Integer node gives its value. An Unsigned node fails with a
// message naming its number, and any other kind fails with a type message. The caller adds the
// position.
Result<std::optional<int64_t>> node_optional_i64(const PNode& n) {
  switch (n.kind) {
    case PNode::Kind::Null:
      return std::optional<int64_t>{};
    case PNode::Kind::Integer:
      return std::optional<int64_t>{n.integer};
    case PNode::Kind::Unsigned:
      return fail("invalid value: integer `" + std::to_string(n.unsigned_integer) + "`, expected i64");
    default:
      return fail("invalid type: " + json::found_part(n) + ", expected i64");
  }
}

// Uses the same table as read_parsed_row, but the keys come in text order. A type error is placed
// at the end of the offending value, a duplicate just after its key, and a missing field at the
// end of the object.
Result<ParsedRow> payload_row(const PNode& n, const json::PositionedText& where) {
  if (n.kind != PNode::Kind::Object)
    return fail(where.error("invalid type: " + json::found_part(n) + ", expected struct ParsedRow", n.end));
  ParsedRow row{};
  constexpr size_t N = std::size(kRowFields);
  bool seen[N] = {};
  for (const auto& [key, after_key, value] : n.members) {
    for (size_t f = 0; f < N; ++f) {
      if (kRowFields[f].key != key) continue;
      // missing_field(key) is "missing field `key`", and replacing its first 7 characters,
      // "missing", gives "duplicate field `key`". Only known keys reach this check, so a repeated
      // unknown key passes.
      if (seen[f]) return fail(where.error(missing_field(key).replace(0, 7, "duplicate"), after_key));
      seen[f] = true;
      if (kRowFields[f].text) {
        auto s = node_string(value);
        if (!s) return fail(where.error(s.error(), value.end));
        row.*(kRowFields[f].text) = std::move(*s);
      } else if (value.kind == PNode::Kind::Null) {
        row.*(kRowFields[f].opt) = std::nullopt;
      } else {
        auto s = node_string(value);
        if (!s) return fail(where.error(s.error(), value.end));
        row.*(kRowFields[f].opt) = std::move(*s);
      }
      break;
    }
  }
  for (size_t f = 0; f < N; ++f) {
    if (kRowFields[f].text && !seen[f]) return fail(where.error(missing_field(kRowFields[f].key), n.end));
  }
  return row;
}

}  // namespace

Result<ParsedRow> read_parsed_row(const json::Value& v) { return read_struct(v, kRowFields, "ParsedRow"); }

Result<std::vector<ParsedRow>> read_parsed_rows(const json::Value& v) {
  // Items are read in order and the first failing item ends the read. Its message gives no index.
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<ParsedRow> rows;
  rows.reserve(v.size());
  for (const auto& item : v) rows.push_back(PRX_TRY(read_parsed_row(item)));
  return rows;
}

Result<FileMeta> read_file_meta(const json::Value& v) { return read_struct(v, kMetaFields, "FileMeta"); }

// The variant is chosen by the string under `kind`. Only useExistingPatient reads another key,
// `patientId`, through read_i64; every other key is ignored. For example
// {"kind":"useExistingPatient","patientId":7} gives UseExistingPatient{7}, and a kind matching
// none of the five names fails with the list of accepted names.
Result<AmbiguityResolution> read_ambiguity_resolution(const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum AmbiguityResolution"));
  auto kind_it = v.find("kind");
  if (kind_it == v.end()) return fail(missing_field("kind"));
  if (!kind_it->is_string())
    return fail("invalid type: " + json::found_part(*kind_it) + ", expected variant identifier");
  const std::string& kind = kind_it->get_ref<const std::string&>();
  if (kind == "useExistingPatient") {
    auto id_it = v.find("patientId");
    if (id_it == v.end()) return fail(missing_field("patientId"));
    int64_t id = PRX_TRY(json::read_i64(*id_it));
    return AmbiguityResolution{UseExistingPatient{id}};
  }
  if (kind == "createNewPatient") return AmbiguityResolution{CreateNewPatient{}};
  if (kind == "keepOldValue") return AmbiguityResolution{KeepOldValue{}};
  if (kind == "useNewValue") return AmbiguityResolution{UseNewValue{}};
  if (kind == "skipRow") return AmbiguityResolution{SkipRow{}};
  return fail("unknown variant `" + kind +
              "`, expected one of `useExistingPatient`, `createNewPatient`, `keepOldValue`, `useNewValue`, "
              "`skipRow`");
}

// Errors from where.parse() pass through as returned. Only `row` and `patient_id` are read, each
// at most once, and other keys are ignored. `row` is required, while an absent `patient_id` leaves
// the id empty, the same as null.
Result<AmbiguityPayload> read_ambiguity_payload(std::string_view text) {
  json::PositionedText where(text);
  PNode root = PRX_TRY(where.parse());
  if (root.kind != PNode::Kind::Object)
    return fail(
        where.error("invalid type: " + json::found_part(root) + ", expected struct AmbiguityPayload", root.end));
  AmbiguityPayload payload{};
  bool seen_row = false, seen_id = false;
  for (const auto& [key, after_key, value] : root.members) {
    if (key == "row") {
      if (seen_row) return fail(where.error("duplicate field `row`", after_key));
      seen_row = true;
      // payload_row's errors already carry their position, so they pass through unchanged; a
      // second `row` is refused only after the first has been read in full.
      payload.row = PRX_TRY(payload_row(value, where));
    } else if (key == "patient_id") {
      if (seen_id) return fail(where.error("duplicate field `patient_id`", after_key));
      seen_id = true;
      auto id = node_optional_i64(value);
      if (!id) return fail(where.error(id.error(), value.end));
      payload.patient_id = *id;
    }
  }
  if (!seen_row) return fail(where.error(missing_field("row"), root.end));
  return payload;
}

// Keys and order match kRowFields, so this output is exactly what read_parsed_row and payload_row
// accept.
void write_value(json::Writer& w, const ParsedRow& r) {
  w.begin_object()
      .field("date", r.date)
      .field("patientRaw", r.patient_raw)
      .field("trtNumber", r.trt_number)
      .field("cotation", r.cotation)
      .field("invoiceNumber", r.invoice_number)
      .field("honoraires", r.honoraires)
      .field("retro", r.retro)
      .field("ordonnanceOwner", r.ordonnance_owner)
      .end_object();
}

void write_value(json::Writer& w, const FileMeta& m) {
  w.begin_object()
      .field("fileName", m.file_name)
      .field("fileHash", m.file_hash)
      .field("reportVariant", m.report_variant)
      .field("practitioner", m.practitioner)
      .field("dateRangeStart", m.date_range_start)
      .field("dateRangeEnd", m.date_range_end)
      .end_object();
}

// Emits `row` and then `patient_id`, the two keys read_ambiguity_payload looks for; `patient_id`
// is snake_case while the keys inside the row are camelCase.
std::string write_ambiguity_payload(const AmbiguityPayload& p) {
  json::Writer w;
  w.begin_object().key("row");
  write_value(w, p.row);
  w.field("patient_id", p.patient_id).end_object();
  return w.take();
}

// Returns a text form of the decision. For example UseExistingPatient{42} gives
// "UseExistingPatient { patient_id: 42 }" and SkipRow gives "SkipRow". std::visit calls the
// overload for whichever alternative is held.
std::string resolution_text(const AmbiguityResolution& r) {
  struct Visitor {
    std::string operator()(const UseExistingPatient& u) const {
      return "UseExistingPatient { patient_id: " + std::to_string(u.patient_id) + " }";
    }
    std::string operator()(const CreateNewPatient&) const { return "CreateNewPatient"; }
    std::string operator()(const KeepOldValue&) const { return "KeepOldValue"; }
    std::string operator()(const UseNewValue&) const { return "UseNewValue"; }
    std::string operator()(const SkipRow&) const { return "SkipRow"; }
  };
  return std::visit(Visitor{}, r);
}

void write_value(json::Writer& w, const ImportResult& r) {
  w.begin_object()
      .field("importId", r.import_id)
      .field("alreadyImported", r.already_imported)
      .field("rowsParsed", r.rows_parsed)
      .field("rowsInserted", r.rows_inserted)
      .field("rowsUpdated", r.rows_updated)
      .field("rowsUnchanged", r.rows_unchanged)
      .field("rowsAmbiguous", r.rows_ambiguous)
      .field("status", r.status)
      .field("unexpectedNewRowsNotice", r.unexpected_new_rows_notice)
      .end_object();
}

void write_value(json::Writer& w, const UndoResult& r) {
  w.begin_object()
      .field("fileName", r.file_name)
      .field("rowsDeleted", r.rows_deleted)
      .field("rowsReverted", r.rows_reverted)
      .field("patientsRemoved", r.patients_removed)
      .end_object();
}

void write_value(json::Writer& w, const ImportHistoryEntry& e) {
  w.begin_object()
      .field("id", e.id)
      .field("importedAt", e.imported_at)
      .field("fileName", e.file_name)
      .field("reportVariant", e.report_variant)
      .field("rowsParsed", e.rows_parsed)
      .field("rowsInserted", e.rows_inserted)
      .field("rowsUpdated", e.rows_updated)
      .field("rowsUnchanged", e.rows_unchanged)
      .field("rowsAmbiguous", e.rows_ambiguous)
      .field("status", e.status)
      .end_object();
}

void write_value(json::Writer& w, const MatchCandidate& c) {
  w.begin_object()
      .field("patientId", c.patient_id)
      .field("canonicalName", c.canonical_name)
      .field("score", c.score)
      .end_object();
}

// The object stays open across two chains, so the vector overload of write_value can write
// candidatePatients between the key and the remaining fields.
void write_value(json::Writer& w, const PendingAmbiguity& a) {
  w.begin_object()
      .field("id", a.id)
      .field("importId", a.import_id)
      .field("rawRowJson", a.raw_row_json)
      .field("ambiguityType", a.ambiguity_type)
      .key("candidatePatients");
  write_value(w, a.candidate_patients);
  w.field("detailMessage", a.detail_message).field("status", a.status).end_object();
}

}  // namespace praxalo
