// Test seams of the platform layer: ways for tests to make the system fail, or to point it
// elsewhere, that production code never calls. Each one holds for the calling process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// While set, NetStartup fails as WSAStartup would.
void SetNetStartupFailureForTesting(bool fail);

// Receive calls (Recv and Peek, each a system call) this process has made so far.
uint32_t ReceiveCallsForTesting();

// Points TempDirectory at `path` for this process (TMPDIR on POSIX, TMP and TEMP on Windows).
void SetTempDirectoryForTesting(const std::string& path);

// Makes the next shared-mapping creations fail at the named step.
enum class SharedMappingFailure { None, Create, Map };
void SetSharedMappingFailureForTesting(SharedMappingFailure failure);

// Objects and names that are not ours, planted as another user or a careless program would (POSIX
// only; false where the system or our privileges cannot do it):
// gives the existing shared object another owner (nobody) when `otherOwner`, and `mode`;
bool SetSharedMappingAccessForTesting(const std::string& name, bool otherOwner, uint32_t mode);
// shrinks the existing shared object to `size` bytes;
bool ShrinkSharedMappingForTesting(const std::string& name, size_t size);
// makes a FIFO at `path`;
bool MakeFifoForTesting(const std::string& path);
// gives an existing file to another user (nobody), readable and writable by all.
bool GiveFileAwayForTesting(const std::string& path);
// The next `count` Accept calls fail with this error, as the system would report it (WSAEMFILE,
// WSAENOBUFS, WSAECONNRESET on Windows; EMFILE, ENOBUFS, ECONNRESET on POSIX), without taking a
// connection.
enum class AcceptFault { TooManyFiles, NoBuffers, ConnectionReset };
void SetAcceptFaultForTesting(AcceptFault fault, int count);

// Lowers this process's limit of open descriptors (the soft RLIMIT_NOFILE) to `count`. False where
// there is no such limit (Windows: sockets are bounded by memory alone).
bool LimitOpenFilesForTesting(uint32_t count);

}  // namespace platform
