// A temporary directory removed at the end of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace praxalo::testing {

// Owns one directory made by mkdtemp, which gives it a name no other directory had.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "praxalo-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the template in place, which is why it gets the
    // string's writable buffer.
    char* made = mkdtemp(tmpl.data());
    // When creation fails, the path stays empty.
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, so a single object owns the directory and removes it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace praxalo::testing
