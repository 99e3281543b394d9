/*
 * Turns a KVTBridge address into one claim file's name and platform::ClaimFile's answer into
 * Taken, Held or Unchecked. Only Taken returns an object, and its destructor releases the claim,
 * so the caller keeps it for as long as it steers the receiver.
 */
#include "tools/kvt-client/receiver_claim.h"

#include <filesystem>
#include <system_error>

#include "platform/folders.h"
#include "platform/process.h"

namespace kvtclient {

std::string AddressText(uint32_t address, uint16_t port) {
  // The highest byte comes first: 0x7F000001 gives 127.0.0.1.
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + ":" +
         std::to_string(port);
}

std::unique_ptr<ReceiverClaim> ReceiverClaim::Take(uint32_t kvtAddress, uint16_t kvtPort,
                                                   const std::string& job,
                                                   const std::string& folder, Outcome* outcome,
                                                   std::string* holder) {
  holder->clear();
  const std::string where = folder.empty() ? platform::UserDataDirectory() : folder;
  if (where.empty()) {
    *outcome = Outcome::Unchecked;
    *holder = "no data folder to keep the receiver's claim in";
    return nullptr;
  }
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::u8path(where), failed);
  std::string name = "receiver-" + AddressText(kvtAddress, kvtPort) + ".claim";
  name[name.rfind(':')] = '-';  // no ':' in a Windows file name
  const std::string path = where + name;
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<ReceiverClaim> claim(new ReceiverClaim);
  std::string error;
  const std::string text = job + " (process " + std::to_string(platform::CurrentProcessId()) + ")";
  if (platform::ClaimFile(path, text, &claim->file_, holder, &error)) {
    *outcome = Outcome::Taken;
    return claim;
  }
  // No claim and no error means that another job holds it.
  if (error.empty()) {
    *outcome = Outcome::Held;
    if (holder->empty()) *holder = "another job";
  } else {
    *outcome = Outcome::Unchecked;
    *holder = "the receiver's claim " + path + " cannot be made: " + error;
  }
  return nullptr;
}

// Also runs in Take for a claim that was not taken.
ReceiverClaim::~ReceiverClaim() { platform::ReleaseClaim(&file_); }

}  // namespace kvtclient
