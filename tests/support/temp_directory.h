// A directory of a test's own, made the temporary directory where the plug-ins write their logs
// (and which the programs a test starts inherit), so that tests never see each other's files.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "platform/testing.h"

namespace testing_support {

// A new, empty directory named `prefix` and this process's id under the system's temporary
// directory, made the process's temporary directory; empty when it cannot be made.
inline std::filesystem::path MakeOwnTempDirectory(const std::string& prefix) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    (prefix + std::to_string(platform::CurrentProcessId()));
  std::filesystem::remove_all(dir);
  if (!std::filesystem::create_directory(dir)) return {};
  platform::SetTempDirectoryForTesting(dir.string());
  return dir;
}

// Removes the directory and everything in it; what cannot be removed is left.
inline void RemoveOwnTempDirectory(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace testing_support
