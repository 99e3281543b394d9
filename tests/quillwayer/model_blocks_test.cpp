// Receivers whose block names are fixed by their model (G305.exe, G33DDC.exe, ...): these tests
// share those names with every other process, so they run one at a time (a CTest resource lock).
#include "platform/shared_memory.h"
#include "tests/quillwayer/cycle_case.h"

namespace testing_support {
namespace {

using namespace quillwayer;

// Runs the plug-in in this process for a given product and model, then checks the calls it makes
// on the fake server and the words it leaves in the shared block. Each table row holds requests to
// write, answers to give, a number of cycles and the expected outcome, and one parameterised test
// plays every row. The separate tests below it cover what spans many cycles or needs a frequency
// range. Start comes before the writes, because it opens the outside view they go through and
// empties the record of calls.
struct ModelCase {
  const char* product;
  const char* model;
  CycleCase cycle;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.cycle.name; }
// The result becomes part of the test's name, so case names must be unique and hold only letters
// and digits.
std::string ModelCaseName(const ::testing::TestParamInfo<ModelCase>& info) {
  return info.param.cycle.name;
}

class ModelCycleTest : public QuillwayerTest, public ::testing::WithParamInterface<ModelCase> {};

// The last list of a row holds only the words that differ from the block as written. In the first
// row request150A is 2 with commandFlags 32: one call carries the 2, value0F02 becomes 2 and the
// flags 0, while request150A, not listed, must still read 2. A value of 3 or -1 sends nothing, yet
// the flags are cleared all the same.
const ModelCase kModelCases[] = {
    {"G33DDC",
     "WR-G33DDC Rack Pro",
     {"G33Bit32SendsRequest150A",
      {QW(request150A, 2), QW(commandFlags, 32)},
      {},
      1,
      {{0x150A, 2, 0}},
      {QW(value0F02, 2), QW(commandFlags, 0)}}},
    {"G35DDC",
     "WR-G35DDC",
     {"G35Bit32SendsRequest150A",
      {QW(request150A, 0), QW(value0F02, 9), QW(commandFlags, 32)},
      {},
      1,
      {{0x150A, 0, 0}},
      {QW(value0F02, 0), QW(commandFlags, 0)}}},
    {"G33DDC",
     "WR-G33DDC",
     {"G33Request150AOf3SendsNothing",
      {QW(request150A, 3), QW(commandFlags, 32)},
      {},
      1,
      {},
      {QW(commandFlags, 0)}}},
    {"G33DDC",
     "WR-G33DDC",
     {"G33Request150AOfMinus1SendsNothing",
      {QW(request150A, -1), QW(commandFlags, 32)},
      {},
      1,
      {},
      {QW(commandFlags, 0)}}},
    {"G39DDC",
     "WR-G39DDC",
     {"G39FrequencyReadBackAgrees",
      {QW(frequencyRequest, 7100000)},
      {{0x0800, {7100000}}},
      1,
      {{xrs::XRS_SET_FREQUENCY, 7100000, 0}, Query(0x0800)},
      {QW(frequency, 7100000), QW(frequencyRequest, 0)}}},
    {"G39DDC",
     "WR-G39DDC",
     {"G39FrequencyIsRetriedUntilTheReadBackAgrees",
      {QW(frequencyRequest, 7100000)},
      {{0x0800, {7000000, 7000000, 7100000}}},
      3,
      {{xrs::XRS_SET_FREQUENCY, 7100000, 0},
       Query(0x0800),
       {xrs::XRS_SET_MODE, 0, 0},
       {xrs::XRS_SET_FREQUENCY, 7100000, 0},
       Query(0x0800),
       {xrs::XRS_SET_MODE, 0, 0},
       {xrs::XRS_SET_FREQUENCY, 7100000, 0},
       Query(0x0800)},
      {QW(frequency, 7100000), QW(frequencyRequest, 0)}}},
    {"G39DDC",
     "WR-G39DDC",
     {"G39Bit32SendsNothing",
      {QW(request150A, 1), QW(commandFlags, 32)},
      {},
      1,
      {},
      {QW(commandFlags, 0)}}},
    // A product name that differs in case is another receiver: no G39 read-back.
    {"g39DDC",
     "WR-G39DDC",
     {"ProductNameInOtherCaseGetsNoModelSteps",
      {QW(frequencyRequest, 7100000)},
      {},
      1,
      {{xrs::XRS_SET_FREQUENCY, 7100000, 0}},
      {QW(frequency, 7100000), QW(frequencyRequest, 0)}}},
    {"G305",
     "WR-G305e",
     {"G305IsClassic",
      {QW(frequencyRequest, 7100000)},
      {{0x0B02, {5}}},
      1,
      {{xrs::XRS_SET_FREQUENCY, 7100000, 0}, Query(0x0B02)},
      {QW(frequency, 7100000), QW(frequencyRequest, 0), QW(level0B02, 5)}}},
    {"G315",
     "WR-G315e",
     {"G315IsClassic",
      {QW(commandFlags, 4)},
      {{0x0B02, {5}}},
      1,
      {Query(0x0B02)},
      {QW(level0B02, 5)}}},
};

TEST_P(ModelCycleTest, Table) {
  const ModelCase& c = GetParam();
  ASSERT_EQ(kHost, Start(c.product, c.model));
  ASSERT_NE(nullptr, outside.view) << blockName;
  for (const auto& answer : c.cycle.answers) server.AnswerSequence(answer.first, answer.second);
  Write(c.cycle.before);
  // Taken after the requests are written and before the first cycle, so a request the plug-in
  // leaves alone counts as unchanged.
  const std::vector<uint32_t> before = Words();
  for (int i = 0; i < c.cycle.cycles; ++i) Cycle();
  // Compares the whole sequence since Start, so an extra, missing or reordered call fails.
  EXPECT_EQ(c.cycle.calls, Calls());
  ExpectBlock(before, c.cycle.after);
}
INSTANTIATE_TEST_SUITE_P(Cases, ModelCycleTest, ::testing::ValuesIn(kModelCases), ModelCaseName);

TEST_F(QuillwayerTest, G33RereadsValue0F02WithTheFrequency) {
  ASSERT_EQ(kHost, Start("G33DDC", "WR-G33DDC"));
  server.Answer(0x0F02, 2);
  server.Answer(0x0800, 7000000);
  // Sixty cycles pass unchecked; the record is then emptied so that the 61st is compared alone.
  for (int cycle = 1; cycle < 61; ++cycle) Cycle();
  server.ClearCalls();
  Cycle();
  EXPECT_EQ((std::vector<Call>{Query(0x0F02), Query(0x0800)}), Calls());
  EXPECT_EQ(2u, Block().value0F02);
}

// A G39 frequency whose read-back never agrees is sent a bounded number of times, then given up
// with the receiver's own frequency in the block; one outside the range is never sent at all.
TEST_F(QuillwayerTest, G39RetryEndsAfterTwentySends) {
  // The range is in kHz, here 25 MHz to 3.5 GHz, while requests are in Hz. It is set before Start,
  // which hands info to the plug-in.
  info.FrequencyRange(25000, 3500000);
  ASSERT_EQ(kHost, Start("G39DDC", "WR-G39DDC"));
  server.Answer(0x0800, 145000000);
  Write({QW(frequencyRequest, 145500000)});
  // Thirty cycles are more than the twenty sends allowed, so a retry that did not stop would show
  // in the counts.
  for (int cycle = 0; cycle < 30; ++cycle) Cycle();
  EXPECT_EQ(20u, server.CallsWithMessage(xrs::XRS_SET_FREQUENCY).size());
  // The mode is set before each retry but not before the first send, hence one fewer than the
  // frequency calls.
  EXPECT_EQ(19u, server.CallsWithMessage(xrs::XRS_SET_MODE).size());
  EXPECT_EQ(0u, Block().frequencyRequest);
  EXPECT_EQ(145000000u, Block().frequency);

  // A new request starts its own count, and one the receiver confirms ends at once.
  server.ClearCalls();
  server.Answer(0x0800, 430000000);
  Write({QW(frequencyRequest, 430000000)});
  Cycle();
  EXPECT_EQ(1u, server.CallsWithMessage(xrs::XRS_SET_FREQUENCY).size());
  EXPECT_EQ(0u, Block().frequencyRequest);
}

TEST_F(QuillwayerTest, G39FrequencyOutsideTheRangeIsNeverSent) {
  info.FrequencyRange(25000, 3500000);
  ASSERT_EQ(kHost, Start("G39DDC", "WR-G39DDC"));
  server.Answer(0x0800, 145000000);
  // 1000 Hz lies far below the lower bound of 25000 kHz.
  Write({QW(frequencyRequest, 1000)});
  for (int cycle = 0; cycle < 3; ++cycle) Cycle();
  EXPECT_TRUE(server.CallsWithMessage(xrs::XRS_SET_FREQUENCY).empty());
  EXPECT_TRUE(server.CallsWithMessage(xrs::XRS_SET_MODE).empty());
  EXPECT_EQ(0u, Block().frequencyRequest);
  EXPECT_EQ(145000000u, Block().frequency) << "the receiver's own frequency, read back";
}

// The names outside programs open, for the models with fixed names.
TEST_F(QuillwayerTest, ClassicModelsCreateTheirFixedNames) {
  for (const char* model : {"G305", "G315"}) {
    SCOPED_TRACE(model);
    ASSERT_EQ(kHost, Start("anything", std::string("WR-") + model));
    EXPECT_EQ(std::string(model) + ".exe", blockName);
    EXPECT_NE(nullptr, outside.view);
    // Start opens a view only when none is held, so the first model's view has to go before the
    // second pass.
    platform::CloseSharedMapping(outside);
    Notify(xrs::PN_CLOSE);
  }
}

}  // namespace
}  // namespace testing_support
