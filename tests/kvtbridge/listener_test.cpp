// The listener and the sessions' lifetimes, seen from clients, the server and the process: parallel
// clients, two starts, a port taken by another program, PN_CLOSE, bad input, and nothing leaked.
#include <cstdio>
#include <thread>

#include "kvtbridge/command_session.h"
#include "kvtbridge/settings.h"
#include "kvtbridge/socket.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/kvtbridge/tcp_fixture.h"

using testing_support::Eventually;
using testing_support::kBuildReply;
using testing_support::KvtTcpTest;
using testing_support::SomethingListens;
using testing_support::TcpClient;

namespace {

// Time for a session that has just answered to pass its instance check and wait for the next line.
constexpr uint32_t kBackToReceive = 300;

class ListenerTest : public KvtTcpTest {
 protected:
  // Threads and sockets of the process before the plug-in starts anything.
  void SetUp() override { baselineThreads = platform::ProcessThreadCount(); }
  // Generous: hundreds of sessions wind down slowly under emulation and sanitizers.
  bool ThreadsBackTo(int count) {
    return Eventually([&] { return platform::ProcessThreadCount() == count; }, 60000);
  }
  int baselineThreads = 0;
};

TEST_F(ListenerTest, ASilentClientDoesNotDelayTheOthers) {
  Start(kHost);
  auto silent = Connect();
  auto halfLine = Connect();
  halfLine->Send("GET FR");
  std::vector<std::unique_ptr<TcpClient>> others;
  for (int i = 0; i < 5; ++i) others.push_back(Connect(3000));
  for (auto& other : others) EXPECT_EQ("7100000\n", other->Ask("GET FREQ"));
  EXPECT_EQ("7\n", others.back()->Ask("GET ACTIVE CONNECTIONS"));
  halfLine->Send("EQ\n");
  EXPECT_EQ("7100000\n", halfLine->ReadLine());
}

TEST_F(ListenerTest, ASecondStartsListenerEndsAndTheFirstGoesOn) {
  Start(kHost);
  auto first = Connect();
  ASSERT_EQ("1\n", first->Ask("GET ACTIVE CONNECTIONS"));
  const int threadsWithOneListener = platform::ProcessThreadCount();
  Start(kHost + 1);
  // The second listener cannot bind; it ends and gives its socket back.
  EXPECT_TRUE(ThreadsBackTo(threadsWithOneListener));
  EXPECT_EQ(2, kvtbridge::SocketCount());
  auto second = Connect();
  EXPECT_EQ("2\n", second->Ask("GET ACTIVE CONNECTIONS"));
  // Closing the older instance ends no listener: the one named by the latest start has ended.
  Notify(kHost, xrs::PN_CLOSE, 0);
  auto third = Connect();
  EXPECT_EQ("3\n", third->Ask("GET ACTIVE CONNECTIONS"));
}

TEST_F(ListenerTest, APortTakenByAnotherProgramLeavesThePluginStartedAndTryingAgain) {
  ASSERT_TRUE(platform::NetStartup());
  const platform::SocketHandle other = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::BindAnyIPv4(other, testing_support::kKvtPort));
  ASSERT_TRUE(platform::Listen(other, 5));

  EXPECT_NE(0xFFFFFFFFu, Start(kHost));
  EXPECT_EQ(xrs::kRemoteControlFilterFlags, filterWord);
  {
    // The other program takes the connection (into its backlog) and never answers.
    TcpClient client(testing_support::kKvtPort, 300);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ("", client.Ask("GET VERSION"));
  }
  // A later start's listener takes over the waiting; the earlier one ends.
  Start(kHost + 1);

  // Once the other program has gone, the latest listener serves, and its PN_CLOSE ends it.
  platform::CloseSocket(other);
  platform::NetCleanup();
  auto client = Connect(10000);
  EXPECT_EQ(kBuildReply, client->Ask("GET VERSION"));
  EXPECT_EQ(2, kvtbridge::SocketCount());
  client.reset();
  Notify(kHost + 1, xrs::PN_CLOSE, 0);
  EXPECT_FALSE(SomethingListens());
  Notify(kHost, xrs::PN_CLOSE, 0);
  EXPECT_TRUE(ThreadsBackTo(baselineThreads));
}

TEST_F(ListenerTest, NetworkStartUpFailingLeavesThePluginStartedButSilent) {
  platform::SetNetStartupFailureForTesting(true);
  EXPECT_NE(0xFFFFFFFFu, Start(kHost));
  EXPECT_EQ(xrs::kRemoteControlFilterFlags, filterWord);
  // The listener gives up on its own thread; wait for it before the test's own client may start
  // the network.
  EXPECT_TRUE(ThreadsBackTo(baselineThreads));
  platform::SetNetStartupFailureForTesting(false);
  EXPECT_EQ(0, kvtbridge::SocketCount());
  EXPECT_FALSE(SomethingListens());

  // The instance lives on: notifications are taken and PN_CLOSE is acknowledged.
  Notify(kHost, xrs::PNR_FREQUENCY, 7050000);
  server.ClearCalls();
  Notify(kHost, xrs::PN_CLOSE, 0);
  EXPECT_EQ(1u, server.CallsWithMessage(xrs::kCloseAcknowledge).size());

  // Once the network starts again, a later start in the same process serves.
  Start(kHost + 1);
  auto client = Connect();
  ASSERT_TRUE(client->connected());
  EXPECT_EQ(kBuildReply, client->Ask("GET VERSION"));
  Notify(kHost + 1, xrs::PN_CLOSE, 0);
  EXPECT_FALSE(SomethingListens());
}

TEST_F(ListenerTest, PnCloseEndsTheListenerAndALaterStartListensAgain) {
  Start(kHost);
  auto waiting = Connect();
  ASSERT_EQ("1\n", waiting->Ask("GET ACTIVE CONNECTIONS"));
  platform::SleepMs(kBackToReceive);

  Notify(kHost, xrs::PN_CLOSE, 0);
  // The port is free as soon as PN_CLOSE returns: nothing accepts any more.
  EXPECT_FALSE(SomethingListens());
  // A session already waiting for a line answers it, then ends at its instance check and closes.
  EXPECT_EQ("7100000\n", waiting->Ask("GET FREQ"));
  EXPECT_TRUE(waiting->WaitForEnd());
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 0; }));
  EXPECT_TRUE(ThreadsBackTo(baselineThreads));

  Start(kHost + 1);
  auto client = Connect();
  ASSERT_TRUE(client->connected());
  EXPECT_EQ("1\n", client->Ask("GET ACTIVE CONNECTIONS"));
  // And that listener ends at its own PN_CLOSE too.
  Notify(kHost + 1, xrs::PN_CLOSE, 0);
  EXPECT_FALSE(SomethingListens());
}

TEST_F(ListenerTest, PnCloseOfTheLatestInstanceEndsSessionsEvenWhileAnOlderOneLives) {
  Start(kHost);
  // Counted before the second start: its listener holds a socket of its own until it finds the
  // port served by the first, which on a loaded machine may be after the question.
  auto client = Connect();
  ASSERT_EQ("1\n", client->Ask("GET ACTIVE CONNECTIONS"));
  Start(kHost + 1);
  platform::SleepMs(kBackToReceive);
  Notify(kHost + 1, xrs::PN_CLOSE, 0);
  EXPECT_EQ("USB\n", client->Ask("GET MODE"));
  EXPECT_TRUE(client->WaitForEnd());
}

TEST_F(ListenerTest, ALaterStartKeepsSessionsGoing) {
  Start(kHost);
  auto client = Connect();
  ASSERT_EQ("1\n", client->Ask("GET ACTIVE CONNECTIONS"));
  Start(kHost + 1);
  Notify(kHost, xrs::PN_CLOSE, 0);  // not the latest instance
  EXPECT_EQ("USB\n", client->Ask("GET MODE"));
  EXPECT_EQ("USB\n", client->Ask("GET MODE"));
}

// Lines up to 4096 bytes, LF included, are served; longer ones are read to their LF and dropped.
TEST_F(ListenerTest, OverlongLinesAreDroppedAndTheSessionGoesOn) {
  Start(kHost);
  auto client = Connect(60000);  // a megabyte read one byte per receive takes a while emulated
  const std::string longest = "GET FREQ" + std::string(4096 - 9, 'x') + "\n";
  EXPECT_EQ("7100000\n", RepliesTo(*client, longest, 8));
  const std::string tooLong = "GET FREQ" + std::string(4096 - 8, 'x') + "\n";
  EXPECT_EQ("", RepliesTo(*client, tooLong, 0));
  EXPECT_EQ("", RepliesTo(*client, std::string(1024 * 1024, 'A') + "\n", 0));
  EXPECT_EQ("USB\n", client->Ask("GET MODE"));
}

TEST_F(ListenerTest, BadInputLeavesThePluginServingWithNothingLeaked) {
  Start(kHost);
  auto observer = Connect();
  ASSERT_EQ("1\n", observer->Ask("GET ACTIVE CONNECTIONS"));
  const int threadsServingOne = platform::ProcessThreadCount();

  {
    TcpClient binary;
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i * 37));
    binary.Send(bytes);
    TcpClient nuls;
    nuls.Send(std::string(5000, '\0'));
    TcpClient endless;
    endless.Send(std::string(1024 * 1024, 'Z'));  // no LF, then gone
    TcpClient resetMidLine;
    resetMidLine.Send("GET FRE");
    EXPECT_EQ("7100000\n", observer->Ask("GET FREQ"));
    resetMidLine.Reset();
  }
  for (int i = 0; i < 300; ++i) {
    TcpClient brief;
    ASSERT_TRUE(brief.connected()) << "connection " << i;
    if (i % 3 == 1) brief.Send("GET FREQ\n");
    if (i % 3 == 2) brief.Reset();
  }
  {
    // Connections are accepted in order: once this one is answered, none of the above still
    // waits in the backlog.
    TcpClient last(testing_support::kKvtPort, 60000);
    EXPECT_EQ(kBuildReply, last.Ask("GET VERSION"));
  }
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 2; }, 60000));
  EXPECT_TRUE(ThreadsBackTo(threadsServingOne));
  EXPECT_EQ("1\n", observer->Ask("GET ACTIVE CONNECTIONS"));
  auto fresh = Connect();
  EXPECT_EQ("USB\n", fresh->Ask("GET MODE"));
}

// AddressSanitizer's shadow memory leaves a 32-bit process no room for 500 thread stacks, so that
// build holds fewer; the plain native build shows the 500.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kManyClients = 100;
#else
constexpr int kManyClients = 500;
#endif

TEST_F(ListenerTest, HoldsFiveHundredConcurrentConnectionsEachAnswered) {
  constexpr int kClients = kManyClients;
  Start(kHost);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(20000));
    ASSERT_EQ(std::to_string(i + 1) + "\n", clients.back()->Ask("GET ACTIVE CONNECTIONS"))
        << "client " << i;
  }
  for (auto& client : clients) client->Send("GET FREQ\n");
  for (auto& client : clients) EXPECT_EQ("7100000\n", client->ReadLine());
  clients.clear();
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 1; }, 60000));
}

// Session limits for one test, the defaults again afterwards; it starts once sessions of earlier
// tests have wound down, so the count is this test's own.
class SessionLimitsTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    ASSERT_TRUE(Eventually([] { return kvtbridge::ActiveSessions() == 0; }, 60000));
  }
  void TearDown() override { kvtbridge::SetSessionLimits(kvtbridge::SessionLimits()); }
  static void Limit(int maxSessions, uint32_t sendTimeoutMs) {
    kvtbridge::SessionLimits limits;
    limits.maxSessions = maxSessions;
    limits.sendTimeoutMs = sendTimeoutMs;
    kvtbridge::SetSessionLimits(limits);
  }
};

TEST_F(SessionLimitsTest, DefaultsHoldTheTestsHundredsAndBoundTheSendTime) {
  const kvtbridge::SessionLimits defaults;
  EXPECT_GT(defaults.maxSessions, kManyClients);
  EXPECT_GT(defaults.sendTimeoutMs, 0u);
}

TEST_F(SessionLimitsTest, AConnectionOverTheBoundIsClosedAtOnceAndServedOnceOneEnds) {
  Limit(3, kvtbridge::kDefaultSendTimeoutMs);
  Start(kHost);
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect());
    ASSERT_EQ("7100000\n", held.back()->Ask("GET FREQ")) << "client " << i;
  }
  {
    auto over = Connect();
    std::string unexpected;
    EXPECT_TRUE(over->WaitForEnd(&unexpected)) << unexpected;
  }
  EXPECT_EQ(3, kvtbridge::ActiveSessions());
  for (auto& client : held) EXPECT_EQ("USB\n", client->Ask("GET MODE"));

  held.front()->Close();
  ASSERT_TRUE(Eventually([] { return kvtbridge::ActiveSessions() == 2; }));
  auto next = Connect();
  EXPECT_EQ("7100000\n", next->Ask("GET FREQ"));
  EXPECT_EQ("3\n", next->Ask("GET ACTIVE CONNECTIONS"));
  held.clear();
  next.reset();
  EXPECT_TRUE(Eventually([] { return kvtbridge::SocketCount() == 1; }, 60000));
}

// A client that sends requests and never reads what comes back: once the system's buffers are
// full the session's send cannot finish, and the send time-out ends it instead of holding its
// thread for good. The others are served throughout, and PN_CLOSE returns.
TEST_F(SessionLimitsTest, AClientThatNeverReadsLosesItsSessionAfterTheSendTimeOut) {
  Limit(kvtbridge::kDefaultMaxSessions, 300);
  Start(kHost);
  auto observer = Connect();
  ASSERT_EQ("1\n", observer->Ask("GET ACTIVE CONNECTIONS"));

  const platform::SocketHandle neverReads = platform::CreateTcpSocket();
  ASSERT_NE(platform::kInvalidSocket, neverReads);
  platform::SetSendTimeout(neverReads, 2000);  // so this side cannot hang either
  ASSERT_TRUE(platform::ConnectLoopback(neverReads, testing_support::kKvtPort));
  ASSERT_TRUE(Eventually([] { return kvtbridge::ActiveSessions() == 2; }));
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "HELP\n";
  // Each round asks for about a megabyte of replies; bounded in rounds and time.
  int rounds = 0;
  const bool ended = Eventually(
      [&] {
        if (rounds++ < 2000) {
          platform::Send(neverReads, requests.data(), static_cast<int>(requests.size()));
        }
        return kvtbridge::ActiveSessions() == 1;
      },
      120000);
  platform::CloseSocket(neverReads);
  EXPECT_TRUE(ended) << "after " << rounds << " rounds of requests";
  EXPECT_EQ("7100000\n", observer->Ask("GET FREQ"));
  EXPECT_EQ("1\n", observer->Ask("GET ACTIVE CONNECTIONS"));
  Notify(kHost, xrs::PN_CLOSE, 0);
  EXPECT_FALSE(SomethingListens());
}

// Each start takes the limits of its own KVTBridge.ini: a file's bound held for the first start
// and, once the file is gone, the second start in the same process has the built-in ones again.
TEST_F(SessionLimitsTest, ALimitFromAnEarlierStartsFileDoesNotOutliveTheFile) {
  const std::string ini = platform::TempDirectory() + "kvt_limits_" +
                          std::to_string(platform::CurrentProcessId()) + ".ini";
  std::FILE* file = std::fopen(ini.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  std::fputs("max_sessions = 1\nsend_timeout = 5\n", file);
  std::fclose(file);
  kvtbridge::SetSettingsFileForTesting(ini);
  struct Restore {
    ~Restore() { kvtbridge::SetSettingsFileForTesting(""); }
  } restore;

  Start(kHost);
  auto held = Connect();
  ASSERT_EQ("1\n", held->Ask("GET ACTIVE CONNECTIONS"));
  {
    auto over = Connect();
    std::string unexpected;
    EXPECT_TRUE(over->WaitForEnd(&unexpected)) << unexpected;
  }
  EXPECT_EQ(1, kvtbridge::CurrentSessionLimits().maxSessions);
  EXPECT_EQ(5000u, kvtbridge::CurrentSessionLimits().sendTimeoutMs);
  held.reset();
  Notify(kHost, xrs::PN_CLOSE, 0);
  ASSERT_TRUE(Eventually([] { return kvtbridge::ActiveSessions() == 0; }, 60000));

  ASSERT_EQ(0, std::remove(ini.c_str()));
  Start(kHost + 1);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect());
    ASSERT_EQ("7100000\n", clients.back()->Ask("GET FREQ")) << "client " << i;
  }
  EXPECT_EQ("3\n", clients.back()->Ask("GET ACTIVE CONNECTIONS"));
  EXPECT_EQ(kvtbridge::kDefaultMaxSessions, kvtbridge::CurrentSessionLimits().maxSessions);
  EXPECT_EQ(kvtbridge::kDefaultSendTimeoutMs, kvtbridge::CurrentSessionLimits().sendTimeoutMs);
  clients.clear();
  Notify(kHost + 1, xrs::PN_CLOSE, 0);
  EXPECT_FALSE(SomethingListens());
}

TEST_F(ListenerTest, NothingAnswersBeforeTheAboutBoxIsClosed) {
  if (!platform::InformationBoxIsModal()) {
    GTEST_SKIP() << "only Windows shows a modal box; on POSIX it is written to stderr at once";
  }
  std::thread starter([&] { xrsPluginStart(kHost, info.data(), server.callback(), &filterWord); });
  platform::SleepMs(500);
  EXPECT_FALSE(SomethingListens());
  std::string text;
  EXPECT_TRUE(platform::CloseInformationBox(kvtbridge::kAboutCaption, &text, 10000));
  starter.join();
  auto client = Connect();
  EXPECT_EQ(kBuildReply, client->Ask("GET VERSION"));
}

}  // namespace
