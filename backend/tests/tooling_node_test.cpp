// The Node.js that `make test` runs the page's suites with: the browser suites need a
// recent one, and a machine whose node is older (Debian 12's own is 18) is told so,
// by `make deps` and before any test runs, instead of failing every browser suite.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using praxalo::testing::TempDir;

namespace {

// A directory for PATH holding a `node` that prints `version` (none for an empty one),
// a `ctest` that records that it ran, and what the scripts call besides.
struct FakeTools {
  explicit FakeTools(const std::string& version) {
    fs::create_directories(bin());
    if (!version.empty()) script("node", "echo " + version);
    script("ctest", ": > " + ran().string());
    for (const char* tool : {"bash", "dirname", "nproc", "cat"})
      fs::create_symlink("/usr/bin/" + std::string(tool), bin() / tool);
  }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path ran() const { return dir.path() / "ctest-ran"; }
  void script(const std::string& name, const std::string& body) const {
    std::ofstream(bin() / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  TempDir dir;
};

// Runs a repository script with only the fake tools on PATH: its exit status and output.
std::pair<int, std::string> run(const FakeTools& tools, const std::string& script) {
  std::string command = "env PATH=" + tools.bin().string() + " /usr/bin/bash " + std::string(PRAXALO_REPO_DIR) +
                        "/scripts/" + script + " 2>&1";
  std::string out;
  int status = -1;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    status = pclose(f);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(NodeVersion, TheTestsRefuseANodeTooOldForTheBrowserSuites) {
  struct Case {
    std::string version;
    bool enough;
  } cases[] = {
      {"v18.20.4", false}, {"v18.13.0", false}, {"v20.9.0", false}, {"", false},        {"garbage", false},
      {"v20.10.0", true},  {"v20.20.2", true},  {"v22.1.0", true},  {"v100.0.0", true},
  };
  for (const auto& c : cases) {
    FakeTools tools(c.version);
    auto [status, output] = run(tools, "check-node.sh");
    EXPECT_EQ(status, c.enough ? 0 : 1) << c.version << ": " << output;
    if (!c.enough) {
      EXPECT_NE(output.find("Node.js 20.10 or later"), std::string::npos) << c.version << ": " << output;
    }
    // make test's runner stops before any test with a node too old, and says why.
    auto [test_status, test_output] = run(tools, "test.sh /nonexistent");
    EXPECT_EQ(test_status == 0, c.enough) << c.version << ": " << test_output;
    EXPECT_EQ(fs::exists(tools.ran()), c.enough) << c.version << ": " << test_output;
    if (!c.enough) {
      EXPECT_NE(test_output.find("Node.js 20.10 or later"), std::string::npos) << test_output;
    }
  }
}
