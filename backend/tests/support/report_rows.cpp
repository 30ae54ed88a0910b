/*
 * Builds the JSON objects an import command receives from the ReportRow and ReportFile structs:
 * parsed_row and file_meta make one row and one file description, and import_args pairs a rows
 * array with a meta object.
 */
#include "support/report_rows.h"

namespace praxalo::testing {

json::Value parsed_row(const ReportRow& row) {
  // The page's field names differ from the struct's: patient becomes patientRaw and trt becomes
  // trtNumber; ordonnanceOwner is always null.
  return json::Value{{"date", row.date},         {"patientRaw", row.patient},    {"trtNumber", row.trt},
                     {"cotation", row.cotation}, {"invoiceNumber", row.invoice}, {"honoraires", row.honoraires},
                     {"retro", row.retro},       {"ordonnanceOwner", nullptr}};
}

json::Value file_meta(const ReportFile& file) {
  // An empty hash is derived from the name, so a file named "a.pdf" gets "hash-a.pdf" and two
  // files with different names never share a hash.
  return json::Value{{"fileName", file.name},         {"fileHash", file.hash.empty() ? "hash-" + file.name : file.hash},
                     {"reportVariant", file.variant}, {"practitioner", file.practitioner},
                     {"dateRangeStart", file.start},  {"dateRangeEnd", file.end}};
}

json::Value import_args(const json::Value& rows, const json::Value& meta) {
  return json::Value{{"rows", rows}, {"meta", meta}};
}

}  // namespace praxalo::testing
