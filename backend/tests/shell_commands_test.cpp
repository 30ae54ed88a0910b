// The file-dialog and system-handler commands, with the dialogs answered by the
// test and the system handler recorded instead of launched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "app/file_dialog_commands.h"
#include "app/setup.h"
#include "app/system_commands.h"
#include "db/open_database.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using namespace praxalo;
using namespace praxalo::app;

namespace {

using praxalo::testing::TempDir;

// Reads the whole file as raw bytes, so tests can compare exact content, including a byte-order
// mark and mixed line ends.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether another thread can take the lock within a second (it is not held).
bool lock_is_free(AppState& state) {
  // Runs an empty `with_db` on another thread. If the lock is free, the task finishes at once and
  // `wait_for` reports ready. If the callback has not run within one second, the answer is false.
  auto f = std::async(std::launch::async, [&] { return state.with_db([](db::Database&) -> Status { return {}; }); });
  return f.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

// Fake `AppHandle`. The test queues dialog answers, and each `choose_save_path` or
// `choose_open_path` call takes the oldest one. It also records every target passed to `open`,
// every suggested save name and the last filter list. `spawn` runs the task inline, so each
// command finishes before it returns. `data_dir` gives back whatever `Result` it was built with,
// and that may be an error.
class ScriptedHandle : public AppHandle {
 public:
  explicit ScriptedHandle(Result<fs::path> dir) : dir_(std::move(dir)) {}

  // When a state is watched, checks whether the database lock is free while the handler runs. The
  // target is recorded before the scripted error is returned, so a failing `open` still shows what
  // it was asked to open.
  Status open(const std::string& target) override {
    if (state_) lock_free_during_open.push_back(lock_is_free(*state_));
    opened.push_back(target);
    if (open_error) return fail(*open_error);
    return {};
  }
  Result<std::optional<DialogLocation>> choose_save_path(const std::string& name,
                                                         const std::vector<FileFilter>& filters) override {
    save_names.push_back(name);
    last_filters = filters;
    // Each dialog call needs one queued answer: `next` takes the front of a deque that the test
    // must have filled.
    return next();
  }
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>& filters) override {
    last_filters = filters;
    return next();
  }
  // Runs the task on the calling thread, with no real background work, so the tests observe its
  // effects right after the command returns.
  void spawn(std::function<void()> task) override { task(); }
  Result<fs::path> data_dir() override { return dir_; }

  void answer_path(const fs::path& p) { answers.push_back(DialogLocation{p, "file://" + p.string()}); }
  void answer_cancel() { answers.push_back(std::nullopt); }
  void answer_url(const std::string& uri) { answers.push_back(DialogLocation{std::nullopt, uri}); }
  // Keeps a plain pointer to the state; the fixture's `AppState` outlives every call made through
  // the handle.
  void watch_lock(AppState& s) { state_ = &s; }

  // Public so that a test can queue a failing `Result` directly, as a dialog that failed rather
  // than answered.
  std::deque<Result<std::optional<DialogLocation>>> answers;
  std::vector<std::string> opened, save_names;
  std::vector<FileFilter> last_filters;
  std::vector<bool> lock_free_during_dialog, lock_free_during_open;
  std::optional<std::string> open_error;

 private:
  // The lock check comes before the answer is taken, so it reflects the state while the dialog is
  // "open".
  Result<std::optional<DialogLocation>> next() {
    if (state_) lock_free_during_dialog.push_back(lock_is_free(*state_));
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  Result<fs::path> dir_;
  AppState* state_ = nullptr;
};

class ShellCommands : public ::testing::Test {
 protected:
  // Creates the database under `data()`, inserts one expense and keeps its rowid. It then hands
  // the database to `AppState` and lets the handle watch that state's lock.
  void SetUp() override {
    auto db = db::open_database(data().string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec("INSERT INTO expenses(owner_name, label, amount_cents, is_fixed, incurred_on, created_at) "
                 "VALUES ('Alice', 'Loyer', 50000, 1, '2024-01-01', 'now')"));
    expense_id = db->last_insert_rowid();
    state = std::make_unique<AppState>(std::move(*db));
    handle.watch_lock(*state);
  }
  // `handle` is built from this path during member initialisation; `tmp` is declared before it, so
  // `tmp.path()` is already valid then.
  fs::path data() const { return tmp.path() / "fr.praxalo.desktop"; }
  // `opt_text` yields nothing for a NULL column, and `out` stays empty when no row matches, so an
  // empty result covers both cases.
  std::optional<std::string> stored_path() {
    std::optional<std::string> out;
    auto r = state->with_db([&](db::Database& db) -> Status {
      auto st = PRX_TRY(db.prepare("SELECT attachment_path FROM expenses WHERE id = ?"));
      st.bind(1, expense_id);
      if (PRX_TRY(st.step())) out = st.opt_text(0);
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    return out;
  }
  // Writes the path through the same lock the commands use, so later reads see it.
  void store_path(const std::optional<std::string>& p) {
    ASSERT_TRUE(state->with_db([&](db::Database& db) -> Status {
      auto st = PRX_TRY(db.prepare("UPDATE expenses SET attachment_path = ? WHERE id = ?"));
      st.bind(1, p).bind(2, expense_id);
      return st.run();
    }));
  }
  // Throws inside `with_db` and discards the result. Afterwards the state reports poisoned, and
  // the commands that take the lock fail with "poisoned lock: another task failed inside".
  void poison() {
    (void)state->with_db([](db::Database&) -> Status { throw std::runtime_error("boom"); });
    ASSERT_TRUE(state->poisoned());
  }

  TempDir tmp;
  ScriptedHandle handle{data()};
  std::unique_ptr<AppState> state;
  int64_t expense_id = 0;
};

}  // namespace

// Covers three saves to one path: a first write, a replacement with empty text, and a cancelled
// dialog.
TEST_F(ShellCommands, SaveWritesExactBytesReplacesAndCancels) {
  fs::path out = tmp.path() / "export.csv";
  handle.answer_path(out);
  std::string csv = "\xef\xbb\xbfnom;montant\r\nDupont;12,50\n";  // the page's own BOM and line ends stay as sent
  auto r = save_text_file(handle, "export-2024.csv", csv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(out), csv);
  EXPECT_EQ(handle.save_names.back(), "export-2024.csv");
  ASSERT_EQ(handle.last_filters.size(), 1u);
  EXPECT_EQ(handle.last_filters[0].name, "CSV");
  EXPECT_EQ(handle.last_filters[0].extensions, std::vector<std::string>{"csv"});
  EXPECT_TRUE(handle.lock_free_during_dialog.back());

  // Saving to the same path again replaces the file: empty text leaves zero bytes.
  handle.answer_path(out);
  r = save_text_file(handle, "x.csv", "");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(fs::file_size(out), 0u);

  // A cancel is a success holding false, and the earlier file keeps its zero bytes.
  handle.answer_cancel();
  r = save_text_file(handle, "x.csv", "never");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(ShellCommands, SaveFailures) {
  // A URI with no local path is refused before anything is written.
  handle.answer_url("https://example.org/x.csv");
  auto r = save_text_file(handle, "x.csv", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "URL is not a valid path");

  // The parent folder does not exist, and the error comes back in the operating system's wording.
  handle.answer_path(tmp.path() / "missing-dir" / "x.csv");
  r = save_text_file(handle, "x.csv", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // A failed dialog result is passed through verbatim.
  handle.answers.push_back(fail("dialog task panicked"));
  r = save_text_file(handle, "x.csv", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "dialog task panicked");

  // Saving neither needs nor takes the database lock.
  poison();
  handle.answer_path(tmp.path() / "ok.csv");
  r = save_text_file(handle, "x.csv", "a");
  ASSERT_TRUE(r) << r.error();
}

TEST_F(ShellCommands, AttachCopiesNamesAndStores) {
  fs::path picked = tmp.path() / "Facture.PDF";
  std::ofstream(picked, std::ios::binary) << "%PDF-1.4 receipt";
  // Freezes the clock at 1700000000 seconds so the copy's name is predictable:
  // `expense_<id>_1700000000` plus the picked extension, with its case kept (`.PDF`).
  set_clock([] { return TimePoint(std::chrono::seconds(1700000000)); });
  handle.answer_path(picked);
  auto r = attach_expense_file(handle, *state, expense_id);
  // Reset before the `ASSERT`s, because a failing `ASSERT` returns early and would leave the clock
  // frozen.
  set_clock({});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  fs::path expected = data() / "attachments" / ("expense_" + std::to_string(expense_id) + "_1700000000.PDF");
  EXPECT_EQ(**r, expected.string());
  EXPECT_EQ(read(expected), "%PDF-1.4 receipt");
  EXPECT_EQ(stored_path(), expected.string());
  EXPECT_EQ(read(picked), "%PDF-1.4 receipt");
  ASSERT_EQ(handle.last_filters.size(), 1u);
  EXPECT_EQ(handle.last_filters[0].name, "Justificatif");
  EXPECT_EQ(handle.last_filters[0].extensions, (std::vector<std::string>{"pdf", "png", "jpg", "jpeg", "heic"}));
  EXPECT_TRUE(handle.lock_free_during_dialog.back());

  // A second receipt replaces the stored path; the first copy stays.
  fs::path second = tmp.path() / "scan";
  // `scan` has no extension, so the copy ends in `.bin`. The clock is real here, so the name
  // differs from the first copy, which stays on disk.
  std::ofstream(second, std::ios::binary) << "second";
  handle.answer_path(second);
  r = attach_expense_file(handle, *state, expense_id);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ(fs::path(**r).extension(), ".bin");
  EXPECT_EQ(stored_path(), **r);
  EXPECT_TRUE(fs::exists(expected));
}

// A receipt is a plain data file of the user's: whatever the picked file's mode, the
// copy is readable and writable by its owner alone, with no execute or set-id bit; a
// copy over an earlier one of the same name loses that one's mode too.
TEST_F(ShellCommands, ReceiptCopyIsAPrivateDataFileWhateverThePickedMode) {
  set_clock([] { return TimePoint(std::chrono::seconds(1700000000)); });
  // With a zero umask, an owner-only copy cannot come from the umask trimming a wider mode; the
  // command must set 0600 itself.
  const mode_t old_umask = ::umask(0);  // nothing of the picked mode may come through the process's umask either
  struct Case {
    const char* name;
    mode_t picked;
    std::optional<mode_t> earlier;  // an earlier copy of the same name, and its mode
  };
  for (const auto& c : std::vector<Case>{{"setuid-script", 04755, std::nullopt},
                                         {"setgid", 02755, std::nullopt},
                                         {"everything", 07777, std::nullopt},
                                         {"world-writable", 0666, std::nullopt},
                                         {"read-only", 0444, std::nullopt},
                                         {"owner-only", 0400, std::nullopt},
                                         {"plain", 0644, std::nullopt},
                                         {"over-a-setuid-copy", 0644, 04755},
                                         {"over-a-world-writable-copy", 0600, 0666}}) {
    // The case's name as the extension: each case has a receipt name of its own.
    fs::path picked = tmp.path() / ("receipt." + std::string(c.name));
    // The contents name the case, so each copy is distinguishable by its bytes.
    std::ofstream(picked, std::ios::binary) << "#!/bin/sh\necho " << c.name << "\n";
    ASSERT_EQ(::chmod(picked.c_str(), c.picked), 0) << c.name;
    if (c.earlier) {
      // The clock is frozen and the extension is the case name, so this is exactly the path the
      // new copy will take.
      fs::path earlier = data() / "attachments" / ("expense_" + std::to_string(expense_id) + "_1700000000." + c.name);
      fs::create_directories(earlier.parent_path());
      std::ofstream(earlier, std::ios::binary) << "earlier";
      ASSERT_EQ(::chmod(earlier.c_str(), *c.earlier), 0) << c.name;
    }
    handle.answer_path(picked);
    auto r = attach_expense_file(handle, *state, expense_id);
    ASSERT_TRUE(r && *r) << c.name << ": " << (r ? "cancelled" : r.error());
    struct stat st {};
    ASSERT_EQ(::stat((*r)->c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // The 07777 mask keeps the set-user-id, set-group-id and sticky bits, so any of them surviving
    // would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name << ": copy mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(read(**r), read(picked)) << c.name;
    struct stat source {};
    ASSERT_EQ(::stat(picked.c_str(), &source), 0);
    EXPECT_EQ(source.st_mode & 07777, c.picked) << c.name << ": the picked file was changed";
    EXPECT_EQ(stored_path(), **r) << c.name;
  }
  ::umask(old_umask);
  set_clock({});
}

// A cancel creates no attachments folder and stores nothing.
TEST_F(ShellCommands, AttachCancelUnknownIdAndFailures) {
  handle.answer_cancel();
  auto r = attach_expense_file(handle, *state, expense_id);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(data() / "attachments"));
  EXPECT_EQ(stored_path(), std::nullopt);

  fs::path picked = tmp.path() / "a.png";
  std::ofstream(picked) << "png";
  handle.answer_path(picked);
  r = attach_expense_file(handle, *state, 999);  // no such expense: copied, nothing stored, path returned
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_TRUE(fs::exists(**r));

  handle.answer_url("smb://server/share/a.png");
  r = attach_expense_file(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "URL is not a valid path");

  // `gone.pdf` is never created, so the copy fails with the operating system's error.
  handle.answer_path(tmp.path() / "gone.pdf");
  r = attach_expense_file(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // A handle whose `data_dir` fails: the pick succeeds, and the call returns that failure's text.
  ScriptedHandle lost(fail("unknown path"));
  lost.answer_path(picked);
  r = attach_expense_file(lost, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");
}

TEST_F(ShellCommands, AttachCopiesBeforeTakingThePoisonedLock) {
  fs::path picked = tmp.path() / "late.jpg";
  std::ofstream(picked) << "jpg";
  poison();
  handle.answer_path(picked);
  auto r = attach_expense_file(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  // The copy happened before the lock was tried, and it stays.
  int copies = 0;
  // Counts the `.jpg` files in the attachments folder; the copy made before the lock failed must
  // still be there.
  for (auto& e : fs::directory_iterator(data() / "attachments")) copies += e.path().extension() == ".jpg";
  EXPECT_EQ(copies, 1);
}

TEST_F(ShellCommands, AttachWhenAttachmentsCannotBeCreated) {
  fs::create_directories(data());
  // A plain file where the attachments folder should go makes creating the folder fail.
  std::ofstream(data() / "attachments") << "a file in the way";
  fs::path picked = tmp.path() / "a.pdf";
  std::ofstream(picked) << "pdf";
  handle.answer_path(picked);
  auto r = attach_expense_file(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(ShellCommands, OpenAttachment) {
  // With no stored path, the command fails with its own message and never calls the handler.
  auto r = open_expense_attachment(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Aucun justificatif enregistré pour cette charge.");
  EXPECT_TRUE(handle.opened.empty());

  // An unknown expense id fails at the row lookup.
  r = open_expense_attachment(handle, *state, 4242);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query returned no rows");
  EXPECT_TRUE(handle.opened.empty());

  store_path("/data/attachments/expense_1_2.pdf");
  // The handler fails after being called: the target is recorded and its error returned unchanged.
  handle.open_error = "No such file or directory (os error 2)";
  r = open_expense_attachment(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  ASSERT_EQ(handle.opened, std::vector<std::string>{"/data/attachments/expense_1_2.pdf"});
  EXPECT_TRUE(handle.lock_free_during_open.back());  // released before the handler runs
  EXPECT_TRUE(lock_is_free(*state));

  // Once the state is poisoned, the lookup fails before the handler, so `opened` still holds one
  // entry.
  poison();
  r = open_expense_attachment(handle, *state, expense_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(handle.opened.size(), 1u);
}

TEST_F(ShellCommands, OpenExternalUrlPassesTextUnchanged) {
  // The URL reaches the handler as given, percent escapes included, and poisoning shows no lock is
  // taken.
  poison();  // needs no lock
  const std::string url = "sms:+33612345678&body=Bonjour%20%C3%A0%2B%0Avous";
  ASSERT_TRUE(open_external_url(handle, url));
  EXPECT_EQ(handle.opened, std::vector<std::string>{url});
}
