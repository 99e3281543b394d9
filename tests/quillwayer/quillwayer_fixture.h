// Drives MERVO-XRS-quillwayer's exports as the server does, with the fake server behind the
// callback, and looks at the shared block as an outside program would: through its own view of the
// mapping.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/testing.h"
#include "quillwayer/block_name.h"
#include "quillwayer/shared_block.h"
#include "tests/support/fake_server.h"
#include "xrs/plugin_exports.h"

namespace testing_support {

using quillwayer::SharedBlock;

constexpr xrs::Word kHost = 0x5150;
constexpr size_t kBlockWords = quillwayer::kSharedBlockSize / 4;

// One word of the block by byte offset, for tables of block states.
struct BlockWord {
  size_t offset;
  uint32_t value;
};
#define QW(field, value)                                                   \
  testing_support::BlockWord {                                             \
    offsetof(quillwayer::SharedBlock, field), static_cast<uint32_t>(value) \
  }

// One expected call on the server's callback (the context is always the host handle).
struct Call {
  xrs::Word message;
  xrs::Word parameter;
  xrs::Word size;
};
inline bool operator==(const Call& a, const Call& b) {
  return a.message == b.message && a.parameter == b.parameter && a.size == b.size;
}
inline void PrintTo(const Call& c, std::ostream* os) {
  *os << "{message 0x" << std::hex << c.message << ", parameter 0x" << c.parameter << std::dec
      << " (" << static_cast<int32_t>(c.parameter) << "), size " << c.size << "}";
}
inline Call Query(xrs::Word code, xrs::Word size = 0) { return {xrs::XRS_QUERY, code, size}; }

// Field name of a word, for failure messages.
inline const char* FieldAt(size_t offset) {
  static const char* const kNames[kBlockWords] = {"mode",
                                                  "selector0E06",
                                                  "data0E06[0..3]",
                                                  "data0E06[4..7]",
                                                  "data0E06[8..11]",
                                                  "volume",
                                                  "bandwidth",
                                                  "value0B01",
                                                  "record0B01Word0",
                                                  "record0B01Word1",
                                                  "record0B01Word5",
                                                  "value0F02",
                                                  "frequency",
                                                  "signalLevelDbm",
                                                  "level0B02",
                                                  "attenuator",
                                                  "value0C02",
                                                  "request150A",
                                                  "frequencyRequest",
                                                  "muteRequest",
                                                  "commandFlags",
                                                  "power"};
  return kNames[offset / 4];
}

// A product name no other test process uses, so that parallel tests get separate blocks.
inline std::string UniqueProduct(const std::string& tag) {
  return "qwtest-" + tag + "-" + std::to_string(platform::CurrentProcessId());
}

class QuillwayerTest : public ::testing::Test {
 protected:
  ~QuillwayerTest() override {
    if (outside.view != nullptr) platform::CloseSharedMapping(outside);
    if (!blockName.empty()) platform::RemoveSharedMappingName(blockName);
    platform::SetSharedMappingFailureForTesting(platform::SharedMappingFailure::None);
  }

  // Starts the plug-in for a receiver and opens the block beside it; the fake server's record of
  // calls then starts empty.
  xrs::Word Start(const std::string& product, const std::string& model, xrs::Word host = kHost) {
    info.ProductName(product).ModelText(model);
    blockName = quillwayer::NameSharedBlock(product.substr(0, 32), model).name;
    const xrs::Word result = xrsPluginStart(host, info.data(), server.callback(), &filterWord);
    if (outside.view == nullptr) {
      outside = platform::OpenSharedMapping(blockName, quillwayer::kSharedBlockSize);
    }
    server.ClearCalls();
    return result;
  }
  void StartDdc(const std::string& tag = "ddc") { ASSERT_NE(0u, Start(UniqueProduct(tag), "DDC")); }
  // Model texts that name a G313 keep the product name, so a classic block can be unique too.
  void StartClassic() { ASSERT_NE(0u, Start(UniqueProduct("classic"), "WR-G313e")); }

  void Notify(xrs::Word message, xrs::Word parameter = 0) {
    xrsPluginNotify(kHost, message, parameter, 0, 0);
  }
  void Cycle() { Notify(xrs::CODE_0B00); }

  SharedBlock& Block() { return *static_cast<SharedBlock*>(outside.view); }
  void Write(const std::vector<BlockWord>& words) {
    for (const BlockWord& w : words) xrs::WriteWord(outside.view, w.offset, w.value);
  }
  std::vector<uint32_t> Words() {
    std::vector<uint32_t> words(kBlockWords);
    for (size_t i = 0; i < kBlockWords; ++i) words[i] = xrs::ReadWord(outside.view, i * 4);
    return words;
  }
  // The block must hold `before` with `changes` applied, and nothing else.
  void ExpectBlock(const std::vector<uint32_t>& before, const std::vector<BlockWord>& changes) {
    std::vector<uint32_t> expected = before;
    for (const BlockWord& w : changes) expected[w.offset / 4] = w.value;
    const std::vector<uint32_t> actual = Words();
    for (size_t i = 0; i < kBlockWords; ++i) {
      EXPECT_EQ(expected[i], actual[i]) << FieldAt(i * 4);
    }
  }
  std::vector<Call> Calls() {
    std::vector<Call> calls;
    for (const ServerCall& c : server.Calls()) {
      EXPECT_EQ(kHost, c.context);
      calls.push_back({c.message, c.parameter, c.size});
    }
    return calls;
  }

  FakeServer server;
  ReceiverInfoBuilder info;
  xrs::Word filterWord = 0;
  std::string blockName;
  platform::SharedMapping outside;
};

}  // namespace testing_support
