// The socket layer on its own: its thrown texts and SocketCount.
#include "kvtbridge/socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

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
