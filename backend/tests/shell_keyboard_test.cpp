// The real program under Xvfb, used from the keyboard as a user would: on every screen
// and in every overlay the focus starts on a control the user can see, Tab and
// Shift+Tab go through the same visible stops, and the keyboard never leaves the page;
// and what WebKitGTK draws of the amounts, the review badge and the expense form's date.
// A probe script added to the page reports the focused element after each Tab and F9.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/desktop_session.h"
#include "support/headless_process.h"
#include "support/probe_program.h"
#include "support/report_rows.h"
#include "support/temp_dir.h"
#include "support/window_shots.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using namespace praxalo::testing;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

// A loaded machine can take minutes for what takes seconds otherwise.
constexpr auto kSlow = 180s;
// A key whose report has not come within this time never reached the page.
constexpr auto kReport = 60s;

void xdotool(const std::string& what) { run_capture("DISPLAY=" + Display::name + " xdotool " + what); }

// A report of one session a day for `days` days; the first `billed` of them carry
// invoice numbers from 410001 on.
json report_import(const std::string& file, char hash_digit, const std::string& patient, int first_day, int days,
                   int billed = 0) {
  json rows = json::array();
  for (int i = 0; i < days; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2020 + (first_day + i) / 336, 1 + (first_day + i) / 28 % 12,
                  1 + (first_day + i) % 28);
    rows.push_back(parsed_row(
        {date, patient, "AMK 8", i < billed ? json(std::to_string(410001 + i)) : json(nullptr), "17.20", "3.44"}));
  }
  return {{"cmd", "import_pdf_report"},
          {"args",
           import_args(rows, file_meta({file, "effectuees", nullptr, nullptr, nullptr, std::string(64, hash_digit)}))}};
}

// What the probe saw after one key: the focused element ("TAG:id or text", or
// "body"), whether the user can see it focused, and the page's boxes on F9.
struct Focus {
  bool reached = false;  // the key reached the page
  std::string what;
  bool shown = false;
  json boxes;
  std::string badge;
  std::string net;
  json report;  // the whole report
  friend void PrintTo(const Focus& f, std::ostream* os) {
    *os << (f.reached ? f.what + (f.shown ? " (shown)" : " (not shown)") : "the key did not reach the page");
  }
};

std::string str(const Focus& f) { return ::testing::PrintToString(f); }

// The probe page in the real shell, with the test's own system handler.
struct KeyboardRun : ProbeProgram {
  int reports = 0;

  explicit KeyboardRun(const std::vector<json>& data = {})
      : ProbeProgram(KEYBOARD_PROBE_BIN, HEADLESS_BIN, data, kSlow) {}

  // Presses a key that the probe reports on (Tab, shift+Tab, F9).
  Focus press(const std::string& key) {
    xdotool("key " + key);
    const int n = ++reports;
    Focus f;
    auto r = probe.report("focus" + std::to_string(n), kReport);
    if (!r) {
      --reports;  // the page counted nothing
      return f;
    }
    f.reached = true;
    f.what = (*r)["what"];
    f.shown = (*r)["shown"];
    if (r->contains("boxes")) f.boxes = (*r)["boxes"];
    if (r->contains("badge")) f.badge = (*r)["badge"];
    if (r->contains("net")) f.net = (*r)["net"];
    f.report = *r;
    return f;
  }
  Focus where() { return press("F9"); }
  // Asks again until the focus is on `what` (the page may move it once a command
  // has answered), or the deadline has passed; gives the last answer.
  Focus wait_for(const std::string& what, std::chrono::seconds timeout = kSlow) {
    Focus f = where();
    for (auto until = std::chrono::steady_clock::now() + timeout;
         f.what != what && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      f = where();
    }
    return f;
  }
  // A mouse click at the middle of a box reported by the probe.
  void click(const json& box) {
    xdotool("mousemove --window " + window->id + " " + std::to_string(box[0].get<int>() + box[2].get<int>() / 2) + " " +
            std::to_string(box[1].get<int>() + box[3].get<int>() / 2) + " click 1");
  }
  // A shot of the window, kept beside the test for a look; gives its path.
  std::string shot(const std::string& name) { return shot_in(KEYBOARD_SHOTS, name); }
};

// From the focus on `stops[0]`, `key` goes through every stop and back to the first,
// each one shown: the stops reached, the first one included. A field whose parts are
// stops of their own (a date) counts once.
std::vector<std::string> go_round(KeyboardRun& run, const std::vector<std::string>& stops, const std::string& key) {
  std::vector<std::string> seen = {stops[0]};
  for (size_t i = 0; i < 3 * stops.size() && (seen.size() == 1 || seen.back() != stops[0]); ++i) {
    Focus f = run.press(key);
    if (!f.reached || !f.shown) {
      seen.push_back(str(f));
      break;
    }
    if (f.what != seen.back()) seen.push_back(f.what);
  }
  return seen;
}

// Tab goes round the stops, then Shift+Tab round the same stops the other way.
void expect_cycle(KeyboardRun& run, const std::vector<std::string>& stops) {
  std::vector<std::string> forward = stops, backward = {stops[0]};
  forward.push_back(stops[0]);
  backward.insert(backward.end(), stops.rbegin(), stops.rend());
  ASSERT_EQ(go_round(run, stops, "Tab"), forward);
  ASSERT_EQ(go_round(run, stops, "shift+Tab"), backward);
}

// The Tab stops of each screen, shared with the browser's keyboard suite.
const json& stops_table() {
  static const json table = json::parse(std::ifstream(KEYBOARD_STOPS));
  return table;
}
std::vector<std::string> stops_of(const char* screen) {
  return stops_table().at(screen).get<std::vector<std::string>>();
}

const std::vector<std::string> kLoginStops = stops_of("login");
const std::vector<std::string> kCreationStops = stops_of("creation");

void type_text(const std::string& text) { xdotool("type --delay 60 -- '" + text + "'"); }

// The creation form filled from the keyboard, from its name field, and sent.
void create_profile(KeyboardRun& run) {
  for (const char* field : {"Florence", "1234", "flo@example.fr", "0612345678"}) {
    type_text(field);
    run.press("Tab");
  }
  run.press("Tab");
  xdotool("key Return");
}

// The page's primary colour, #007aff, with room for the edges' blending.
bool primary(int r, int g, int b) { return r < 60 && g > 100 && g < 145 && b > 225; }

}  // namespace

// The login screen and its two forms: the focus starts on the first control, every
// Tab stop is shown and Shift+Tab goes back through the same ones; "+ Créer un
// nouveau profil" puts the focus in the name field, a click on "Retour" on the profile
// list, and the PIN reset's keyboard never stops on anything unseen.
TEST(ShellKeyboard, TheLoginScreenAndThePinResetKeepTheKeyboardOnVisibleControls) {
  KeyboardRun run;
  ASSERT_TRUE(run.window) << run.errors();
  Focus f = run.wait_for(kLoginStops[0]);
  ASSERT_EQ(f.what, kLoginStops[0]) << "the login screen opened with the focus on " << str(f);
  EXPECT_TRUE(f.shown) << str(f);
  expect_cycle(run, kLoginStops);

  // "+ Créer un nouveau profil" by Return: the name field.
  for (int i = 0; i < 3; ++i) run.press("Tab");
  xdotool("key Return");
  f = run.wait_for(kCreationStops[0]);
  ASSERT_EQ(f.what, kCreationStops[0]) << "after \"+ Créer un nouveau profil\" the focus is on " << str(f);
  expect_cycle(run, kCreationStops);

  // "Retour" clicked with the mouse: the profile list.
  f = run.press("shift+Tab");
  ASSERT_EQ(f.what, "BUTTON:Retour");
  f = run.where();
  run.click(f.boxes["focused"]);
  f = run.wait_for(kLoginStops[0]);
  EXPECT_EQ(f.what, kLoginStops[0]) << "after a click on \"Retour\" the focus is on " << str(f);
  f = run.press("Tab");
  EXPECT_TRUE(f.reached && f.what == kLoginStops[1] && f.shown) << str(f);

  // The PIN reset: into its name field; Shift+Tab from there reaches "Vérifier" at once.
  run.press("Tab");
  run.press("Tab");
  f = run.press("Tab");
  ASSERT_EQ(f.what, "BUTTON:PIN oublié ?");
  xdotool("key Return");
  const std::vector<std::string> reset = stops_of("pinReset");
  f = run.wait_for(reset[0]);
  ASSERT_EQ(f.what, reset[0]);
  expect_cycle(run, reset);
  // A click on "Vérifier" (no such profile: the error line shows); Shift+Tab then goes
  // to the control before it.
  f = run.press("shift+Tab");
  ASSERT_EQ(f.what, "BUTTON:forgot-pin-submit");
  run.click(run.where().boxes["focused"]);
  f = run.press("shift+Tab");
  EXPECT_TRUE(f.reached && f.what == "BUTTON:Annuler" && f.shown) << "Shift+Tab after a click on Vérifier: " << str(f);
  xdotool("key Escape");
  f = run.wait_for("BUTTON:PIN oublié ?");
  EXPECT_EQ(f.what, "BUTTON:PIN oublié ?");
  EXPECT_EQ(run.app->terminate(), 0);
}

// The main screen: after the new profile opens it the focus is on its first control;
// Tab reaches every control of the tab, the hidden file input shown by its button's
// ring, and Shift+Tab goes back through the same stops; Return on "Déconnexion" leaves
// the focus on the login screen's first control, from which Tab goes on.
TEST(ShellKeyboard, TheMainScreenAndTheLogoutKeepTheKeyboardOnVisibleControls) {
  KeyboardRun run;
  ASSERT_TRUE(run.window) << run.errors();
  ASSERT_EQ(run.wait_for(kLoginStops[0]).what, kLoginStops[0]);
  for (int i = 0; i < 3; ++i) run.press("Tab");
  xdotool("key Return");
  ASSERT_EQ(run.wait_for(kCreationStops[0]).what, kCreationStops[0]);
  create_profile(run);
  Focus f = run.wait_for("BUTTON:Priorité Facturation");
  ASSERT_EQ(f.what, "BUTTON:Priorité Facturation") << "the main screen opened with the focus on " << str(f);

  // The first tab's stops: the sidebar, then the import card and the search.
  const std::vector<std::string> stops = stops_of("main");
  expect_cycle(run, stops);
  // The other tabs, each opened by Return on its link, which keeps the focus.
  const auto tabs = stops_table().at("otherTabs").get<std::vector<std::pair<std::string, std::vector<std::string>>>>();
  for (size_t k = 0; k < tabs.size(); ++k) {
    SCOPED_TRACE(tabs[k].first);
    f = run.press("Tab");
    ASSERT_EQ(f.what, tabs[k].first);
    xdotool("key Return");
    std::vector<std::string> cycle(stops.begin() + 1 + k, stops.begin() + 7);
    cycle.insert(cycle.end(), tabs[k].second.begin(), tabs[k].second.end());
    cycle.insert(cycle.end(), stops.begin(), stops.begin() + 1 + k);
    expect_cycle(run, cycle);
  }
  for (int i = 0; i < 3; ++i) f = run.press("shift+Tab");
  ASSERT_EQ(f.what, stops[0]);
  xdotool("key Return");
  for (int i = 0; i < 6; ++i) run.press("Tab");
  run.press("Tab");
  f = run.where();
  ASSERT_EQ(f.what, "INPUT:file-seances");
  EXPECT_TRUE(f.shown) << str(f);
  // Drawn: the ring around "Choisir des fichiers", in the page's primary colour.
  bool ring = false;
  std::string shot;
  for (auto until = std::chrono::steady_clock::now() + kSlow; !ring && std::chrono::steady_clock::now() < until;) {
    shot = run.shot("file-input-focused.png");
    ring = any_pixel(shot, f.boxes["label"], 4, primary);
    if (!ring) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(ring) << "no ring around " << f.boxes["label"].dump() << "; see " << shot;

  // Return on "Déconnexion": the creation form again, its name field focused.
  for (int i = 0; i < 3; ++i) f = run.press("shift+Tab");
  ASSERT_EQ(f.what, "BUTTON:Déconnexion");
  xdotool("key Return");
  f = run.wait_for(kCreationStops[0]);
  EXPECT_EQ(f.what, kCreationStops[0]) << "after \"Déconnexion\" the focus is on " << str(f);
  EXPECT_TRUE(f.shown) << str(f);
  f = run.press("Tab");
  EXPECT_TRUE(f.reached && f.what == kCreationStops[1] && f.shown) << "Tab after \"Déconnexion\": " << str(f);
  EXPECT_EQ(run.app->terminate(), 0);
}

namespace {

// A shot of the window once it shows an overlay (it is drawn a while after the page
// has laid it out): the top of the content area, near white without one, is grey.
std::string shot_with_overlay(KeyboardRun& run, const std::string& name) {
  std::string shot;
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    shot = run.shot(name);
    if (any_pixel(shot, json::array({700, 8, 1, 1}), 0, [](int r, int, int) { return r < 200; })) break;
    std::this_thread::sleep_for(200ms);
  }
  return shot;
}

// From the login screen's profile list, by the keyboard: "+ Créer un nouveau
// profil", the new profile, and its main screen.
void open_new_profile(KeyboardRun& run) {
  Focus f = run.where();
  for (int i = 0; i < 8 && f.what != "BUTTON:+ Créer un nouveau profil"; ++i) f = run.press("Tab");
  xdotool("key Return");
  f = run.where();
  for (int i = 0; i < 8 && f.what != kCreationStops[0]; ++i) f = run.press("Tab");
  create_profile(run);
  // The keys go to the page however the focus stands: a click on the empty middle of
  // the sidebar, blank on the login screen too.
  xdotool("mousemove --window " + run.window->id + " 125 560 click 1");
}

}  // namespace

// What WebKitGTK draws: a net of -23400,00 € on one line in its card; the expense
// form's empty date field empty (WebKit would write today's date in grey in it), and
// a date typed in it written on the same level as the fields beside it.
TEST(ShellKeyboard, TheNetCardKeepsItsAmountOnOneLineAndTheDateSitsLevel) {
  KeyboardRun run(std::vector<json>{{{"cmd", "add_expense"},
                                     {"args",
                                      {{"ownerName", "Florence"},
                                       {"label", "Travaux"},
                                       {"amountCents", 2340000},
                                       {"isFixed", true},
                                       {"incurredOn", "2024-03-01"},
                                       {"category", "autre"},
                                       {"recurrence", nullptr}}}}});
  ASSERT_TRUE(run.window) << run.errors();
  run.wait_for(kLoginStops[0], 20s);
  open_new_profile(run);
  // "Export Comptable", once the main screen shows its sidebar; then its figures, once
  // the profile's revenue has been computed.
  Focus f = run.where();
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       f.boxes["nav-export"][2].get<int>() == 0 && std::chrono::steady_clock::now() < until;)
    f = run.where();
  run.click(f.boxes["nav-export"]);
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       (f.net != "-23400,00 €" || f.boxes["ca-net"][2].get<int>() == 0) && std::chrono::steady_clock::now() < until;)
    f = run.where();
  ASSERT_EQ(f.net, "-23400,00 €");
  // The window is drawn a while after the page has laid it out: shots until the
  // figures and the two placeholders show.
  std::string shot;
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    shot = run.shot("net-card.png");
    bool drawn = true;
    for (const char* id : {"ca-net", "expense-label", "expense-amount"})
      drawn = drawn && ink_rows(shot, f.boxes[id]).first >= 0;
    if (drawn) break;
    std::this_thread::sleep_for(200ms);
  }
  // The empty date field: nothing written in it, its calendar button aside (the
  // right end of the field).
  json date_text = f.boxes["expense-date"];
  date_text[2] = date_text[2].get<int>() - 40;
  EXPECT_EQ(ink_rows(shot, date_text).first, -1) << "the empty date field shows a date; see " << shot;

  // A date typed in the field, from the amount field before it, then the label field
  // clicked: the date's digits show.
  run.click(f.boxes["expense-amount"]);
  ASSERT_EQ(run.press("Tab").what, "INPUT:expense-date");
  type_text("03012024");
  // The probe answers once the page has taken every key before it.
  run.where();
  run.click(f.boxes["expense-label"]);
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    shot = run.shot("net-card-date.png");
    if (ink_rows(shot, date_text).first >= 0) break;
    std::this_thread::sleep_for(200ms);
  }
  const json& net = f.boxes["ca-net"];
  const json& revenue = f.boxes["ca-revenue"];
  EXPECT_LE(net[3].get<int>(), revenue[3].get<int>()) << "the net takes more lines than \"0,00 €\": " << net.dump()
                                                      << " against " << revenue.dump() << "; see " << shot;

  // The three fields' text: placeholders and the date's segments, centred alike.
  auto label = ink_rows(shot, f.boxes["expense-label"]);
  auto amount = ink_rows(shot, f.boxes["expense-amount"]);
  auto date = ink_rows(shot, date_text);
  ASSERT_TRUE(label.first >= 0 && amount.first >= 0 && date.first >= 0) << "no text in the fields; see " << shot;
  const double level = (label.first + label.second) / 2.0;
  EXPECT_NEAR((amount.first + amount.second) / 2.0, level, 2.0) << "see " << shot;
  EXPECT_NEAR((date.first + date.second) / 2.0, level, 2.0)
      << "the date's text spans rows " << date.first << "-" << date.second << ", the label's " << label.first << "-"
      << label.second << "; see " << shot;
  EXPECT_EQ(run.app->terminate(), 0);
}

// A four-digit count of held rows: the sidebar's badge stays inside its button, and
// "Priorité Facturation" on one line.
TEST(ShellKeyboard, AFourDigitReviewBadgeStaysInsideItsButton) {
  KeyboardRun run(std::vector<json>{report_import("connu.pdf", 'a', "DUPONT Jean", 0, 1),
                                    report_import("proches-1.pdf", 'b', "DUPONTT Jean", 0, 500),
                                    report_import("proches-2.pdf", 'c', "DUPONNT Jean", 0, 520)});
  ASSERT_TRUE(run.window) << run.errors();
  run.wait_for(kLoginStops[0], 20s);
  open_new_profile(run);
  Focus f = run.where();
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       f.badge.size() < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    f = run.where();
  }
  ASSERT_EQ(f.badge.size(), 4u) << "badge \"" << f.badge << "\"";
  // The window is drawn a while after the page has laid it out: shots until the badge
  // shows its red.
  std::string shot;
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    shot = run.shot("nav-badge.png");
    // The badge's red, darkened by the review that the held rows open.
    if (any_pixel(shot, f.boxes["badge-ambiguites"], 0,
                  [](int r, int g, int b) { return r > 90 && r > 2 * g + 40 && r > 2 * b + 40; }))
      break;
    std::this_thread::sleep_for(200ms);
  }
  const json& badge = f.boxes["badge-ambiguites"];
  const json& button = f.boxes["badge-button"];
  EXPECT_TRUE(badge[0].get<int>() >= button[0].get<int>() &&
              badge[0].get<int>() + badge[2].get<int>() <= button[0].get<int>() + button[2].get<int>() &&
              badge[1].get<int>() >= button[1].get<int>() &&
              badge[1].get<int>() + badge[3].get<int>() <= button[1].get<int>() + button[3].get<int>())
      << "badge " << badge.dump() << " and its button " << button.dump() << "; see " << shot;
  EXPECT_EQ(f.report["lines"]["nav"], 1) << "\"Priorité Facturation\" breaks beside the count; see " << shot;
  EXPECT_EQ(run.app->terminate(), 0);
}

// What WebKitGTK draws: the patient card's "Facturé (410004)" on one line with no
// sideways scroll, and "Oui, annuler cet import" on one line in its button; and the
// keyboard in both overlays, Shift+Tab included.
TEST(ShellKeyboard, TheInvoiceBadgeAndTheUndoLabelKeepToOneLineAndBothOverlaysKeepTheKeyboard) {
  KeyboardRun run(std::vector<json>{report_import("dupont.pdf", 'a', "DUPONT Jean", 0, 8, 4)});
  ASSERT_TRUE(run.window) << run.errors();
  run.wait_for(kLoginStops[0], 20s);
  open_new_profile(run);
  // The dashboard's row, below the fold: its patient link reached by Tab, opened by
  // Return.
  Focus f = run.where();
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       (!f.boxes["patient-link"].is_array() || f.boxes["patient-link"][2].get<int>() == 0) &&
       std::chrono::steady_clock::now() < until;)
    f = run.where();
  ASSERT_TRUE(f.boxes["patient-link"].is_array()) << "no patient on the dashboard";
  const json undo_opener = f.boxes["undo-opener"];
  for (int i = 0; i < 20 && f.what != "A:DUPONT Jean"; ++i) f = run.press("Tab");
  ASSERT_EQ(f.what, "A:DUPONT Jean");
  xdotool("key Return");
  // The lines of a text as the last F9 saw it, 0 while it is not shown.
  auto lines = [&](const char* which) { return f.report.value("/lines"_json_pointer / which, 0); };
  f = run.where();
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       lines("invoice") == 0 && std::chrono::steady_clock::now() < until;)
    f = run.where();
  std::string shot = shot_with_overlay(run, "patient-card.png");
  EXPECT_EQ(lines("invoice"), 1) << "the invoice badge breaks; see " << shot;
  EXPECT_TRUE(f.report.value("cardFits", false)) << "the card scrolls sideways; see " << shot;
  // The card's keyboard: from its first field round its controls both ways.
  expect_cycle(run,
               {"INPUT:patient-detail-email", "INPUT:patient-detail-phone", "BUTTON:Enregistrer", "BUTTON:← Retour"});

  xdotool("key Escape");
  run.click(undo_opener);
  f = run.where();
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       lines("undo") == 0 && std::chrono::steady_clock::now() < until;)
    f = run.where();
  shot = shot_with_overlay(run, "undo-dialog.png");
  EXPECT_EQ(lines("undo"), 1) << "\"Oui, annuler cet import\" breaks; see " << shot;
  // From the dialog's box, Tab to "Annuler", then round its two buttons both ways.
  ASSERT_EQ(run.press("Tab").what, "BUTTON:Annuler");
  expect_cycle(run, {"BUTTON:Annuler", "BUTTON:Oui, annuler cet import"});
  xdotool("key Escape");
  EXPECT_EQ(run.app->terminate(), 0);
}

namespace {

// What a read-only query on the run's database counts.
int count_in(KeyboardRun& run, const std::string& sql) {
  const fs::path db = run.probe.data_home() / "fr.praxalo.desktop" / "praxalo.sqlite";
  return std::atoi(run_capture("sqlite3 -readonly '" + db.string() + "' \"" + sql + "\" 2>/dev/null").c_str());
}

// Waits until the query counts `want`; false when it still does not at the timeout.
bool wait_for_count(KeyboardRun& run, const std::string& sql, int want) {
  for (auto until = std::chrono::steady_clock::now() + kSlow; std::chrono::steady_clock::now() < until;) {
    if (count_in(run, sql) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

// A double click on an answer of the review, in WebKitGTK: one row answered, and no
// error; the card that has come under the pointer takes a click at once when the
// pointer has moved, and where it stayed once a short while has passed.
TEST(ShellKeyboard, ADoubleClickInTheReviewAnswersOneRow) {
  KeyboardRun run(std::vector<json>{report_import("connu.pdf", 'a', "DUPONT Jean", 0, 1),
                                    report_import("proches.pdf", 'b', "DUPONTT Jean", 10, 8)});
  ASSERT_TRUE(run.window) << run.errors();
  run.wait_for(kLoginStops[0], 20s);
  open_new_profile(run);
  Focus f = run.where();
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       f.report.value("cards", 0) != 8 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    f = run.where();
  }
  // Eight cards: the review's box keeps its full height, and its first card its place,
  // through the answers below.
  ASSERT_EQ(f.report.value("cards", 0), 8) << f.report.dump();
  const json& answer = f.boxes["first-answer"];
  const int x = answer[0].get<int>() + answer[2].get<int>() / 2, y = answer[1].get<int>() + answer[3].get<int>() / 2;
  const std::string resolved = "SELECT COUNT(*) FROM pending_ambiguities WHERE status = 'resolved'";
  const auto at = [&](int dx) { return std::to_string(x + dx) + " " + std::to_string(y); };

  xdotool("mousemove --window " + run.window->id + " " + at(0) + " click --repeat 2 --delay 250 1");
  ASSERT_TRUE(wait_for_count(run, resolved, 1));
  // Long enough for a second answer, or its refusal, to have come back.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_in(run, resolved), 1) << "the double click answered another row";
  EXPECT_TRUE(secondary_windows(run.window->id).empty()) << "a message box opened";

  xdotool("mousemove --window " + run.window->id + " " + at(3) + " click 1");
  EXPECT_TRUE(wait_for_count(run, resolved, 2)) << "a click once the pointer moved answered nothing";
  std::this_thread::sleep_for(1s);
  xdotool("click 1");
  EXPECT_TRUE(wait_for_count(run, resolved, 3))
      << "a click after the short while answered nothing; see " << run.shot("double-click.png");
  EXPECT_EQ(run.app->terminate(), 0);
}

// The PIN reset in WebKitGTK, from the keyboard: after "Vérifier" the keys go into the
// new PIN's field; after the reset and its message box they go into the login's PIN
// field, for the profile just reset, whose Return opens it with the new PIN.
TEST(ShellKeyboard, ThePinResetGivesTheKeysToTheNewPinThenToTheLoginPin) {
  KeyboardRun run;
  ASSERT_TRUE(run.window) << run.errors();
  run.wait_for(kLoginStops[0], 20s);
  open_new_profile(run);
  ASSERT_EQ(run.wait_for("BUTTON:Priorité Facturation").what, "BUTTON:Priorité Facturation");
  for (int i = 0; i < 4; ++i) run.press("Tab");
  ASSERT_EQ(run.where().what, "BUTTON:Déconnexion");
  xdotool("key Return");
  ASSERT_EQ(run.wait_for(kCreationStops[0]).what, kCreationStops[0]);
  ASSERT_EQ(run.press("shift+Tab").what, "BUTTON:Retour");
  xdotool("key Return");
  ASSERT_EQ(run.wait_for(kLoginStops[0]).what, kLoginStops[0]);
  for (int i = 0; i < 4; ++i) run.press("Tab");
  ASSERT_EQ(run.where().what, "BUTTON:PIN oublié ?");
  xdotool("key Return");
  ASSERT_EQ(run.wait_for("INPUT:forgot-pin-name").what, "INPUT:forgot-pin-name");
  type_text("Florence");
  run.press("Tab");
  type_text("flo@example.fr");
  run.press("Tab");
  ASSERT_EQ(run.press("Tab").what, "BUTTON:forgot-pin-submit");
  xdotool("key Return");
  Focus f = run.wait_for("INPUT:forgot-pin-new", 20s);
  EXPECT_EQ(f.what, "INPUT:forgot-pin-new") << "after \"Vérifier\" the focus is on " << str(f);
  run.click(f.boxes["focused"]);
  type_text("5678");
  run.press("Tab");
  ASSERT_EQ(run.press("Tab").what, "BUTTON:forgot-pin-submit");
  xdotool("key Return");

  // The message box of the reset, answered; then the keys.
  std::optional<WindowInfo> box;
  for (auto until = std::chrono::steady_clock::now() + kSlow; !box && std::chrono::steady_clock::now() < until;) {
    for (const auto& w : secondary_windows(run.window->id)) box = w;
    if (!box) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(box) << "no message box after the reset";
  xdotool("windowfocus --sync " + box->id + " key Return");
  for (auto until = std::chrono::steady_clock::now() + kSlow;
       !secondary_windows(run.window->id).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  xdotool("windowfocus --sync " + run.window->id);
  f = run.where();
  EXPECT_EQ(f.what, "INPUT:login-pin") << "after the reset the focus is on " << str(f);
  type_text("5678");
  xdotool("key Return");
  f = run.wait_for("BUTTON:Priorité Facturation", 60s);
  EXPECT_EQ(f.what, "BUTTON:Priorité Facturation") << "the new PIN typed after the reset did not open the profile";
  EXPECT_EQ(run.app->terminate(), 0);
}
