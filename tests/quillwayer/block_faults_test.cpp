// A block that cannot be made, and an existing mapping that is too small.
#include "platform/shared_memory.h"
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

namespace testing_support {
namespace {

// An object under the block's name that another user made, or that others may read or write, is
// not taken: the plug-in runs without a block, leaves the object as it is and says why on stderr.
struct ForeignCase {
  const char* name;
  bool otherOwner;
  uint32_t mode;
};
class ForeignObjectTest : public QuillwayerTest,
                          public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignObjectTest, IsNotTaken) {
  const ForeignCase& c = GetParam();
  const std::string product = UniqueProduct(c.name);  // within the 32 characters the plug-in reads
  blockName = product + ".exe";
  outside = platform::CreateOrOpenSharedMapping(blockName, quillwayer::kSharedBlockSize);
  ASSERT_NE(nullptr, outside.view);
  if (!platform::SetSharedMappingAccessForTesting(blockName, c.otherOwner, c.mode)) {
    GTEST_SKIP() << "POSIX only, and another owner needs root: Windows names have no owner or "
                    "mode the plug-in could check";
  }
  Write({QW(frequencyRequest, 7100000), QW(power, 0x5A5A)});
  const std::vector<uint32_t> planted = Words();
  // Whether this process can still open it by name (root without the right to pass over others'
  // modes cannot), to see below that the name stays.
  platform::SharedMapping probe = platform::OpenSharedMapping(blockName, 88);
  const bool openable = probe.view != nullptr;
  platform::CloseSharedMapping(probe);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kHost, Start(product, "DDC"));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, said.find("\"" + blockName + "\" exists and ")) << said;
  EXPECT_NE(std::string::npos, said.find("running without a block")) << said;
  Notify(xrs::PNR_FREQUENCY, 7000000);
  Notify(xrs::CODE_0B00);
  EXPECT_TRUE(server.Calls().empty()) << "no request from a block that is not ours";
  EXPECT_EQ(planted, Words()) << "the object is left as it was";

  Notify(xrs::PN_CLOSE);
  platform::SharedMapping still = platform::OpenSharedMapping(blockName, 88);
  EXPECT_EQ(openable, still.view != nullptr) << "another's name is not removed";
  platform::CloseSharedMapping(still);
}
INSTANTIATE_TEST_SUITE_P(Cases, ForeignObjectTest,
                         ::testing::Values(ForeignCase{"AllMayWrite", false, 0666},
                                           ForeignCase{"GroupMayRead", false, 0640},
                                           ForeignCase{"OtherOwner", true, 0600},
                                           ForeignCase{"OtherAllMayRead", true, 0644}),
                         [](const ::testing::TestParamInfo<ForeignCase>& info) {
                           return std::string(info.param.name);
                         });

// A block shrunk under the plug-in is grown back before the next notification touches it: the
// process lives on (it would die of SIGBUS) and requests are carried out again.
TEST_F(QuillwayerTest, ShrunkBlockIsGrownBackNotACrash) {
  StartDdc("shrunk");
  ASSERT_NE(nullptr, outside.view);
  if (!platform::ShrinkSharedMappingForTesting(blockName, 0)) {
    GTEST_SKIP() << "POSIX only: a Windows mapping's size is fixed when it is made";
  }
  Notify(xrs::PNR_FREQUENCY, 7000000);
  Notify(xrs::CODE_0B00);
  EXPECT_EQ(7000000u, Block().frequency);
  ASSERT_TRUE(platform::ShrinkSharedMappingForTesting(blockName, 40));
  Notify(xrs::CODE_0B00);
  Write({QW(frequencyRequest, 7100000)});
  Notify(xrs::CODE_0B00);
  ASSERT_EQ(1u, server.CallsWithMessage(xrs::XRS_SET_FREQUENCY).size());
  EXPECT_EQ(7100000u, server.CallsWithMessage(xrs::XRS_SET_FREQUENCY)[0].parameter);
}

}  // namespace
}  // namespace testing_support
