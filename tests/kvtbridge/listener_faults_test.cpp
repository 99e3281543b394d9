// The listener against what it cannot control: accept errors (descriptors run out, buffers run out,
// a connection reset before it is taken) and a port that another program holds when it starts. It
// serves again as soon as the cause is gone, and says what happened in the DEBUG log.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kvtbridge/listener_thread.h"
#include "kvtbridge/socket.h"
#include "platform/network.h"
#include "platform/testing.h"
#include "tests/kvtbridge/tcp_fixture.h"
#include "tests/support/temp_directory.h"

namespace fs = std::filesystem;
using testing_support::Eventually;
using testing_support::kBuildReply;
using testing_support::KvtTcpTest;
using testing_support::TcpClient;

namespace {

const std::string kPortText = std::to_string(kvtbridge::kPort);

// Each test writes its logs into a directory of its own.
class ListenerFaultsTest : public KvtTcpTest {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("kvt_listener_faults_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }

  // The DEBUG log's lines after a notification has written what the listener had to say, without
  // their date and time.
  std::vector<std::string> DebugLines() {
    Notify(kHost, xrs::PNR_VOLUME, 12);
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().find("_DEBUG_") == std::string::npos) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t second = line.find(',', line.find(',') + 1);
        lines.push_back(second == std::string::npos ? line : line.substr(second + 1));
      }
    }
    return lines;
  }
  static int Matching(const std::vector<std::string>& lines, const std::string& pattern) {
    int count = 0;
    for (const std::string& line : lines) count += std::regex_match(line, std::regex(pattern));
    return count;
  }

  fs::path dir_;
};

struct AcceptFaultCase {
  platform::AcceptFault fault;
  const char* name;  // the POSIX name; Windows puts WSA before it
};

void PrintTo(const AcceptFaultCase& c, std::ostream* out) { *out << c.name; }

class AcceptFaultTest : public ListenerFaultsTest,
                        public ::testing::WithParamInterface<AcceptFaultCase> {};

// The seam fails the listener's next accepts as the system would, before a client that waits in
// the backlog is taken: the client is answered once the errors stop, and the burst is written once.
TEST_P(AcceptFaultTest, ARunOfAcceptErrorsPausesTheListenerAndTheWaitingClientIsServed) {
  constexpr int kFailures = 5;
  platform::SetAcceptFaultForTesting(GetParam().fault, kFailures);
  Start(kHost);
  auto client = Connect();
  EXPECT_EQ(kBuildReply, client->Ask("GET VERSION"));
  auto another = Connect();
  EXPECT_EQ("2\n", another->Ask("GET ACTIVE CONNECTIONS"));

  const std::vector<std::string> lines = DebugLines();
  EXPECT_EQ(1, Matching(lines, std::string("Listener,Accept Failed,(WSA)?") + GetParam().name +
                                   " \\([0-9]+\\)"));
  EXPECT_EQ(1, Matching(lines, "Listener,Accepting Again," + std::to_string(kFailures)));
}

INSTANTIATE_TEST_SUITE_P(
    WindowsErrorCodes, AcceptFaultTest,
    ::testing::Values(AcceptFaultCase{platform::AcceptFault::TooManyFiles, "EMFILE"},
                      AcceptFaultCase{platform::AcceptFault::NoBuffers, "ENOBUFS"},
                      AcceptFaultCase{platform::AcceptFault::ConnectionReset, "ECONNRESET"}),
    [](const ::testing::TestParamInfo<AcceptFaultCase>& info) {
      return std::string(info.param.name);
    });

// The real thing: the process at its descriptor limit. The client that arrives then waits in the
// backlog; once descriptors are free it is answered, and so is the next.
TEST_F(ListenerFaultsTest, AtTheDescriptorLimitClientsWaitAndAreServedOnceDescriptorsAreFree) {
  Start(kHost);
  auto first = Connect();
  ASSERT_EQ("1\n", first->Ask("GET ACTIVE CONNECTIONS"));
  if (!platform::LimitOpenFilesForTesting(64)) {
    GTEST_SKIP() << "Windows has no descriptor limit to reach (AcceptFaultTest covers WSAEMFILE)";
  }
  kvtbridge::TakeListenerNotices();
  std::vector<platform::SocketHandle> fillers;
  for (int i = 0; i < 100; ++i) {
    const platform::SocketHandle filler = platform::CreateTcpSocket();
    if (filler == platform::kInvalidSocket) break;
    fillers.push_back(filler);
  }
  ASSERT_LT(fillers.size(), 100u);
  // One descriptor for the client; none is left for the listener to take its connection with.
  platform::CloseSocket(fillers.back());
  fillers.pop_back();
  TcpClient waiting(testing_support::kKvtPort, 30000);
  ASSERT_TRUE(waiting.connected());
  waiting.Send("GET VERSION\n");
  std::string seen;
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& notice : kvtbridge::TakeListenerNotices()) seen += notice + "\n";
    return seen.find("Listener,Accept Failed,EMFILE") != std::string::npos;
  }));

  for (platform::SocketHandle filler : fillers) platform::CloseSocket(filler);
  EXPECT_EQ(kBuildReply, waiting.ReadLine());
  auto next = Connect();
  EXPECT_EQ("3\n", next->Ask("GET ACTIVE CONNECTIONS"));
}

// Another program holds the port when the plug-in starts: KVTBridge tries again in the background
// and serves once it is free, with both in the DEBUG log.
TEST_F(ListenerFaultsTest, APortHeldAtTheStartIsTakenOnceFreed) {
  ASSERT_TRUE(platform::NetStartup());
  const platform::SocketHandle other = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::BindAnyIPv4(other, testing_support::kKvtPort));
  ASSERT_TRUE(platform::Listen(other, 5));

  Start(kHost);
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    lines = DebugLines();
    return Matching(lines, "Listener,Bind Failed Retrying,0\\.0\\.0\\.0:" + kPortText + " .*") == 1;
  }));
  // No socket is kept between tries; a try may hold one for the moment it takes to fail.
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 0; }));

  platform::CloseSocket(other);
  platform::NetCleanup();
  // Served within the retry's longest pause, whatever the machine's speed: wait on the answer.
  auto client = Connect(10000);
  ASSERT_TRUE(client->connected());
  EXPECT_EQ(kBuildReply, client->Ask("GET VERSION"));
  lines = DebugLines();
  EXPECT_EQ(1, Matching(lines, "Listener,Bind Failed Retrying,.*"));
  EXPECT_EQ(1, Matching(lines, "Listener,Listening,0\\.0\\.0\\.0:" + kPortText + ""));

  // The listener that waited is the one PN_CLOSE ends.
  Notify(kHost, xrs::PN_CLOSE, 0);
  EXPECT_FALSE(testing_support::SomethingListens());
}

// While KVTBridge listens on every address, nobody can bind the port on one address and take its
// clients (on Windows only exclusive address use prevents this).
TEST_F(ListenerFaultsTest, NoOtherSocketCanJoinThePortOnOneAddress) {
  Start(kHost);
  auto client = Connect();
  ASSERT_EQ(kBuildReply, client->Ask("GET VERSION"));
  ASSERT_TRUE(platform::NetStartup());
  const platform::SocketHandle squatter = platform::CreateTcpSocket();
  EXPECT_FALSE(platform::BindIPv4(squatter, 0x7F000001u, testing_support::kKvtPort));
  platform::CloseSocket(squatter);
  platform::NetCleanup();
}

// A squatter that lets go while the plug-in is closed is not followed: closing ends the retries.
TEST_F(ListenerFaultsTest, ClosingThePluginEndsTheRetries) {
  ASSERT_TRUE(platform::NetStartup());
  const platform::SocketHandle other = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::BindAnyIPv4(other, testing_support::kKvtPort));
  ASSERT_TRUE(platform::Listen(other, 5));
  const int threadsBefore = platform::ProcessThreadCount();
  Start(kHost);
  ASSERT_TRUE(
      Eventually([&] { return Matching(DebugLines(), "Listener,Bind Failed Retrying,.*") == 1; }));
  Notify(kHost, xrs::PN_CLOSE, 0);
  platform::CloseSocket(other);
  platform::NetCleanup();
  EXPECT_TRUE(Eventually([&] { return platform::ProcessThreadCount() == threadsBefore; }));
  EXPECT_FALSE(testing_support::SomethingListens());
}

}  // namespace
