// A row of a cycle table: the block before, the server's answers, the calls the cycles must make in
// order, and what must have changed in the block afterwards (every other word must be unchanged).
#pragma once

#include <ostream>
#include <utility>
#include <vector>

#include "tests/quillwayer/quillwayer_fixture.h"

namespace testing_support {

struct CycleCase {
  const char* name;
  std::vector<BlockWord> before;
  std::vector<std::pair<xrs::Word, std::vector<xrs::Word>>> answers;
  int cycles;
  std::vector<Call> calls;
  std::vector<BlockWord> after;
};
inline void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }
inline std::string CaseName(const ::testing::TestParamInfo<CycleCase>& info) {
  return info.param.name;
}

class CycleTableTest : public QuillwayerTest, public ::testing::WithParamInterface<CycleCase> {
 protected:
  void Run() {
    const CycleCase& c = GetParam();
    for (const auto& answer : c.answers) server.AnswerSequence(answer.first, answer.second);
    Write(c.before);
    const std::vector<uint32_t> before = Words();
    for (int i = 0; i < c.cycles; ++i) Cycle();
    EXPECT_EQ(c.calls, Calls());
    ExpectBlock(before, c.after);
  }
};

}  // namespace testing_support
