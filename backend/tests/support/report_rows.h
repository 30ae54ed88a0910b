// What the page sends for an import: the rows read from a report (ParsedRow) and the
// description of its file (FileMeta), with the values most tests do not care about.
#pragma once

#include <string>

#include "json/values.h"

namespace praxalo::testing {

// One row of a report. In the order of the fields, so that a brace list gives
// them in turn: {date, patient, cotation, invoice, honoraires, retro, trt}.
struct ReportRow {
  std::string date;
  std::string patient;
  std::string cotation = "AMK 8";
  json::Value invoice = nullptr;  // the invoice number's text, or null
  std::string honoraires = "16.13";
  std::string retro = "3.23";
  std::string trt = "001";
};

// A report's file, in the same way: {name, variant, practitioner, start, end, hash}.
struct ReportFile {
  std::string name;
  std::string variant = "effectuees";
  json::Value practitioner = "Mme Kiné";
  json::Value start = "2024-01-01";  // the date range; null for none
  json::Value end = "2024-01-31";
  std::string hash;  // "hash-" + name when empty
};

// The ParsedRow object (no prescription owner).
json::Value parsed_row(const ReportRow& row);
// The FileMeta object.
json::Value file_meta(const ReportFile& file);
// The arguments of import_pdf_report.
json::Value import_args(const json::Value& rows, const json::Value& meta);

}  // namespace praxalo::testing
