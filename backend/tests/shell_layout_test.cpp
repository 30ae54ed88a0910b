// The real program under Xvfb, its window resized and used with the mouse as a user
// would: from 700 px up every control of a table can be reached inside its card and
// the stat row keeps one line with a tenth year's figures; labels and categories keep
// one line at 1280 px; the wheel over an open overlay moves nothing behind it; and the
// expense form's date field shows what was typed and nothing else. A probe script
// added to the page (tests/e2e/layout-probe.js) reports what it reads after each F9.
#include <gtest/gtest.h>

#include <set>

#include "support/desktop_session.h"
#include "support/probe_program.h"
#include "support/report_rows.h"
#include "support/window_shots.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using namespace praxalo::testing;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

// A loaded machine can take minutes for what takes seconds otherwise.
constexpr auto kSlow = 180s;

void xdotool(const std::string& what) { run_capture("DISPLAY=" + Display::name + " xdotool " + what); }

json import_of(const std::string& file, const json& rows) {
  return {{"cmd", "import_pdf_report"},
          {"args", import_args(rows, file_meta({file, "effectuees", nullptr, nullptr, nullptr, ""}))}};
}

json session(const std::string& date, const std::string& patient, const std::string& honoraires = "17.20") {
  return parsed_row({date, patient, "AMK 8", nullptr, honoraires, "3.44"});
}

// A tenth year's figures, as tests/e2e/wide-figures.js makes them: 1,050 patients of
// random letters (none near another), six unbilled sessions each in 2023, 123456,78 €
// in all; and fourteen expenses of the profile, each category several times.
std::vector<json> wide_figures() {
  uint32_t s = 20261217;
  auto word = [&](int n) {
    std::string w;
    for (int i = 0; i < n; ++i) {
      s = s * 1664525u + 1013904223u;
      w += static_cast<char>('A' + static_cast<int>(s / 4294967296.0 * 26));
    }
    return w;
  };
  std::vector<std::string> names;
  std::set<std::string> seen;
  while (names.size() < 1050) {
    std::string surname = word(9), initial = word(1), rest = word(6);
    for (auto& c : rest) c = static_cast<char>(c - 'A' + 'a');
    std::string name = surname + " " + initial + rest;
    if (seen.insert(name).second) names.push_back(name);
  }
  json rows = json::array();
  for (size_t p = 0; p < names.size(); ++p)
    for (int k = 0; k < 6; ++k) {
      char date[16];
      std::snprintf(date, sizeof date, "2023-%02d-%02d", static_cast<int>(1 + p % 12), 1 + k);
      rows.push_back(session(date, names[p], "19.59"));
    }
  rows.back()["honoraires"] = "59.37";
  std::vector<json> out{import_of("dixieme-annee.pdf", rows)};
  const char* labels[] = {"Loyer / cabinet", "Blouses",          "Plein gasoil", "Abonnement",
                          "Divers frais",    "Table de massage", "Péage",        "Logiciel de facturation",
                          "Ménage",          "Électricité",      "Ultrasons",    "Stationnement",
                          "Mise à jour",     "Assurance"};
  const char* categories[] = {"loyer", "materiel", "essence", "logiciel", "autre"};
  for (int i = 0; i < 14; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-03-%02d", 1 + i);
    out.push_back({{"cmd", "add_expense"},
                   {"args",
                    {{"ownerName", "Florence"},
                     {"label", labels[i]},
                     {"amountCents", i == 0 ? 2340000 : 8500 + i * 101},
                     {"isFixed", i % 2 == 0},
                     {"incurredOn", date},
                     {"category", categories[i % 5]},
                     {"recurrence", i % 3 == 0 ? json("mensuelle") : json(nullptr)}}}});
  }
  return out;
}

// The probe page in the real shell, on the data laid out, with the test's own system
// handler; the window 1280 × 800 as it opens.
struct LayoutRun : ProbeProgram {
  int reports = 0;

  explicit LayoutRun(const std::vector<json>& data = {}) : ProbeProgram(LAYOUT_PROBE_BIN, HEADLESS_BIN, data, kSlow) {}

  // What the probe reads now; null when F9 did not reach the page.
  json look() {
    xdotool("key F9");
    auto r = probe.report("layout" + std::to_string(++reports), 60s);
    if (!r) {
      --reports;
      return nullptr;
    }
    return *r;
  }
  // Looks again until `done` holds, or the deadline has passed; gives the last look.
  json look_until(const std::function<bool(const json&)>& done, std::chrono::seconds timeout = kSlow) {
    json r = look();
    for (auto until = std::chrono::steady_clock::now() + timeout;
         !(r.is_object() && done(r)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      r = look();
    }
    return r;
  }
  // The main screen of a new profile, once its dashboard shows `patients` rows.
  json enter(int patients) {
    xdotool("key F8");
    json r = look_until([&](const json& l) { return l["main"] == true && l["rows"]["dashboard"] == patients; });
    // The window draws the main screen a while after the page has laid it out, and
    // until then it hands the pointer's events to the login screen: the sidebar's
    // white shows at its left edge once it has.
    drawn([](const std::string& shot) {
      return any_pixel(shot, json::array({20, 300, 1, 1}), 0, [](int r, int g, int b) { return r + g + b == 765; });
    });
    return r;
  }
  // Shots until `ready` holds of one, or the deadline has passed; gives the last one.
  std::string drawn(const std::function<bool(const std::string&)>& ready, const std::string& name = "last.png") {
    std::string path;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      path = shot(name);
      if (ready(path)) break;
      std::this_thread::sleep_for(200ms);
    }
    return path;
  }
  json resize(int width) {
    xdotool("windowsize --sync " + window->id + " " + std::to_string(width) + " 800");
    json r = look_until([&](const json& l) { return l["width"] == width; });
    // The window draws the new width a while after the page has laid it out.
    std::this_thread::sleep_for(1500ms);
    return r;
  }
  // Opens a tab by its link in the sidebar, once the window shows it.
  json open_tab(const char* link, const char* table) {
    json r = look();
    for (int i = 0; i < 3; ++i) {
      click(r["boxes"][link]);
      r = look_until([&](const json& l) { return l["tables"][table].is_object(); }, 20s);
      if (r["tables"][table].is_object()) break;
    }
    std::this_thread::sleep_for(1500ms);
    return r;
  }
  void click(const json& box) {
    xdotool("mousemove --window " + window->id + " " + std::to_string(box[0].get<int>() + box[2].get<int>() / 2) + " " +
            std::to_string(box[1].get<int>() + box[3].get<int>() / 2) + " click 1");
  }
  // Notches of the wheel (down, or up with a negative count) with the pointer at x, y.
  void wheel(int x, int y, int notches) {
    // The pointer comes to rest first: WebKitGTK scrolls what lies under the last
    // position it was told of.
    xdotool("mousemove --window " + window->id + " " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(300ms);
    xdotool("mousemove --window " + window->id + " " + std::to_string(x + 1) + " " + std::to_string(y));
    std::this_thread::sleep_for(300ms);
    xdotool("click --repeat " + std::to_string(std::abs(notches)) + " --delay 60 " + (notches > 0 ? "5" : "4"));
    // WebKitGTK scrolls smoothly: the page has come to rest well within this.
    std::this_thread::sleep_for(1500ms);
  }
  // A shot of the window, kept beside the test for a look; gives its path.
  std::string shot(const std::string& name) { return shot_in(LAYOUT_SHOTS, name); }
};

}  // namespace

// A tenth year's figures at 900, 800 and 700 px: the stat row keeps one line with
// every figure whole in its card, and every header and control of the dashboard's
// table and of the expense table lies inside its card once brought into view, with
// no sideways scroll of the page, and no category breaks beside its buttons; at
// 1280 px the expense table fits its card, and none of its categories or labels
// breaks.
TEST(ShellLayout, FromSevenHundredPixelsUpEveryTableControlIsReachedInsideItsCard) {
  LayoutRun run(wide_figures());
  ASSERT_TRUE(run.window) << run.errors();
  json r = run.enter(1050);
  ASSERT_EQ(r["rows"]["dashboard"], 1050) << r.dump();
  r = run.look_until([](const json& l) { return l["statRow"]["figures"][2] == "123456,78 €"; });
  ASSERT_EQ(r["statRow"]["figures"], json({"1050", "1050", "123456,78 €"}));
  for (int width : {900, 800, 700}) {
    SCOPED_TRACE(std::to_string(width) + " px");
    r = run.resize(width);
    ASSERT_EQ(r["width"], width);
    std::string shot = run.shot("dashboard-" + std::to_string(width) + ".png");
    EXPECT_EQ(r["statRow"]["problems"], json::array()) << "see " << shot;
    EXPECT_EQ(r["tables"]["dashboard"]["problems"], json::array()) << "see " << shot;
    EXPECT_FALSE(r["page"]["sideways"].get<bool>()) << "the page scrolls sideways; see " << shot;
  }

  run.resize(1280);
  r = run.open_tab("navExport", "expenses");
  ASSERT_EQ(r["rows"]["expenses"], 28);
  ASSERT_TRUE(r["tables"]["expenses"].is_object()) << "the expense table is not shown";
  std::string shot = run.shot("expenses-1280.png");
  EXPECT_EQ(r["broken"]["categories"], json::array()) << "see " << shot;
  EXPECT_EQ(r["broken"]["expenseLabels"], json::array()) << "see " << shot;
  EXPECT_EQ(r["tables"]["expenses"]["problems"], json::array()) << "see " << shot;
  EXPECT_FALSE(r["tables"]["expenses"]["sideways"].get<bool>()) << "the expense table scrolls sideways; see " << shot;
  for (int width : {900, 800, 700}) {
    SCOPED_TRACE(std::to_string(width) + " px");
    r = run.resize(width);
    shot = run.shot("expenses-" + std::to_string(width) + ".png");
    EXPECT_EQ(r["tables"]["expenses"]["problems"], json::array()) << "see " << shot;
    EXPECT_EQ(r["broken"]["categories"], json::array()) << "see " << shot;
    EXPECT_FALSE(r["page"]["sideways"].get<bool>()) << "the page scrolls sideways; see " << shot;
  }
  EXPECT_EQ(run.app->terminate(), 0);
}

// The expense form's date field in WebKitGTK: empty, it shows nothing, left or
// focused (WebKit would write today's date in grey in it); a part of a date typed
// and the field left, what was typed still shows, after the page has been drawn
// anew too (a tab switch and back).
TEST(ShellLayout, TheDateFieldShowsWhatWasTypedAndNothingElse) {
  LayoutRun run;
  ASSERT_TRUE(run.window) << run.errors();
  run.enter(0);
  json r = run.open_tab("navExport", "expenses");
  ASSERT_TRUE(r["boxes"]["date"].is_array()) << r.dump();
  // The field's text, its calendar button aside (the right end of the field).
  json text = r["boxes"]["date"];
  text[2] = text[2].get<int>() - 40;
  const json label = r["boxes"]["label"], amount = r["boxes"]["amount"];
  const auto placeholder = [&](const std::string& shot) { return ink_rows(shot, label).first >= 0; };
  std::string shot = run.drawn(placeholder, "date-empty.png");
  EXPECT_EQ(ink_rows(shot, text).first, -1) << "the empty date field shows a date; see " << shot;

  // Focused from the amount field by Tab (a click opens the calendar, which takes the keys).
  run.click(amount);
  xdotool("key Tab");
  r = run.look_until([](const json& l) { return l["date"]["focused"] == true; }, 20s);
  ASSERT_TRUE(r["date"]["focused"].get<bool>()) << r.dump();
  // The field's focus border, in the page's primary colour, tells that the window has drawn it.
  const auto focused = [&](const std::string& s) {
    return any_pixel(s, json::array({text[0], text[1], 1, text[3]}), 1,
                     [](int r, int g, int b) { return r < 60 && g > 100 && g < 145 && b > 225; });
  };
  shot = run.drawn(focused, "date-focused.png");
  EXPECT_EQ(ink_rows(shot, text).first, -1) << "the focused empty date field shows a date; see " << shot;

  // Two digits into its first part, then the label field clicked, and the tab drawn anew.
  xdotool("type --delay 80 26");
  r = run.look_until([](const json& l) { return l["date"]["badInput"] == true; }, 20s);
  ASSERT_TRUE(r["date"]["badInput"].get<bool>()) << "the digits typed did not reach the field: " << r.dump();
  run.click(label);
  r = run.look_until([](const json& l) { return l["date"]["focused"] == false; });
  ASSERT_EQ(r["date"]["value"], "") << r.dump();
  run.open_tab("navAudit", "dashboard");
  run.open_tab("navExport", "expenses");
  shot = run.drawn(placeholder, "date-partial.png");
  EXPECT_GE(ink_rows(shot, text).first, 0) << "what was typed vanished once the field was left; see " << shot;
  EXPECT_EQ(run.app->terminate(), 0);
}

namespace {

// Patients enough for the dashboard to scroll, "DUPONT Jean" first with five
// unbilled sessions; with `held`, as many sessions held back under "DUPONTT Jean".
std::vector<json> dashboard_with(int held) {
  json known = json::array();
  for (int k = 0; k < 5; ++k) known.push_back(session("2023-01-0" + std::to_string(k + 1), "DUPONT Jean", "90.00"));
  const char* others[] = {"MARTIN Léa",       "BERNARD Hugo",  "PETIT Emma",       "ROBERT Louis",  "RICHARD Chloé",
                          "DURAND Jules",     "LEROY Inès",    "MOREAU Noah",      "SIMON Manon",   "LAURENT Arthur",
                          "LEFEBVRE Camille", "MICHEL Lucas",  "GARCIA Sarah",     "DAVID Gabriel", "BERTRAND Zoé",
                          "ROUX Adam",        "VINCENT Lina",  "FOURNIER Raphaël", "MOREL Jade",    "GIRARD Nathan",
                          "ANDRE Alice",      "MERCIER Ethan", "BLANC Rose",       "GUERIN Tom",    "BOYER Anna",
                          "GARNIER Théo"};
  for (const char* name : others) known.push_back(session("2023-02-01", name));
  std::vector<json> out{import_of("connus.pdf", known)};
  if (held > 0) {
    json close = json::array();
    for (int i = 0; i < held; ++i) close.push_back(session("2023-03-" + std::to_string(10 + i), "DUPONTT Jean"));
    out.push_back(import_of("proches.pdf", close));
  }
  return out;
}

// Whether the shot shows an overlay: the top of the content area, near white
// without one, is grey.
bool backdrop(const std::string& shot) {
  return any_pixel(shot, json::array({700, 8, 1, 1}), 0, [](int r, int, int) { return r < 200; });
}

// A point of the backdrop right of the box, over the page's scrolling content.
int backdrop_x(const json& box) { return (box[0].get<int>() + box[2].get<int>() + 1280) / 2; }

}  // namespace

// The review held open by twelve rows: the wheel over its backdrop moves nothing;
// over its box the box scrolls, and the page behind stays where it was, past the
// box's end too.
TEST(ShellLayout, TheWheelOverTheReviewScrollsOnlyItsBox) {
  LayoutRun run(dashboard_with(12));
  ASSERT_TRUE(run.window) << run.errors();
  json r = run.enter(27);
  r = run.look_until([](const json& l) { return l["rows"]["review"] == 12; });
  ASSERT_EQ(r["overlay"]["id"], "ambiguity-modal-overlay") << r.dump();
  run.drawn(backdrop);
  ASSERT_TRUE(r["overlay"]["scrolls"].get<bool>()) << "the review's box has nothing to scroll: " << r.dump();
  ASSERT_EQ(r["page"]["top"], 0);
  const json box = r["overlay"]["box"];
  run.wheel(backdrop_x(box), 400, 5);
  r = run.look();
  EXPECT_EQ(r["page"]["top"], 0) << "the wheel over the backdrop scrolled the dashboard";
  EXPECT_EQ(r["overlay"]["top"], 0);

  run.wheel(box[0].get<int>() + box[2].get<int>() / 2, box[1].get<int>() + box[3].get<int>() / 2, 3);
  r = run.look();
  EXPECT_GT(r["overlay"]["top"].get<int>(), 0) << "the wheel over the review's box did not scroll it";
  EXPECT_EQ(r["page"]["top"], 0) << "the wheel over the review's box scrolled the dashboard";
  run.wheel(box[0].get<int>() + box[2].get<int>() / 2, box[1].get<int>() + box[3].get<int>() / 2, 40);
  r = run.look();
  EXPECT_EQ(r["page"]["top"], 0) << "the wheel past the end of the review's box scrolled the dashboard";
  EXPECT_EQ(run.app->terminate(), 0);
}

// The patient card of five sessions, which has nothing to scroll: the wheel over its
// box and over its backdrop moves nothing, and the dashboard is where it was once
// the card closes.
TEST(ShellLayout, TheWheelOverThePatientCardMovesNothing) {
  LayoutRun run(dashboard_with(0));
  ASSERT_TRUE(run.window) << run.errors();
  json r = run.enter(27);
  ASSERT_EQ(r["rows"]["dashboard"], 27) << r.dump();
  // The dashboard scrolled down to its table, whose first row is DUPONT Jean's.
  run.wheel(700, 400, 5);
  r = run.look();
  ASSERT_GT(r["page"]["top"].get<int>(), 0) << "the dashboard did not scroll";
  ASSERT_LT(r["boxes"]["patient"][1].get<int>(), 760) << r["boxes"].dump();
  run.click(r["boxes"]["patient"]);
  r = run.look_until([](const json& l) { return l["overlay"].is_object(); });
  ASSERT_EQ(r["overlay"]["id"], "patient-detail-overlay") << r.dump();
  run.drawn(backdrop);
  ASSERT_FALSE(r["overlay"]["scrolls"].get<bool>()) << r.dump();
  const int top = r["page"]["top"].get<int>();
  const json box = r["overlay"]["box"];
  run.wheel(box[0].get<int>() + box[2].get<int>() / 2, box[1].get<int>() + box[3].get<int>() / 2, 5);
  r = run.look();
  EXPECT_EQ(r["page"]["top"], top) << "the wheel over the card's box scrolled the dashboard";
  run.wheel(backdrop_x(box), 400, 5);
  r = run.look();
  EXPECT_EQ(r["page"]["top"], top) << "the wheel over the card's backdrop scrolled the dashboard";
  xdotool("key Escape");
  r = run.look_until([](const json& l) { return l["overlay"].is_null(); });
  EXPECT_EQ(r["page"]["top"], top) << "the dashboard is elsewhere after the card closed";
  EXPECT_EQ(run.app->terminate(), 0);
}
