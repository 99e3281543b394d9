// A block that cannot be made, and an existing mapping that is too small.
#include "platform/testing.h"
#include "tests/quillwayer/quillwayer_fixture.h"

namespace testing_support {
namespace {

using platform::SharedMappingFailure;

struct FailureCase {
  const char* name;
  SharedMappingFailure failure;
};
class BlockFailureTest : public QuillwayerTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// Without a block the plug-in stays started, does nothing but the close steps, and tries again at
// the next start after a close.
TEST_P(BlockFailureTest, StartedWithoutABlockUntilTheNextStart) {
  platform::SetSharedMappingFailureForTesting(GetParam().failure);
  const std::string product = UniqueProduct(GetParam().name);
  EXPECT_EQ(kHost, Start(product, "DDC"));
  EXPECT_EQ(nullptr, outside.view) << "nothing is left under the name, no handle is kept open";

  Notify(xrs::CODE_0B00);
  Notify(xrs::PNR_FREQUENCY, 7000000);
  EXPECT_TRUE(server.Calls().empty());

  platform::SetSharedMappingFailureForTesting(SharedMappingFailure::None);
  EXPECT_EQ(0u, Start(product, "DDC", 0x66)) << "the callback is still held";
  Notify(xrs::PN_CLOSE);
  ASSERT_EQ(1u, server.Calls().size()) << "the close is acknowledged without a block";
  EXPECT_EQ(0x4000u, server.Calls()[0].message);
  EXPECT_EQ(21u, server.Calls()[0].size);

  EXPECT_EQ(0x66u, Start(product, "DDC", 0x66));
  EXPECT_NE(nullptr, outside.view);
}
INSTANTIATE_TEST_SUITE_P(Cases, BlockFailureTest,
                         ::testing::Values(FailureCase{"CreateFails", SharedMappingFailure::Create},
                                           FailureCase{"MapFails", SharedMappingFailure::Map}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// An outside program created a smaller object of the same name: the plug-in's block still holds all
// 88 bytes, which another program can open and read in full.
TEST_F(QuillwayerTest, SmallerExistingMappingStillGivesAWholeBlock) {
  const std::string product = UniqueProduct("small");
  platform::SharedMapping small = platform::CreateOrOpenSharedMapping(product + ".exe", 16);
  ASSERT_NE(nullptr, small.view);
  ASSERT_EQ(kHost, Start(product, "DDC"));
  ASSERT_NE(nullptr, outside.view) << "an 88-byte view of the block can be opened";
  Notify(xrs::PN_POWER, 1);
  Write({QW(frequencyRequest, 7100000), QW(muteRequest, 2)});
  Notify(xrs::CODE_0B00);
  EXPECT_EQ(1u, Block().power);
  EXPECT_EQ(7100000u, Block().frequency);
  EXPECT_EQ(0u, Block().frequencyRequest);
  EXPECT_EQ(0u, Block().muteRequest);
  platform::CloseSharedMapping(small);
}

}  // namespace
}  // namespace testing_support
