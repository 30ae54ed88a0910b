// The system handler over GIO, with a handler application of the test's own
// registered through a private XDG environment: what reaches the handler, the file
// manager for a directory, and the error texts of a refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "opener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using praxalo::shell::system_open;

namespace {

class ShellOpener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "shell-opener-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(root_ / "share" / "applications");
    fs::create_directories(root_ / "config");
    fs::path script = root_ / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened.txt").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(root_ / "share" / "applications" / "probe-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/sms;inode/directory;application/pdf;\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/mailto=probe-handler.desktop\n"
           "x-scheme-handler/sms=probe-handler.desktop\ninode/directory=probe-handler.desktop\n"
           "application/pdf=probe-handler.desktop\n";
    // Before the first GIO call: it reads these once.
    setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    setenv("XDG_DATA_DIRS", ((root_ / "share").string() + ":/usr/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override { fs::remove(root_ / "opened.txt"); }

  // The lines the handler received, once it has written `count` of them (a launch can
  // take many seconds on a loaded machine).
  static std::vector<std::string> handled(size_t count) {
    std::vector<std::string> lines;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      lines.clear();
      std::ifstream in(root_ / "opened.txt");
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

  static inline fs::path root_;
};

}  // namespace

TEST_F(ShellOpener, UrlsReachTheirHandlerUnchanged) {
  const std::string sms = "sms:+33612345678&body=Rappel%20%C3%A0%0Avous+merci";
  const std::string mail = "mailto:support@praxalo.fr?subject=Support%20Praxalo&body=---%0AVersion%20%3A%200.1.1";
  ASSERT_TRUE(system_open(sms));
  auto lines = handled(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], sms);
  ASSERT_TRUE(system_open(mail));
  lines = handled(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], mail);
}

TEST_F(ShellOpener, FilesAndDirectoriesGoToTheirApplications) {
  fs::path dir = root_ / "receipts";
  fs::create_directories(dir);
  fs::path pdf = dir / "expense_1_2.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n";
  ASSERT_TRUE(system_open(dir.string()));
  ASSERT_TRUE(system_open(pdf.string()));
  // The two launches run side by side: either may reach the handler first.
  auto lines = handled(2);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {dir.string(), pdf.string()};  // GIO hands local files over as paths
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// A refusal reads as the system's message in the program's language, then the code:
// a receipt that is gone, a HEIC photo (an allowed receipt) and a phone link, neither
// of which any application of this desktop opens, and a scheme nobody knows.
TEST_F(ShellOpener, RefusalsCarryOsErrorTexts) {
  fs::path photo = root_ / "expense_3_1.heic";
  std::ofstream(photo, std::ios::binary) << std::string(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  struct Case {
    std::string locale, target, expected;
  };
  const std::string gone = (root_ / "deleted-receipt.pdf").string();
  const std::vector<Case> cases = {
      {"C", gone, "No such file or directory (os error 2)"},
      {"C", photo.string(), "Failed to find default application for content type ‘image/heif’ (os error 95)"},
      {"C", "tel:+33612345678", "Failed to find default application for URI Scheme ‘tel’ (os error 95)"},
      {"C", "x-praxalo-unhandled:abc",
       "Failed to find default application for URI Scheme ‘x-praxalo-unhandled’ (os error 95)"},
      {"fr_FR.UTF-8", gone, "Aucun fichier ou dossier de ce type (os error 2)"},
      {"fr_FR.UTF-8", photo.string(),
       "Impossible de trouver l’application par défaut pour le type de contenu «\u00a0image/heif\u00a0» (os error 95)"},
      {"fr_FR.UTF-8", "tel:+33612345678",
       "Impossible de trouver l’application par défaut pour le protocole d’URI «\u00a0tel\u00a0» (os error 95)"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(setlocale(LC_ALL, c.locale.c_str()), nullptr) << c.locale << " is not installed";
    auto r = system_open(c.target);
    setlocale(LC_ALL, "C");
    ASSERT_FALSE(r) << c.locale << " " << c.target;
    EXPECT_EQ(r.error(), c.expected) << c.locale << " " << c.target;
  }
  EXPECT_TRUE(handled(0).empty());
}
