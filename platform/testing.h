// Test seams of the platform layer: ways for tests to make the system fail, or to point it
// elsewhere, that production code never calls. Each one holds for the calling process.
#pragma once

#include <string>

namespace platform {

// While set, NetStartup fails as WSAStartup would.
void SetNetStartupFailureForTesting(bool fail);

// Points TempDirectory at `path` for this process (TMPDIR on POSIX, TMP and TEMP on Windows).
void SetTempDirectoryForTesting(const std::string& path);

// Makes the next shared-mapping creations fail at the named step.
enum class SharedMappingFailure { None, Create, Map };
void SetSharedMappingFailureForTesting(SharedMappingFailure failure);

}  // namespace platform
