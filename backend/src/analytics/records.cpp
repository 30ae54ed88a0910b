// JSON writers of the billing, patient and expense records.
#include "analytics/records.h"

namespace praxalo {

// Each writer emits one JSON object whose keys are the camelCase forms of the record's members.
void write_value(json::Writer& w, const BillingProgress& v) {
  w.begin_object();
  w.field("totalActes", v.total_actes);
  w.field("billedActes", v.billed_actes);
  // Written as stored: get_billing_progress already derived it as total minus billed.
  w.field("unbilledActes", v.unbilled_actes);
  // A double, for example 33.33333333333333 for one billed acte of three, and 100 when there are
  // no actes.
  w.field("percentBilled", v.percent_billed);
  w.end_object();
}

void write_value(json::Writer& w, const ProblematicPatient& v) {
  w.begin_object();
  w.field("patientId", v.patient_id);
  w.field("canonicalName", v.canonical_name);
  w.field("unbilledCount", v.unbilled_count);
  w.field("unbilledAmountCents", v.unbilled_amount_cents);
  // Both dates go out as the stored text, not re-parsed.
  w.field("oldestUnbilledDate", v.oldest_unbilled_date);
  w.field("mostRecentActeDate", v.most_recent_acte_date);
  w.field("isDormant", v.is_dormant);
  // One of "prioritaire", "dormant" or "intermediaire", as chosen in get_problematic_patients.
  w.field("priority", v.priority);
  w.field("email", v.email);
  w.field("phone", v.phone);
  w.end_object();
}

void write_value(json::Writer& w, const PatientSearchResult& v) {
  w.begin_object();
  w.field("patientId", v.patient_id);
  w.field("canonicalName", v.canonical_name);
  w.field("unbilledCount", v.unbilled_count);
  w.field("mostRecentActeDate", v.most_recent_acte_date);
  w.end_object();
}

void write_value(json::Writer& w, const ActeRecord& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("acteDate", v.acte_date);
  w.field("cotation", v.cotation);
  // Read from a column that is NULL for unbilled actes, so those carry no invoice number.
  w.field("invoiceNumber", v.invoice_number);
  w.field("honorairesCents", v.honoraires_cents);
  w.field("retroCents", v.retro_cents);
  w.end_object();
}

void write_value(json::Writer& w, const PatientHistory& v) {
  w.begin_object();
  w.field("patientId", v.patient_id);
  w.field("canonicalName", v.canonical_name);
  w.field("email", v.email);
  w.field("phone", v.phone);
  // The key goes out alone because its value, the acte list, is written by a separate write_value
  // call.
  w.key("actes");
  write_value(w, v.actes);
  w.end_object();
}

void write_value(json::Writer& w, const RevenueSummary& v) {
  w.begin_object();
  w.field("basis", v.basis);
  w.field("acteCount", v.acte_count);
  w.field("revenueCents", v.revenue_cents);
  w.field("fixedChargesCents", v.fixed_charges_cents);
  w.field("variableChargesCents", v.variable_charges_cents);
  // Taken from the record as computed, not recomputed here from revenue and charges.
  w.field("netCents", v.net_cents);
  w.end_object();
}

void write_value(json::Writer& w, const Expense& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("ownerName", v.owner_name);
  w.field("label", v.label);
  w.field("amountCents", v.amount_cents);
  // A boolean, already converted from the stored integer by list_expenses.
  w.field("isFixed", v.is_fixed);
  w.field("incurredOn", v.incurred_on);
  w.field("category", v.category);
  w.field("recurrence", v.recurrence);
  // The stored receipt path, absent when none has been set.
  w.field("attachmentPath", v.attachment_path);
  w.end_object();
}

}  // namespace praxalo
