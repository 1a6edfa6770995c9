// A scratch folder for one test: created under /tmp (or the parent given) with
// mkdtemp, removed with everything in it when the object goes away. Failures
// to create the folder or a file throw std::runtime_error, which the test
// framework reports as a failed test.
#pragma once

#include <string>
#include <string_view>

namespace tesmora::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tesmora-test-", std::string_view parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // The absolute path of a name inside the folder (nothing is created).
  std::string file(std::string_view relative) const;

  // Writes content to the relative path (parent folders created, mode 0644)
  // and returns the absolute path.
  std::string writeFile(std::string_view relative, std::string_view content) const;

  // The content of the relative path; throws when it cannot be read.
  std::string readFile(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace tesmora::testing
