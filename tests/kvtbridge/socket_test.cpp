// The socket layer on its own: its thrown texts and SocketCount.
#include "kvtbridge/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/network.h"
#include "platform/testing.h"
#include "tests/support/tcp_client.h"

namespace {

using kvtbridge::kPort;

// Runs an action and returns the text it threw. Only plain const char* texts are caught, as that
// is what the socket layer throws; another exception type escapes and fails the test. The tests
// run both ends on one thread: a SocketServer listens on kPort, a TcpClient connects, and Accept
// hands over the server's end. They share the port and the count behind SocketCount, so each has
// to release its sockets before the next one starts.
std::string Thrown(const std::function<void()>& action) {
  try {
    action();
  } catch (const char* text) {
    return text;
  }
  return "(nothing)";
}

TEST(SocketServerTest, CountsItselfAndAcceptedConnections) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  EXPECT_EQ(1, kvtbridge::SocketCount());
  // The connections wait in the server's backlog, so one thread can open both before it accepts
  // either.
  testing_support::TcpClient a, b;
  std::unique_ptr<kvtbridge::Socket> first(server.Accept());
  std::unique_ptr<kvtbridge::Socket> second(server.Accept());
  // The server and the two accepted sockets; the clients' own ends are not counted.
  EXPECT_EQ(3, kvtbridge::SocketCount());
  first->Close();
  EXPECT_EQ(2, kvtbridge::SocketCount());
  first.reset();  // releasing a closed socket neither closes nor counts it again
  EXPECT_EQ(2, kvtbridge::SocketCount());
  // This one was never closed by hand, so its destructor has to close it and take it off the
  // count.
  second.reset();
  EXPECT_EQ(1, kvtbridge::SocketCount());
}

TEST(SocketServerTest, APortAlreadyBoundThrowsAndLeavesNoSocket) {
  kvtbridge::SocketServer first(kPort, 5, 0);
  EXPECT_EQ("INVALID_SOCKET", Thrown([] { kvtbridge::SocketServer second(kPort, 5, 0); }));
  // The second constructor threw, so its destructor never runs: the constructor itself has to give
  // back what it had opened.
  EXPECT_EQ(1, kvtbridge::SocketCount());
}

TEST(SocketServerTest, NetworkThatCannotStartThrowsAndCountsNothing) {
  platform::SetNetStartupFailureForTesting(true);
  EXPECT_EQ("Could not start WSA", Thrown([] { kvtbridge::SocketServer server(kPort, 5, 0); }));
  // The switch outlives this test, so it must be turned off again or later servers could not
  // start.
  platform::SetNetStartupFailureForTesting(false);
  EXPECT_EQ(0, kvtbridge::SocketCount());
}

TEST(SocketServerTest, EachThrownTextIsKnownByItsKind) {
  const auto kindThrown = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const char* text) {
      return kvtbridge::SocketErrorOf(text);
    }
    return kvtbridge::SocketError::Other;
  };
  kvtbridge::SocketServer first(kPort, 5, 0);
  EXPECT_EQ(kvtbridge::SocketError::SocketNotMade,
            kindThrown([] { kvtbridge::SocketServer second(kPort, 5, 0); }));
  first.Close();
  platform::SetNetStartupFailureForTesting(true);
  EXPECT_EQ(kvtbridge::SocketError::NetworkNotStarted,
            kindThrown([] { kvtbridge::SocketServer server(kPort, 5, 0); }));
  platform::SetNetStartupFailureForTesting(false);
  // The same words from elsewhere are not the socket layer's.
  const std::string sameWords = "INVALID_SOCKET";
  EXPECT_EQ(kvtbridge::SocketError::Other, kvtbridge::SocketErrorOf(sameWords.c_str()));
}

TEST(SocketServerTest, NonBlockingAcceptWithoutClientGivesNoSocket) {
  kvtbridge::SocketServer server(kPort, 5, 1);
  // With 1 as the third argument Accept does not wait, and having no client is a null result and
  // not a throw.
  EXPECT_EQ(nullptr, server.Accept());
}

TEST(SocketServerTest, AcceptOnAClosedServerThrows) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  if (platform::InterruptAccept(server.Handle())) server.ForgetClosedHandle();
  EXPECT_EQ("Invalid Socket", Thrown([&] { server.Accept(); }));
}

TEST(SocketTest, LinesKeepTheirBytesAndNothingBeyondTheLfIsRead) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  // The length is needed because the text holds a NUL: without it the string would end after 11
  // bytes. The parts are 10, 4, 1 and 4 bytes, 19 in all.
  client.Send(std::string("GET FREQ\r\nA\0B\n\nQUIT", 19));
  // Ends the stream, so the last line can be returned without an LF instead of being waited for.
  client.ShutdownSend();
  EXPECT_EQ("GET FREQ\r\n", socket->ReceiveLine());
  EXPECT_EQ(std::string("A\0B\n", 4), socket->ReceiveLine());
  EXPECT_EQ("\n", socket->ReceiveLine());
  EXPECT_EQ("QUIT", socket->ReceiveLine());
  // An empty result can only mean the end of the connection, since a blank line comes back as its
  // LF.
  EXPECT_EQ("", socket->ReceiveLine());
}

// A line over the cap is thrown away through its LF, wherever that LF falls against the chunks the
// rest of the line is drained in; the line after it arrives whole, and one cut off by the end of
// the stream gives the empty end-of-connection result.
class OverlongLineTest : public ::testing::TestWithParam<size_t> {};

TEST_P(OverlongLineTest, IsDroppedThroughItsLfAndTheNextLineIsWhole) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  const std::string overlong(GetParam(), 'x');
  // The last overlong line has no LF, so draining it runs into the end of the stream.
  client.Send(overlong + "\nGET FREQ\n" + overlong + "\nQUIT\n" + overlong);
  client.ShutdownSend();
  EXPECT_EQ("GET FREQ\n", socket->ReceiveLine());
  EXPECT_EQ("QUIT\n", socket->ReceiveLine());
  EXPECT_EQ("", socket->ReceiveLine());
  EXPECT_EQ("", socket->ReceiveLine());
}

// Counted in runs of kMaxLineBytes, the LF is in turn the first, second and last byte of the
// second run, the first of the third, and the 18th of the fourth. The smallest value is over the
// cap only because the LF counts as well.
INSTANTIATE_TEST_SUITE_P(BytesBeforeTheLf, OverlongLineTest,
                         ::testing::Values(kvtbridge::kMaxLineBytes, kvtbridge::kMaxLineBytes + 1,
                                           2 * kvtbridge::kMaxLineBytes - 1,
                                           2 * kvtbridge::kMaxLineBytes,
                                           3 * kvtbridge::kMaxLineBytes + 17));

TEST(SocketTest, TheLongestLineArrivesWholeAndTheNextByteStaysInTheSocket) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  const std::string longest(kvtbridge::kMaxLineBytes - 1, 'y');
  client.Send(longest + "\n" + longest + "\nQUIT\nafter quit");
  EXPECT_EQ(longest + "\n", socket->ReceiveLine());
  EXPECT_EQ(longest + "\n", socket->ReceiveLine());
  EXPECT_EQ("QUIT\n", socket->ReceiveLine());
  char rest[32];
  EXPECT_EQ("after quit", std::string(rest, platform::Peek(socket->Handle(), rest, sizeof rest)));
}

// Receive calls per line, counted through the platform: a peek and a receive per chunk that
// arrives. One call per byte would need nine for "GET FREQ\n".
TEST(SocketTest, ALineThatArrivedWholeTakesTwoReceiveCalls) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  client.Send("GET FREQ\nGET MODE");
  const uint32_t before = platform::ReceiveCallsForTesting();
  EXPECT_EQ("GET FREQ\n", socket->ReceiveLine());
  EXPECT_EQ(2u, platform::ReceiveCallsForTesting() - before);
  char rest[16];
  EXPECT_EQ("GET MODE", std::string(rest, platform::Peek(socket->Handle(), rest, sizeof rest)));
}

TEST(SocketTest, ManyLinesInOnePacketTakeTwoReceiveCallsEach) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  constexpr int kLines = 200;
  std::string packet;
  for (int i = 0; i < kLines; ++i) packet += "GET FREQ " + std::to_string(i) + "\r\n";
  client.Send(packet);
  const uint32_t before = platform::ReceiveCallsForTesting();
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ("GET FREQ " + std::to_string(i) + "\r\n", socket->ReceiveLine());
  }
  EXPECT_EQ(2u * kLines, platform::ReceiveCallsForTesting() - before);
}

// Each byte is sent only once the session waits for it, so every byte is a chunk of its own: the
// line still comes whole, with no more than a peek and a receive per byte.
TEST(SocketTest, ALineInOneBytePacketsTakesAtMostTwoCallsPerByte) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  const std::string line = "SET FREQ 7100000\n";
  const uint32_t before = platform::ReceiveCallsForTesting();
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; i < line.size(); ++i) {
      // The receiver's peek for byte i has begun once its calls for the bytes before are made.
      while (platform::ReceiveCallsForTesting() - before < 2 * i + 1 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      client.Send(line.substr(i, 1));
    }
  });
  EXPECT_EQ(line, socket->ReceiveLine());
  sender.join();
  EXPECT_LE(platform::ReceiveCallsForTesting() - before, 2u * line.size());
}

TEST(SocketTest, SendLineAddsOneLfInOneSend) {
  kvtbridge::SocketServer server(kPort, 5, 0);
  testing_support::TcpClient client;
  std::unique_ptr<kvtbridge::Socket> socket(server.Accept());
  socket->SendLine("OK");
  socket->SendLine("a\n\rb");
  // 3 bytes for the first line and 5 for the second: an LF or CR inside the text goes out
  // unchanged.
  EXPECT_EQ("OK\na\n\rb\n", client.Read(8));
}

}  // namespace
