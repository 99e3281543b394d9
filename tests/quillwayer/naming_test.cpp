// The block's name and the receiver family, the rule outside programs rely on to find the block.
#include <gtest/gtest.h>

#include "quillwayer/block_name.h"

namespace {

struct NamingCase {
  const char* product;
  const char* model;
  const char* name;
  bool ddc;
};

class NamingTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NamingTest, NameAndFamily) {
  const NamingCase& c = GetParam();
  const quillwayer::BlockIdentity identity = quillwayer::NameSharedBlock(c.product, c.model);
  EXPECT_EQ(c.name, identity.name);
  EXPECT_EQ(c.ddc, identity.ddc);
}

const std::string k32(32, 'X');

INSTANTIATE_TEST_SUITE_P(
    Cases, NamingTest,
    ::testing::Values(NamingCase{"G305e", "WR-G305e", "G305.exe", false},
                      NamingCase{"G315i", "WR-G315i", "G315.exe", false},
                      NamingCase{"G313e", "WR-G313e", "G313e", false},
                      NamingCase{"G33DDC", "WR-G33DDC", "G33DDC.exe", true},
                      // First match wins: G305, then G313, then G315.
                      NamingCase{"x", "G315 and G305", "G305.exe", false},
                      NamingCase{"x", "G315 G313", "x", false},
                      NamingCase{"G3130.exe", "WR-G315e", "G3130.exe", false},
                      NamingCase{"G3130.exe", "anything", "G3130.exe", false},
                      NamingCase{"G3130.exe", "WR-G305", "G305.exe", false},
                      NamingCase{"G3130", "anything", "G3130.exe", true},
                      // Case-sensitive: a lower-case model number names no classic receiver.
                      NamingCase{"g305", "wr-g305", "g305.exe", true},
                      NamingCase{"", "", ".exe", true}, NamingCase{"", "G313", "", false},
                      NamingCase{"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "DDC",
                                 "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX.exe", true}));

}  // namespace
