// CopyReceiverInfo: the copy's pointer fields point into the copy, null fields stay null, and a
// block too short for its pointer fields is not copied.
#include "kvtbridge/receiver_info_copy.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/fake_server.h"

using testing_support::ReceiverInfoBuilder;
using xrs::Word;

namespace {

// The test owns the copies it makes.
using Copy = std::unique_ptr<uint8_t[]>;

TEST(CopyReceiverInfoTest, PointerFieldsFollowTheCopy) {
  ReceiverInfoBuilder source(512);
  source.ProductName("G313e");
  // Every field gets a target of its own, 300, 304, 308 and so on, so a field adjusted with
  // another field's offset shows up as a mismatch.
  for (size_t i = 0; i < std::size(xrs::receiver_info::kPointerFields); ++i) {
    source.PointerField(xrs::receiver_info::kPointerFields[i], 300 + 4 * i);
  }
  // Has to follow the loop, which sets pointer fields and could put an offset back over the null.
  source.NullPointer(236);

  const Copy owner(kvtbridge::CopyReceiverInfo(source.data()));
  const uint8_t* copy = owner.get();
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(source.data(), static_cast<const void*>(copy));
  for (size_t i = 0; i < std::size(xrs::receiver_info::kPointerFields); ++i) {
    const size_t field = xrs::receiver_info::kPointerFields[i];
    // The expected address is worked out from the copy, not the source, so a pointer still aimed
    // at the source block fails here; the null field must stay 0 instead of becoming an address.
    const Word expected = field == 236 ? 0 : xrs::PointerWord(copy + 300 + 4 * i);
    EXPECT_EQ(expected, xrs::ReadWord(copy, field)) << "field at " << field;
  }
  // Everything else is copied as it was.
  EXPECT_EQ(512u, xrs::ReadWord(copy, 0));
  EXPECT_EQ("G313e", kvtbridge::ReceiverInfoText(copy, xrs::receiver_info::kProductName));
}

TEST(CopyReceiverInfoTest, FrequencyRangeThreeHundredBytesIn) {
  ReceiverInfoBuilder source(512);
  source.FrequencyRange(100, 30000, 300);
  const Copy owner(kvtbridge::CopyReceiverInfo(source.data()));
  const uint8_t* copy = owner.get();
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(xrs::PointerWord(copy + 300), xrs::ReadWord(copy, xrs::receiver_info::kFrequencyRange));
  const uint8_t* range = kvtbridge::PointedRecord(copy, xrs::receiver_info::kFrequencyRange, 8);
  // Fatal on a mismatch, because the next check reads through this pointer.
  ASSERT_EQ(copy + 300, range);
  EXPECT_EQ(30000u, xrs::ReadWord(range, 4));
}

TEST(CopyReceiverInfoTest, NullSourceGivesNoCopy) {
  EXPECT_EQ(nullptr, kvtbridge::CopyReceiverInfo(nullptr));
}

TEST(CopyReceiverInfoTest, BlockShorterThanItsPointerFieldsGivesNoCopy) {
  // 387 is one byte short of what the pointer fields need; 388, below, is the smallest size that
  // gives a copy.
  for (Word size : {0u, 4u, 200u, 387u}) {
    ReceiverInfoBuilder source(size);
    EXPECT_EQ(nullptr, Copy(kvtbridge::CopyReceiverInfo(source.data()))) << "size " << size;
  }
  ReceiverInfoBuilder exact(388);
  EXPECT_NE(nullptr, Copy(kvtbridge::CopyReceiverInfo(exact.data())));
}

TEST(CopyReceiverInfoTest, PointerOutsideTheBlockIsNotFollowed) {
  ReceiverInfoBuilder source(512);
  source.PointerField(xrs::receiver_info::kFrequencyRange, 508);  // 4 bytes left, 8 needed
  source.Word(xrs::receiver_info::kIfShiftLimits, 0x10);          // nowhere near the block
  const Copy owner(kvtbridge::CopyReceiverInfo(source.data()));
  const uint8_t* copy = owner.get();
  ASSERT_NE(nullptr, copy);
  // The length asked for decides: 508 + 8 is 516, past the 512-byte block, while 508 + 4 ends
  // exactly at 512, so the last check below gets its record.
  EXPECT_EQ(nullptr, kvtbridge::PointedRecord(copy, xrs::receiver_info::kFrequencyRange, 8));
  EXPECT_EQ(nullptr, kvtbridge::PointedRecord(copy, xrs::receiver_info::kIfShiftLimits, 24));
  EXPECT_NE(nullptr, kvtbridge::PointedRecord(copy, xrs::receiver_info::kFrequencyRange, 4));
}

TEST(CopyReceiverInfoTest, TextWithoutZeroStopsAtTheBlockEnd) {
  ReceiverInfoBuilder block(120);
  // The text runs on past the stated size of 120, up to offset 199, so a reader that looked only
  // for a zero byte would return more than the 76 characters expected.
  for (size_t offset = 44; offset < 200; ++offset) block.bytes()[offset] = 'x';
  EXPECT_EQ(std::string(120 - 44, 'x'), kvtbridge::ReceiverInfoText(block.bytes(), 44));
  // An offset equal to the size has no byte left to read and gives an empty text.
  EXPECT_EQ("", kvtbridge::ReceiverInfoText(block.bytes(), 120));
}

}  // namespace
