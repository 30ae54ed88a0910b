// The records the import subsystem exchanges with the page and the database, their
// readers (with the messages the page receives) and their writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/values.h"
#include "json/writer.h"
#include "util/result.h"

namespace praxalo {

// One row of a report as read from the page. Every value is text, amounts included; trt_number,
// invoice_number and ordonnance_owner may be absent. The defaulted == compares every field.
struct ParsedRow {
  std::string date;
  std::string patient_raw;
  std::optional<std::string> trt_number;
  std::string cotation;
  std::optional<std::string> invoice_number;
  std::string honoraires;
  std::string retro;
  std::optional<std::string> ordonnance_owner;
  bool operator==(const ParsedRow&) const = default;
};

// Details of an imported file. read_file_meta requires file_name, file_hash and report_variant;
// the other three may be missing.
struct FileMeta {
  std::string file_name;
  std::string file_hash;
  std::string report_variant;
  std::optional<std::string> practitioner;
  std::optional<std::string> date_range_start;
  std::optional<std::string> date_range_end;
  bool operator==(const FileMeta&) const = default;
};

// A row held for the user's decision, together with the patient it was filed against when there
// was one. write_ambiguity_payload writes its stored text and read_ambiguity_payload reads it
// back.
struct AmbiguityPayload {
  ParsedRow row;
  std::optional<int64_t> patient_id;
  bool operator==(const AmbiguityPayload&) const = default;
};

// The user's decision on one pending ambiguity.
struct UseExistingPatient {
  // The patient the row is to be filed under, read from the `patientId` key.
  int64_t patient_id = 0;
  bool operator==(const UseExistingPatient&) const = default;
};
struct CreateNewPatient {
  bool operator==(const CreateNewPatient&) const = default;
};
struct KeepOldValue {
  bool operator==(const KeepOldValue&) const = default;
};
struct UseNewValue {
  bool operator==(const UseNewValue&) const = default;
};
struct SkipRow {
  bool operator==(const SkipRow&) const = default;
};
using AmbiguityResolution = std::variant<UseExistingPatient, CreateNewPatient, KeepOldValue, UseNewValue, SkipRow>;

// Totals of one import as sent to the page, with the row counts kept apart by how each row was
// filed.
struct ImportResult {
  int64_t import_id = 0;
  bool already_imported = false;
  int64_t rows_parsed = 0;
  int64_t rows_inserted = 0;
  int64_t rows_updated = 0;
  int64_t rows_unchanged = 0;
  int64_t rows_ambiguous = 0;
  std::string status;
  std::optional<std::string> unexpected_new_rows_notice;
};

// Counts of what undoing an import deleted, reverted or removed, as sent to the page.
struct UndoResult {
  std::string file_name;
  int64_t rows_deleted = 0;
  int64_t rows_reverted = 0;
  int64_t patients_removed = 0;
};

struct ImportHistoryEntry {
  int64_t id = 0;
  std::string imported_at;
  std::string file_name;
  std::string report_variant;
  int64_t rows_parsed = 0;
  int64_t rows_inserted = 0;
  int64_t rows_updated = 0;
  int64_t rows_unchanged = 0;
  int64_t rows_ambiguous = 0;
  std::string status;
};

// A possible patient for a held row. Both writers carry score as a double without change.
struct MatchCandidate {
  int64_t patient_id = 0;
  std::string canonical_name;
  double score = 0;
};

// A held row as listed to the page. insert_pending_ambiguity fills the raw_row_json column with
// write_ambiguity_payload's text, and read_ambiguity_payload is the reader for that text.
struct PendingAmbiguity {
  int64_t id = 0;
  int64_t import_id = 0;
  std::string raw_row_json;
  std::string ambiguity_type;
  // In the database these are stored with snake_case keys by candidates_to_json, while the page
  // gets camelCase keys from write_value.
  std::vector<MatchCandidate> candidate_patients;
  std::string detail_message;
  std::string status;
};

// Readers of command arguments. Object keys are visited in ascending byte order.
Result<std::vector<ParsedRow>> read_parsed_rows(const json::Value& v);
Result<ParsedRow> read_parsed_row(const json::Value& v);
Result<FileMeta> read_file_meta(const json::Value& v);
Result<AmbiguityResolution> read_ambiguity_resolution(const json::Value& v);

// Reader of the stored payload text: keys in text order, duplicates refused, every
// message ending with " at line L column C".
Result<AmbiguityPayload> read_ambiguity_payload(std::string_view text);

// Writers.
std::string write_ambiguity_payload(const AmbiguityPayload& p);
// Produces text for a message or log, not JSON, and nothing reads it back.
std::string resolution_text(const AmbiguityResolution& r);

// Each overload writes one JSON object with camelCase keys.
void write_value(json::Writer& w, const ParsedRow& v);
void write_value(json::Writer& w, const FileMeta& v);
void write_value(json::Writer& w, const ImportResult& v);
void write_value(json::Writer& w, const UndoResult& v);
void write_value(json::Writer& w, const ImportHistoryEntry& v);
void write_value(json::Writer& w, const MatchCandidate& v);
void write_value(json::Writer& w, const PendingAmbiguity& v);

}  // namespace praxalo
