/*
 * Creates a uniquely named folder and keeps its path in path_, against which relative names are
 * resolved and whose tree the destructor deletes; error results of the common file helpers become
 * exceptions.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/paths.h"

namespace tesmora::testing {

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  std::string pattern = std::string(parent) + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the X's in place, so it gets a writable, null-terminated copy, and pattern
  // stays intact for the error text.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, a filesystem failure is not thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative) const { return joinPath(path_, relative); }

std::string TempDir::writeFile(std::string_view relative, std::string_view content) const {
  std::string full = file(relative);
  if (auto made = makeDirs(dirName(full)); !made) throw std::runtime_error(made.error().text);
  if (auto written = tesmora::writeFile(full, content); !written) {
    throw std::runtime_error(written.error().text);
  }
  return full;
}

std::string TempDir::readFile(std::string_view relative) const {
  auto data = tesmora::readFile(file(relative));
  if (!data) throw std::runtime_error(data.error().text);
  return *data;
}

}  // namespace tesmora::testing
