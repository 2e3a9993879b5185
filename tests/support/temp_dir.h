/*
 * Gives a test its own folder: the constructor makes a uniquely named directory under the system
 * temp path with mkdtemp, and the destructor deletes it with all its contents. Copying is disabled
 * so only one object removes it.
 */
#pragma once
// A temporary folder removed with everything in it when the test ends.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace brantle::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "brantle-test-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path(templ);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace brantle::testing
