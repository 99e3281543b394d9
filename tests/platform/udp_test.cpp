// The platform layer's UDP datagrams: what kvt-follow's broadcast source relies on.
#include <gtest/gtest.h>

#include <string>

#include "platform/network.h"

namespace {

// Sends datagrams from one loopback UDP socket to another and checks what the receiver is told
// about each. The fixture opens both sockets anew for every test and keeps the receiver's port in
// port_, which the sends are addressed to. Receives that expect a datagram wait up to kWaitMs; the
// time-out test passes its own short wait.
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kWaitMs = 10000;  // a datagram on loopback comes at once; the bound is for a
                                     // loaded machine

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    // Port 0 leaves the choice of a free port to the system, so runs side by side do not collide;
    // LocalPort below reads back which one it was.
    receiver_ = platform::OpenUdpSocket(kLoopback, 0);
    sender_ = platform::OpenUdpSocket(kLoopback, 0);
    ASSERT_NE(platform::kInvalidSocket, receiver_) << platform::LastNetErrorText();
    ASSERT_NE(platform::kInvalidSocket, sender_) << platform::LastNetErrorText();
    port_ = platform::LocalPort(receiver_);
    ASSERT_NE(0, port_);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so either handle may still be invalid
    // here.
    if (receiver_ != platform::kInvalidSocket) platform::CloseSocket(receiver_);
    if (sender_ != platform::kInvalidSocket) platform::CloseSocket(sender_);
    platform::NetCleanup();
  }

  platform::SocketHandle receiver_ = platform::kInvalidSocket;
  platform::SocketHandle sender_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

TEST_F(UdpTest, ADatagramArrivesWholeWithItsSender) {
  const std::string text = "<RadioInfo/>";
  ASSERT_TRUE(platform::SendDatagram(sender_, kLoopback, port_, text.data(),
                                     static_cast<int>(text.size())));
  char buffer[64];
  platform::Datagram datagram;
  ASSERT_EQ(platform::DatagramResult::Received,
            platform::ReceiveDatagram(receiver_, buffer, sizeof buffer, kWaitMs, &datagram));
  // The buffer is neither cleared nor terminated, so the text is built from the reported length.
  EXPECT_EQ(text, std::string(buffer, static_cast<size_t>(datagram.length)));
  EXPECT_EQ(kLoopback, datagram.fromAddress);
  EXPECT_EQ(platform::LocalPort(sender_), datagram.fromPort);
}

TEST_F(UdpTest, ADatagramLongerThanTheBufferIsToldApartAndTheNextComesWhole) {
  const std::string big(3000, 'x'), small = "ok";
  ASSERT_TRUE(
      platform::SendDatagram(sender_, kLoopback, port_, big.data(), static_cast<int>(big.size())));
  // Both datagrams are queued before the first read: if the 2900 bytes that do not fit stayed
  // behind, the second receive would return them instead of "ok".
  ASSERT_TRUE(platform::SendDatagram(sender_, kLoopback, port_, small.data(),
                                     static_cast<int>(small.size())));
  char buffer[100];
  platform::Datagram datagram;
  ASSERT_EQ(platform::DatagramResult::TooLong,
            platform::ReceiveDatagram(receiver_, buffer, sizeof buffer, kWaitMs, &datagram));
  // The length is what was stored in the buffer, 100, not the 3000 that were sent.
  EXPECT_EQ(100, datagram.length);
  ASSERT_EQ(platform::DatagramResult::Received,
            platform::ReceiveDatagram(receiver_, buffer, sizeof buffer, kWaitMs, &datagram));
  EXPECT_EQ(small, std::string(buffer, static_cast<size_t>(datagram.length)));
}

TEST_F(UdpTest, NothingWithinTheTimeOutIsATimeOut) {
  char buffer[16];
  platform::Datagram datagram;
  // This wait always runs its full length, so it is 50 ms rather than kWaitMs.
  EXPECT_EQ(platform::DatagramResult::TimedOut,
            platform::ReceiveDatagram(receiver_, buffer, sizeof buffer, 50, &datagram));
}

TEST_F(UdpTest, APortInUseIsNotShared) {
  // receiver_ has held port_ since SetUp, so a second socket on it must be refused.
  EXPECT_EQ(platform::kInvalidSocket, platform::OpenUdpSocket(kLoopback, port_));
  EXPECT_FALSE(platform::LastNetErrorText().empty());
}

}  // namespace
