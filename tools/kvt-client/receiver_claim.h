// Which job steers a receiver: a scan, a follower. Two jobs that both retune one receiver would
// each undo the other's work, so each takes the receiver's claim first, and the second is told
// which job holds it. A claim is one per KVTBridge address, held in the user's data folder
// (platform::UserDataDirectory()) as "receiver-ADDRESS-PORT.claim", and ends when it is released
// or its process ends, a crash included, so it is never left behind. Jobs in one program (kvt-hub)
// and in separate programs are told apart alike.
//
// Threading: a claim is one object of its taker's; Take may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace kvtclient {

class ReceiverClaim {
 public:
  enum class Outcome {
    Taken,
    Held,       // another job holds it: `holder` says which
    Unchecked,  // the data folder or the file cannot be made: `holder` says why; the job may go on
  };
  // Claims the receiver behind KVTBridge at `kvtAddress`:`kvtPort` for `job`, which is what
  // another claimant is told ("kvt-scan: scanning the list nets"); the process id is added.
  // `folder` (ending in its separator) is where claims are kept; empty: the user's data folder.
  static std::unique_ptr<ReceiverClaim> Take(uint32_t kvtAddress, uint16_t kvtPort,
                                             const std::string& job, const std::string& folder,
                                             Outcome* outcome, std::string* holder);
  ~ReceiverClaim();
  ReceiverClaim(const ReceiverClaim&) = delete;
  ReceiverClaim& operator=(const ReceiverClaim&) = delete;

 private:
  ReceiverClaim() = default;
  platform::FileClaim file_;
};

// "127.0.0.1:21685".
std::string AddressText(uint32_t address, uint16_t port);

}  // namespace kvtclient
