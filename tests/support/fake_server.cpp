/*
 * Stands in for the server that a plugin calls back: it records every call and answers queries
 * with results and data blocks the test prepared. The callback carries no pointer to an object, so
 * the static Callback finds the fake through current_, and only one can exist at a time. Handle
 * does the recording and picks the answer under the mutex, so calls may come from several threads.
 * ReceiverInfoBuilder prepares a receiver description in its own storage, including records that
 * its pointer fields lead to.
 */
#include "tests/support/fake_server.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace testing_support {

FakeServer* FakeServer::current_ = nullptr;

std::string Describe(const ServerCall& call) {
  char text[128];
  // The parameter appears twice because it may be a signed value: 0xffffffff is also shown as -1.
  std::snprintf(text, sizeof text, "{context %#x, message %#x, parameter %#x (%d), size %u}",
                call.context, call.message, call.parameter, static_cast<int32_t>(call.parameter),
                call.size);
  return text;
}

FakeServer::FakeServer() {
  assert(current_ == nullptr && "one FakeServer per process");
  current_ = this;
}

// Callbacks that come after this get 0, as the pointer is cleared.
FakeServer::~FakeServer() { current_ = nullptr; }

xrs::Word XRS_STDCALL FakeServer::Callback(xrs::Word context, xrs::Word message,
                                           xrs::Word parameter, xrs::Word size, void* data) {
  return current_ != nullptr ? current_->Handle(context, message, parameter, size, data) : 0;
}

xrs::Word FakeServer::Handle(xrs::Word context, xrs::Word message, xrs::Word parameter,
                             xrs::Word size, void* data) {
  std::function<void(void*, xrs::Word)> fill;
  xrs::Word result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ServerCall call{context, message, parameter, size, {}};
    if (data != nullptr && size != 0) {
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      // The bytes are copied as the caller passed them, before a fill function writes into the
      // same block.
      call.data.assign(bytes, bytes + size);
    }
    calls_.push_back(std::move(call));
    if (message == xrs::XRS_QUERY) {
      auto answer = answers_.find(parameter);
      if (answer != answers_.end() && !answer->second.empty()) {
        result = answer->second.front();
        // The last result is never removed, so it repeats: the sequence 3, 2 answers 3, 2, 2 and
        // so on. A query without an answer gets 0.
        if (answer->second.size() > 1) answer->second.erase(answer->second.begin());
      }
      auto f = fills_.find(parameter);
      if (f != fills_.end() && data != nullptr) fill = f->second;
    }
  }
  // Called on a copy after the lock is released, so that the function may itself use the fake; the
  // mutex is not recursive and would block.
  if (fill) fill(data, size);
  return result;
}

void FakeServer::Answer(xrs::Word query, xrs::Word result) { AnswerSequence(query, {result}); }

// Replaces whatever was left of an earlier sequence for this query.
void FakeServer::AnswerSequence(xrs::Word query, std::vector<xrs::Word> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[query] = std::move(results);
}

void FakeServer::FillBlock(xrs::Word query, std::function<void(void*, xrs::Word)> fill) {
  std::lock_guard<std::mutex> lock(mutex_);
  fills_[query] = std::move(fill);
}

// Returns a copy, so a test can go through it while further calls arrive.
std::vector<ServerCall> FakeServer::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ServerCall> FakeServer::CallsWithMessage(xrs::Word message) const {
  std::vector<ServerCall> selected;
  for (const ServerCall& call : Calls()) {
    if (call.message == message) selected.push_back(call);
  }
  return selected;
}

// Forgets the record only; prepared answers and fill functions stay in force.
void FakeServer::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

ReceiverInfoBuilder::ReceiverInfoBuilder(xrs::Word size)
    : storage_((size < 512 ? 512 : size + 3) / 4 + 1, 0), size_(size) {
  xrs::WriteWord(bytes(), xrs::receiver_info::kSize, size);
}

ReceiverInfoBuilder& ReceiverInfoBuilder::Text(size_t offset, size_t room,
                                               const std::string& text) {
  std::memset(bytes() + offset, 0, room);
  // A text as long as the room or longer is cut to fit and has no terminating zero: 16 characters
  // fill the serial number completely.
  std::memcpy(bytes() + offset, text.data(), text.size() < room ? text.size() : room);
  return *this;
}

ReceiverInfoBuilder& ReceiverInfoBuilder::ProductName(const std::string& text) {
  return Text(xrs::receiver_info::kProductName, 32, text);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::SerialNumber(const std::string& text) {
  return Text(xrs::receiver_info::kSerialNumber, 16, text);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::ModelText(const std::string& text) {
  return Text(xrs::receiver_info::kModelText, 64, text);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::Word160(xrs::Word value) {
  return Word(xrs::receiver_info::kWord160, value);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::MaxVolume(xrs::Word value) {
  return Word(xrs::receiver_info::kMaxVolume, value);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::FrequencyRange(xrs::Word minimumKHz, xrs::Word maximumKHz,
                                                         size_t recordOffset) {
  // The minimum and maximum lie side by side at recordOffset, and the field gets a pointer to
  // them. The caller has to pick an offset where these 8 bytes fit and overlap no other field.
  Word(recordOffset, minimumKHz);
  Word(recordOffset + 4, maximumKHz);
  return PointerField(xrs::receiver_info::kFrequencyRange, recordOffset);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::IfShiftMaximum(xrs::Word maximum, size_t recordOffset) {
  Word(recordOffset + xrs::receiver_info::kIfShiftMaximumInRecord, maximum);
  return PointerField(xrs::receiver_info::kIfShiftLimits, recordOffset);
}
ReceiverInfoBuilder& ReceiverInfoBuilder::PointerField(size_t fieldOffset, size_t targetOffset) {
  // The address is inside this builder's storage, so the builder has to outlive every use of the
  // block.
  return Word(fieldOffset, xrs::PointerWord(bytes() + targetOffset));
}
// Clears the field only; a record written for it earlier stays in the storage.
ReceiverInfoBuilder& ReceiverInfoBuilder::NullPointer(size_t fieldOffset) {
  return Word(fieldOffset, 0);
}
// The offset counts bytes and must leave room for a whole word. A later write to the same offset
// replaces the earlier one, so the order of chained calls matters.
ReceiverInfoBuilder& ReceiverInfoBuilder::Word(size_t offset, xrs::Word value) {
  xrs::WriteWord(bytes(), offset, value);
  return *this;
}

}  // namespace testing_support
