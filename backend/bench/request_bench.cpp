// The request reader's cost against the size of the request. The page sends a
// statement's import as one message: {"cmd":"import_pdf_report","args":{"rows":[...],
// "meta":{...}}}; the reader keeps its nesting limit and must cost no more than a plain
// parse of the same text. A request of many empty objects shows how the cost grows:
// four times the objects must cost about four times the time. The goals are checked
// at the end of the run, from that run's figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "goals.h"
#include "json/values.h"
#include "json/writer.h"

namespace praxalo::json {
namespace {

const char* const kNames[] = {"DUPONT Jean",   "MARTIN Léa",     "PETIT Luc",     "BERNARD Chloé",
                              "DURAND Élodie", "MOREAU Noël",    "LAURENT Zoé",   "GARCIA Inès",
                              "FOURNIER Hugo", "GIRARD Camille", "BONNET Arthur", "ROUSSEAU Manon"};
const char* const kCotations[] = {"AMK 8", "AMK 7", "AMC 9", "AMK 8 + IFD", "AMS 9,5"};

// A statement of `rows` sessions as the page sends it: every key of a row, a third of
// the rows not yet invoiced, the prescription owner on half of them.
std::string statement_request(int rows) {
  Writer w;
  w.begin_object().field("cmd", "import_pdf_report").key("args").begin_object().key("rows").begin_array();
  for (int i = 0; i < rows; ++i) {
    char date[16], trt[8], invoice[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
    std::snprintf(trt, sizeof trt, "%03d", 1 + i % 40);
    std::snprintf(invoice, sizeof invoice, "F%06d", i);
    w.begin_object()
        .field("date", date)
        .field("patientRaw", std::string(kNames[i % 12]) + " " + std::to_string(i % 997));
    w.field("trtNumber", trt).field("cotation", kCotations[i % 5]).key("invoiceNumber");
    if (i % 3 == 0)
      w.null();
    else
      w.value(invoice);
    w.field("honoraires", "17.20").field("retro", "12.04").key("ordonnanceOwner");
    if (i % 2 == 0)
      w.value("Dr Martin");
    else
      w.null();
    w.end_object();
  }
  w.end_array().key("meta").begin_object().field("fileName", "releve-2024.pdf").field("fileHash", std::string(64, 'c'));
  w.field("reportVariant", "effectuees").field("practitioner", "Dr Kiné").field("dateRangeStart", "2024-01-01");
  w.field("dateRangeEnd", "2024-12-31").end_object().end_object().end_object();
  return w.take();
}

// A request whose arguments are `n` empty objects.
std::string empty_objects_request(int n) {
  std::string text = R"({"cmd":"get_billing_progress","args":[)";
  for (int i = 0; i < n; ++i) text += i ? ",{}" : "{}";
  return text + "]}";
}

void read_request(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = parse_request_json(text);
    if (!v) throw std::runtime_error(v.error());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void plain_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void register_all() {
  static const std::string rows_10k = statement_request(10'000), rows_120k = statement_request(120'000);
  static const std::string empty_20k = empty_objects_request(20'000), empty_80k = empty_objects_request(80'000);
  auto add = [](const char* name, void (*fn)(benchmark::State&, const std::string&), const std::string& text) {
    benchmark::RegisterBenchmark(name, fn, text)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(5);
  };
  add("BM_RequestOf10000Rows", read_request, rows_10k);
  add("BM_RequestOf120000Rows", read_request, rows_120k);
  add("BM_PlainParseOf120000Rows", plain_parse, rows_120k);
  add("BM_RequestOf20000EmptyObjects", read_request, empty_20k);
  add("BM_RequestOf80000EmptyObjects", read_request, empty_80k);
}

}  // namespace
}  // namespace praxalo::json

int main(int argc, char** argv) {
  using praxalo::bench::goal;
  if (!praxalo::bench::initialize(argc, argv)) return 1;
  praxalo::json::register_all();
  praxalo::bench::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.seconds;
  bool met = true;
  if (t.count("BM_RequestOf120000Rows") && t.count("BM_PlainParseOf120000Rows"))
    met &= goal("120,000-row request / plain parse of the same text",
                t["BM_RequestOf120000Rows"] / t["BM_PlainParseOf120000Rows"], 1.3, "x");
  if (t.count("BM_RequestOf80000EmptyObjects") && t.count("BM_RequestOf20000EmptyObjects"))
    met &= goal("80,000 empty objects / 20,000 empty objects",
                t["BM_RequestOf80000EmptyObjects"] / t["BM_RequestOf20000EmptyObjects"], 5.0, "x");
  benchmark::Shutdown();
  return met ? 0 : 1;
}
