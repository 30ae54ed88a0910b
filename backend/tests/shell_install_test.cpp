// The Makefile's user-facing targets as a user meets them: `make install` and `make
// uninstall` into a prefix of one's own, `npm ci` only when the lock file changed, and
// `make run` without a graphical session.
#include <gtest/gtest.h>

#include <set>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace praxalo::testing;

namespace {

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

// A shell word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its exit status and everything it wrote.
std::pair<int, std::string> shell(const std::string& command) {
  auto out = run_capture("(" + command + ") 2>&1 </dev/null; echo \"rc=$?\"");
  auto rc = out.rfind("rc=");
  if (rc == std::string::npos) return {-1, out};
  return {std::stoi(out.substr(rc + 3)), out.substr(0, rc)};
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

std::string make(const std::string& target, const fs::path& prefix) {
  return "make -s -C " + quoted(PRAXALO_REPO_DIR) + " " + target + " BUILD_DIR=" + quoted(PRAXALO_BUILD_DIR) +
         " PREFIX=" + quoted(prefix.string());
}

}  // namespace

TEST(MakeInstall, InstallsADesktopApplicationThatStartsAndUninstallsWithoutTrace) {
  TempDir tmp;
  // A prefix with a blank in its name, holding a file of someone else's.
  const fs::path prefix = tmp.path() / "my prefix";
  fs::create_directories(prefix / "bin");
  std::ofstream(prefix / "bin" / "other-tool") << "#!/bin/sh\n";
  const auto before = tree(prefix);

  auto [status, output] = shell(make("install", prefix));
  ASSERT_EQ(status, 0) << output;
  const fs::path entry = prefix / "share/applications/fr.praxalo.desktop.desktop";
  for (const char* f : {"bin/praxalo", "share/applications/fr.praxalo.desktop.desktop",
                        "share/icons/hicolor/32x32/apps/fr.praxalo.desktop.png",
                        "share/icons/hicolor/128x128/apps/fr.praxalo.desktop.png",
                        "share/icons/hicolor/256x256/apps/fr.praxalo.desktop.png"})
    EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  EXPECT_EQ(read_file(prefix / "bin/praxalo"), read_file(PRAXALO_BIN));
  EXPECT_TRUE((fs::status(prefix / "bin/praxalo").permissions() & fs::perms::owner_exec) != fs::perms::none);

  auto [valid, complaints] = shell("desktop-file-validate " + quoted(entry.string()));
  EXPECT_EQ(valid, 0) << complaints;
  EXPECT_EQ(complaints, "");
  const std::string text = read_file(entry);
  for (const std::string& line : std::vector<std::string>{
           "Type=Application", "Name=Praxalo",
           "Comment=Praxalo \xe2\x80\x94 audit de facturation pour cabinets de kin\xc3\xa9sith\xc3\xa9rapie",
           "Icon=fr.praxalo.desktop", "Categories=Office;Finance;",
           "Exec=\"" + (prefix / "bin/praxalo").string() + "\""})
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;

  // The installed program starts as a user would start it.
  ProbeEnvironment env(tmp.path() / "session");
  Child app({(prefix / "bin/praxalo").string()}, env.env(), tmp.path() / "out.log", tmp.path() / "err.log");
  EXPECT_TRUE(find_window("Praxalo", 30s)) << read_file(tmp.path() / "err.log");
  EXPECT_EQ(app.terminate(), 0) << read_file(tmp.path() / "err.log");

  // Installing again over the first install replaces the files in place.
  std::tie(status, output) = shell(make("install", prefix));
  ASSERT_EQ(status, 0) << output;

  std::tie(status, output) = shell(make("uninstall", prefix));
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(tree(prefix), before);
}

TEST(MakeDeps, NpmCiRunsOnlyWhenTheLockFileChanged) {
  TempDir tmp;
  // The Makefile in a project of its own, with a Debian step that has nothing to do
  // and an npm that records its calls.
  fs::create_directories(tmp.path() / "scripts");
  fs::create_directories(tmp.path() / "fake-bin");
  fs::copy_file(fs::path(PRAXALO_REPO_DIR) / "Makefile", tmp.path() / "Makefile");
  std::ofstream(tmp.path() / "scripts/install-deps.sh") << "echo install-deps: all packages present\n";
  std::ofstream(tmp.path() / "package-lock.json") << "{\"lockfileVersion\": 3}\n";
  const fs::path calls = tmp.path() / "npm-calls";
  std::ofstream(tmp.path() / "fake-bin/npm")
      << "#!/bin/sh\necho \"$*\" >> " << quoted(calls.string()) << "\nrm -rf node_modules && mkdir node_modules\n";
  fs::permissions(tmp.path() / "fake-bin/npm", fs::perms::owner_all);
  auto deps = [&] {
    return shell("cd " + quoted(tmp.str()) + " && PATH=" + quoted((tmp.path() / "fake-bin").string()) +
                 ":\"$PATH\" make -s deps");
  };
  auto npm_runs = [&] {
    std::ifstream in(calls);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.rfind("ci ", 0) == 0;
    return n;
  };

  EXPECT_EQ(deps().first, 0);
  EXPECT_EQ(npm_runs(), 1);  // a fresh checkout installs
  EXPECT_EQ(deps().first, 0);
  EXPECT_EQ(npm_runs(), 1);  // nothing changed: nothing to do
  std::ofstream(tmp.path() / "package-lock.json") << "{\"lockfileVersion\": 3, \"packages\": {}}\n";
  EXPECT_EQ(deps().first, 0);
  EXPECT_EQ(npm_runs(), 2);  // the lock file changed
  fs::remove_all(tmp.path() / "node_modules");
  EXPECT_EQ(deps().first, 0);
  EXPECT_EQ(npm_runs(), 3);  // the packages are gone
  EXPECT_EQ(deps().first, 0);
  EXPECT_EQ(npm_runs(), 3);
}

TEST(MakeRun, WithoutADisplayItSaysAGraphicalSessionIsNeeded) {
  auto [status, output] =
      shell("cd " + quoted(PRAXALO_REPO_DIR) + " && env -u DISPLAY -u WAYLAND_DISPLAY bash scripts/run.sh " +
            quoted(PRAXALO_BUILD_DIR));
  EXPECT_EQ(status, 101);
  EXPECT_NE(output.find("error while running praxalo application: "), std::string::npos) << output;
  EXPECT_NE(output.find("make run: praxalo needs a graphical session"), std::string::npos) << output;
}
