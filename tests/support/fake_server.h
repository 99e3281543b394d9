// The server side of the XRS contract for tests: a recording ServerCallback that answers queries
// from a table, and a ReceiverInfo builder that lays out fields at their offsets with pointer
// fields into the block itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "xrs/xrs_contract.h"

namespace testing_support {

struct ServerCall {
  xrs::Word context = 0;
  xrs::Word message = 0;
  xrs::Word parameter = 0;
  xrs::Word size = 0;
  std::vector<uint8_t> data;  // the block's bytes as they were when the call arrived
  bool operator==(const ServerCall& other) const {
    return context == other.context && message == other.message && parameter == other.parameter &&
           size == other.size && data == other.data;
  }
};
std::string Describe(const ServerCall& call);

// One fake server per process: the callback is a plain stdcall function.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  static xrs::Word XRS_STDCALL Callback(xrs::Word context, xrs::Word message, xrs::Word parameter,
                                        xrs::Word size, void* data);
  xrs::ServerCallback callback() const { return &FakeServer::Callback; }

  // XRS_QUERY answers by query code; a code without an answer gives 0.
  void Answer(xrs::Word query, xrs::Word result);
  // Several answers in a row for one code; the last one repeats.
  void AnswerSequence(xrs::Word query, std::vector<xrs::Word> results);
  // Called for queries that carry a block, to fill it as the server would.
  void FillBlock(xrs::Word query, std::function<void(void* data, xrs::Word size)> fill);

  std::vector<ServerCall> Calls() const;
  std::vector<ServerCall> CallsWithMessage(xrs::Word message) const;
  void ClearCalls();

 private:
  xrs::Word Handle(xrs::Word context, xrs::Word message, xrs::Word parameter, xrs::Word size,
                   void* data);
  mutable std::mutex mutex_;
  std::vector<ServerCall> calls_;
  std::map<xrs::Word, std::vector<xrs::Word>> answers_;
  std::map<xrs::Word, std::function<void(void*, xrs::Word)>> fills_;
  static FakeServer* current_;
};

// A ReceiverInfo block of `size` bytes (at least 388 for a complete one) in a buffer that stays
// put.
class ReceiverInfoBuilder {
 public:
  explicit ReceiverInfoBuilder(xrs::Word size = 512);
  ReceiverInfoBuilder& ProductName(const std::string& text);
  ReceiverInfoBuilder& SerialNumber(const std::string& text);
  ReceiverInfoBuilder& ModelText(const std::string& text);
  ReceiverInfoBuilder& Word160(xrs::Word value);
  ReceiverInfoBuilder& MaxVolume(xrs::Word value);
  // Lays {minimum, maximum} kHz at `recordOffset` and points frequencyRange there.
  ReceiverInfoBuilder& FrequencyRange(xrs::Word minimumKHz, xrs::Word maximumKHz,
                                      size_t recordOffset = 400);
  // Lays a 24-byte record whose word at 20 is the maximum, and points ifShiftLimits there.
  ReceiverInfoBuilder& IfShiftMaximum(xrs::Word maximum, size_t recordOffset = 420);
  // Any pointer field: null, or `targetOffset` bytes into the block.
  ReceiverInfoBuilder& PointerField(size_t fieldOffset, size_t targetOffset);
  ReceiverInfoBuilder& NullPointer(size_t fieldOffset);
  ReceiverInfoBuilder& Word(size_t offset, xrs::Word value);

  const void* data() const { return storage_.data(); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage_.data()); }

 private:
  ReceiverInfoBuilder& Text(size_t offset, size_t room, const std::string& text);
  std::vector<uint32_t> storage_;  // 32-bit aligned
  xrs::Word size_;
};

}  // namespace testing_support
