// Result records of the billing, patient and expense commands, with their writers.
// Keys are written in field order, every key every time, absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace praxalo {

// Defaults to 100.0, so a record left at its defaults, with no actes, reads as fully billed.
struct BillingProgress {
  int64_t total_actes = 0;
  int64_t billed_actes = 0;
  int64_t unbilled_actes = 0;
  double percent_billed = 100.0;
};

struct ProblematicPatient {
  int64_t patient_id = 0;
  std::string canonical_name;
  int64_t unbilled_count = 0;
  // Sum of the unbilled actes' honoraires, in cents.
  int64_t unbilled_amount_cents = 0;
  // Absent when no unbilled acte has a date to read.
  std::optional<std::string> oldest_unbilled_date;
  std::optional<std::string> most_recent_acte_date;
  bool is_dormant = false;
  std::string priority;
  std::optional<std::string> email;
  std::optional<std::string> phone;
};

struct PatientSearchResult {
  int64_t patient_id = 0;
  std::string canonical_name;
  int64_t unbilled_count = 0;
  std::optional<std::string> most_recent_acte_date;
};

// One acte; it counts as unbilled while invoice_number is absent, as the dashboard queries test
// it.
struct ActeRecord {
  int64_t id = 0;
  std::string acte_date;
  std::string cotation;
  std::optional<std::string> invoice_number;
  // Both amounts are in integer cents. compute_ca sums retro_cents, not honoraires_cents, as
  // revenue.
  int64_t honoraires_cents = 0;
  int64_t retro_cents = 0;
};

struct PatientHistory {
  int64_t patient_id = 0;
  std::string canonical_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::vector<ActeRecord> actes;
};

struct RevenueSummary {
  std::string basis;
  int64_t acte_count = 0;
  int64_t revenue_cents = 0;
  int64_t fixed_charges_cents = 0;
  int64_t variable_charges_cents = 0;
  // compute_ca sets this to revenue minus variable charges minus fixed charges, and it may be
  // negative.
  int64_t net_cents = 0;
};

struct Expense {
  int64_t id = 0;
  std::string owner_name;
  std::string label;
  int64_t amount_cents = 0;
  bool is_fixed = false;
  std::string incurred_on;
  std::string category;
  // Only the exact word "mensuelle" makes compute_ca count the amount once per month; any other
  // value counts it once.
  std::optional<std::string> recurrence;
  std::optional<std::string> attachment_path;
};

void write_value(json::Writer& w, const BillingProgress& v);
void write_value(json::Writer& w, const ProblematicPatient& v);
void write_value(json::Writer& w, const PatientSearchResult& v);
void write_value(json::Writer& w, const ActeRecord& v);
void write_value(json::Writer& w, const PatientHistory& v);
void write_value(json::Writer& w, const RevenueSummary& v);
void write_value(json::Writer& w, const Expense& v);

}  // namespace praxalo
