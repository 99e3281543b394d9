// Test seams of the platform layer: ways for tests to make the system fail, or to point it
// elsewhere, that production code never calls. Each one holds for the calling process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// While set, NetStartup fails as WSAStartup would.
void SetNetStartupFailureForTesting(bool fail);

// Points TempDirectory at `path` for this process (TMPDIR on POSIX, TMP and TEMP on Windows).
void SetTempDirectoryForTesting(const std::string& path);

// Makes the next shared-mapping creations fail at the named step.
enum class SharedMappingFailure { None, Create, Map };
void SetSharedMappingFailureForTesting(SharedMappingFailure failure);

// The next `count` Accept calls fail with this error, as the system would report it (WSAEMFILE,
// WSAENOBUFS, WSAECONNRESET on Windows; EMFILE, ENOBUFS, ECONNRESET on POSIX), without taking a
// connection.
enum class AcceptFault { TooManyFiles, NoBuffers, ConnectionReset };
void SetAcceptFaultForTesting(AcceptFault fault, int count);

// Lowers this process's limit of open descriptors (the soft RLIMIT_NOFILE) to `count`. False where
// there is no such limit (Windows: sockets are bounded by memory alone).
bool LimitOpenFilesForTesting(uint32_t count);

}  // namespace platform
