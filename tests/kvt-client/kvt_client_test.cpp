// kvt-client against a scripted KVTBridge: each connection it accepts is served by the next script
// in line, so that a test can make KVTBridge answer, stay silent, send too much, or drop a
// connection as a KVTBridge that restarts does.
#include "tools/kvt-client/kvt_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "tests/support/tcp_client.h"

namespace {

using kvtclient::KvtClient;
using kvtclient::KvtClientOptions;
using kvtclient::SetReply;

constexpr uint32_t kLoopback = 0x7F000001;
const std::string kVersion = std::string(kvtbridge::kVersionReply) + "\n";

// One accepted connection as a script sees it.
class Peer {
 public:
  explicit Peer(platform::SocketHandle socket) : socket_(socket) {}
  // The next line without its LF, read a byte at a time so that nothing after it is taken; empty
  // once the client has closed.
  std::string ReadLine() {
    std::string line;
    char c;
    while (platform::Recv(socket_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  void Send(const std::string& text) {
    platform::Send(socket_, text.data(), static_cast<int>(text.size()));
  }
  void WaitForClose() {
    char buffer[256];
    while (platform::Recv(socket_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  platform::SocketHandle socket_;
};

using Script = std::function<void(Peer&)>;

class ScriptedKvt {
 public:
  explicit ScriptedKvt(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
  ~ScriptedKvt() { Stop(); }

  // Listens on the first free port from 21800 up.
  bool Start() {
    listener_ = testing_support::ListenOnFreeLoopbackPort(21800, 21900, &port_);
    if (listener_ == platform::kInvalidSocket) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
    listener_ = platform::kInvalidSocket;
  }
  uint16_t Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // What a script read, kept for the test to check.
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }

 private:
  void Run() {
    while (!stop_) {
      if (platform::WaitReadable(listener_, 50) != 1) continue;
      const platform::SocketHandle client = platform::Accept(listener_);
      if (client == platform::kInvalidSocket) continue;
      // A script never waits longer than this for a client that has gone quiet.
      platform::SetReceiveTimeout(client, 10000);
      const size_t index = static_cast<size_t>(connections_++);
      if (index < scripts_.size()) {
        Peer peer(client);
        scripts_[index](peer);
      }
      platform::CloseSocket(client);
    }
  }

  std::vector<Script> scripts_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

// kvt-web's way: one attempt, no second try on a new connection.
KvtClientOptions WebLike(uint32_t replyTimeoutMs = 5000, size_t maxReplyBytes = 1024) {
  KvtClientOptions options;
  options.replyTimeoutMs = replyTimeoutMs;
  options.connectAttemptMs = replyTimeoutMs;
  options.maxReplyBytes = maxReplyBytes;
  return options;
}

class KvtClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::NetStartup()); }
};

TEST_F(KvtClientTest, SetTellsTakenFromNotTakenAndFailsOnAnythingElse) {
  struct Case {
    const char* name;
    std::string reply;
    SetReply expected;
    bool staysOpen;
  };
  const Case cases[] = {
      {"taken", "OK\n" + kVersion, SetReply::Taken, true},
      {"receiver off: only the version comes", kVersion, SetReply::NotTaken, true},
      {"an unknown reply", "ERROR\n", SetReply::Failed, false},
      {"OK without the version behind it", "OK\nOK\n", SetReply::Failed, false},
      {"closed without a reply", "", SetReply::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKvt kvt({[&](Peer& peer) {
      const std::string set = peer.ReadLine();
      const std::string version = peer.ReadLine();
      kvt.Record(set);
      kvt.Record(version);
      if (c.reply.empty()) return;
      peer.Send(c.reply);
      peer.WaitForClose();
    }});
    ASSERT_TRUE(kvt.Start());
    KvtClient client(kLoopback, kvt.Port(), WebLike());
    EXPECT_EQ(c.expected, client.Set("SET FREQ 7000000"));
    EXPECT_EQ(c.staysOpen, client.IsOpen());
    client.Close();
    kvt.Stop();
    EXPECT_EQ((std::vector<std::string>{"SET FREQ 7000000", "GET VERSION"}), kvt.Lines());
  }
}

TEST_F(KvtClientTest, AskSendsEveryCommandAndReadsTheRepliesInOrder) {
  ScriptedKvt kvt({[&](Peer& peer) {
    for (int i = 0; i < 4; ++i) kvt.Record(peer.ReadLine());
    peer.Send("9650000\r\n6000\nAM\n" + kVersion);
    peer.WaitForClose();
  }});
  ASSERT_TRUE(kvt.Start());
  KvtClient client(kLoopback, kvt.Port(), WebLike());
  std::vector<std::string> replies;
  ASSERT_TRUE(client.Ask({"GET FREQ", "GET BANDWIDTH", "GET MODE"}, &replies));
  EXPECT_EQ((std::vector<std::string>{"9650000", "6000", "AM"}), replies);
  EXPECT_TRUE(client.Problem().empty());
  client.Close();
  kvt.Stop();
  // Closed by a question whose answer is known.
  EXPECT_EQ((std::vector<std::string>{"GET FREQ", "GET BANDWIDTH", "GET MODE", "GET VERSION"}),
            kvt.Lines());
}

// Every reply line is where it belongs or the exchange fails at once, out of step, without waiting
// for the time-out, and the connection is closed so that the next call starts afresh.
TEST_F(KvtClientTest, RepliesOutOfStepFailAtOnce) {
  struct Case {
    const char* name;
    std::string first;  // sent before the client asks anything
    std::string reply;
    const char* why;
  };
  const Case cases[] = {
      {"a line too many", "", "9650000\n15\n15\nAM\n" + kVersion, "a line too many"},
      {"a version too many", "", "9650000\n" + kVersion + "15\nAM\n" + kVersion, "a line too many"},
      {"a line missing", "", "9650000\nAM\n" + kVersion, "a reply line missing"},
      {"the mode missing", "", "9650000\n15\n" + kVersion, "a reply line missing"},
      {"a line before anything was asked", "7100000\n", "9650000\n15\nAM\n" + kVersion,
       "a line came when nothing was asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKvt kvt({[&](Peer& peer) {
      if (!c.first.empty()) {
        peer.Send(c.first);
        kvt.Record("sent");
      }
      for (int i = 0; i < 4; ++i) peer.ReadLine();
      peer.Send(c.reply);
      peer.WaitForClose();
    }});
    ASSERT_TRUE(kvt.Start());
    // A time-out far longer than the test's patience: failing at once is the point.
    KvtClient client(kLoopback, kvt.Port(), WebLike(60000));
    ASSERT_TRUE(client.Open());
    // The loopback hands a line over within its send: once the script has sent it, it waits.
    while (!c.first.empty() && kvt.Lines().empty()) platform::SleepMs(5);
    std::vector<std::string> replies;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Ask({"GET FREQ", "GET VOLUME", "GET MODE"}, &replies));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(client.OutOfStep());
    EXPECT_NE(std::string::npos, client.Problem().find(c.why)) << client.Problem();
    EXPECT_FALSE(client.IsOpen());
    kvt.Stop();
  }
}

TEST_F(KvtClientTest, AReplyLongerThanTheLimitIsNotKvtBridge) {
  // The over-long reply never ends: the client gives up at its limit, not at its time-out (a long
  // one here, which a fault would make the test wait out).
  struct Case {
    size_t limit;
    std::string reply;
    bool served;
  };
  const Case cases[] = {{1024, std::string(5000, 'x'), false},
                        {4096, std::string(3000, 'x') + "\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ScriptedKvt kvt({[&](Peer& peer) {
      peer.ReadLine();
      peer.Send(c.reply);
      peer.WaitForClose();
    }});
    ASSERT_TRUE(kvt.Start());
    KvtClient client(kLoopback, kvt.Port(), WebLike(60000, c.limit));
    std::string reply;
    EXPECT_EQ(c.served, client.Get("GET RECEIVER", &reply));
    EXPECT_EQ(c.served, client.IsOpen());
    if (c.served) {
      EXPECT_EQ(std::string(3000, 'x'), reply);
    }
  }
}

TEST_F(KvtClientTest, AConnectionDroppedByARestartedKvtBridgeIsTriedAgainWhereTheOptionsSaySo) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retried on a new connection" : "not retried");
    ScriptedKvt kvt({[](Peer& peer) {
                       peer.ReadLine();
                       peer.Send("1\n");  // and closes, as a KVTBridge that stops does
                     },
                     [](Peer& peer) {
                       while (!peer.ReadLine().empty()) peer.Send("2\n");
                     }});
    ASSERT_TRUE(kvt.Start());
    KvtClientOptions options = WebLike();
    options.retryOnNewConnection = retry;
    KvtClient client(kLoopback, kvt.Port(), options);
    std::string reply;
    ASSERT_TRUE(client.Get("GET FREQ", &reply));
    EXPECT_EQ("1", reply);
    EXPECT_EQ(retry, client.Get("GET FREQ", &reply));
    // Why the connection found open was given up, for the log.
    EXPECT_EQ(retry ? "KVTBridge closed the connection" : "", client.GivenUp());
    // Without the second try the failure is the caller's; its next call connects again.
    if (!retry) {
      EXPECT_TRUE(client.Get("GET FREQ", &reply));
    }
    EXPECT_EQ("2", reply);
    EXPECT_EQ(2, kvt.Connections());
  }
}

TEST_F(KvtClientTest, ANewConnectionsFirstReplyHasTheConnectionBudgetLaterOnesTheReplyTimeOut) {
  // A new connection may wait in KVTBridge's backlog, so its first reply may come late.
  ScriptedKvt kvt({[](Peer& peer) {
    for (int i = 0; i < 2; ++i) {
      if (peer.ReadLine().empty()) return;
      platform::SleepMs(1000);
      peer.Send("9650000\n");
    }
    peer.WaitForClose();
  }});
  ASSERT_TRUE(kvt.Start());
  KvtClientOptions options = WebLike(200);
  options.connectBudgetMs = 10000;
  KvtClient client(kLoopback, kvt.Port(), options);
  std::string reply;
  EXPECT_TRUE(client.Get("GET FREQ", &reply));
  EXPECT_EQ("9650000", reply);
  EXPECT_FALSE(client.Get("GET FREQ", &reply));
  EXPECT_FALSE(client.IsOpen());
}

TEST_F(KvtClientTest, NothingListeningOrASilentKvtBridgeIsAFailure) {
  ScriptedKvt silent({[](Peer& peer) {
    peer.ReadLine();
    peer.WaitForClose();
  }});
  ASSERT_TRUE(silent.Start());
  ScriptedKvt gone({});
  ASSERT_TRUE(gone.Start());
  const uint16_t nobody = gone.Port();
  gone.Stop();
  KvtClientOptions budget = WebLike(200);
  budget.connectAttemptMs = 1200;
  budget.connectBudgetMs = 4000;
  struct Case {
    const char* name;
    uint16_t port;
    KvtClientOptions options;
  };
  const Case cases[] = {
      {"nothing listening, one attempt", nobody, WebLike(200)},
      {"nothing listening, with a connection budget", nobody, budget},
      {"silent", silent.Port(), WebLike(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvtClient client(kLoopback, c.port, c.options);
    std::string reply;
    EXPECT_FALSE(client.Get("GET FREQ", &reply));
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(SetReply::Failed, client.Set("SET MUTE 1"));
  }
}

}  // namespace
