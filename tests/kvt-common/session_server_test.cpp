// The session server's rules: which listening address an allow-list can be served on, who is
// admitted, the bound on sessions at once, and the stop's grace for sessions that do not end.
#include "tools/kvt-server/session_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/tcp_client.h"
#include "tools/kvt-server/send_all.h"

namespace kvtserver {
namespace {

using testing_support::Eventually;
using testing_support::TcpClient;

constexpr Limits kLimits{2, 0, 3000};

class SessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    const platform::SocketHandle probe =
        testing_support::ListenOnFreeLoopbackPort(24600, 24700, &port_);
    ASSERT_NE(platform::kInvalidSocket, probe);
    platform::CloseSocket(probe);
  }
  void TearDown() override { platform::NetCleanup(); }

  Options OptionsFor(const std::string& listen, const std::string& allow) {
    Options options;
    options.port = port_;
    options.listen = listen;
    std::string why;
    if (!allow.empty()) {
      EXPECT_TRUE(allowlist::ParseNetworks(allow, &options.allow, &why)) << why;
    }
    return options;
  }

  uint16_t port_ = 0;
};

TEST_F(SessionServerTest, AnAllowListMustBeReachableFromTheListeningAddress) {
  // clang-format off
  const struct {
    const char* listen;
    const char* allow;
    int status;
    const char* message;
    bool usage;
  } cases[] = {
      {"127.0.0.1", "", 0, "", false},
      {"127.0.0.1", "127.0.0.1", 0, "", false},
      {"127.0.0.1", "127.0.0.0/8", 0, "", false},
      {"127.0.0.1", "0.0.0.0/0", 0, "", false},  // it holds loopback too
      {"127.0.0.1", "10.0.0.0/8", 2, "--allow 10.0.0.0/8: cannot reach --listen 127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1,10.0.0.5", 2, "--allow 10.0.0.5", true},
      {"127.0.0.2", "10.0.0.0/8", 2, "--allow 10.0.0.0/8: cannot reach --listen 127.0.0.2", true},
      {"0.0.0.0", "10.0.0.0/8", 0, "", false},
      {"10.255.255.254", "", 2, "--listen 10.255.255.254: not an IPv4 address of this machine",
       false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SessionServer server("test", nullptr, OptionsFor(c.listen, c.allow), kLimits);
    const OpenError error = server.Listen();
    EXPECT_EQ(c.status, error.status) << c.listen << " " << c.allow;
    EXPECT_EQ(0u, error.message.find(c.message)) << error.message;
    EXPECT_EQ(c.usage, error.showUsage) << error.message;
    server.CloseListener();
  }
}

TEST_F(SessionServerTest, APortInUseIsStatusOne) {
  SessionServer first("test", nullptr, OptionsFor("127.0.0.1", ""), kLimits);
  ASSERT_EQ(0, first.Listen().status);
  SessionServer second("test", nullptr, OptionsFor("127.0.0.1", ""), kLimits);
  const OpenError error = second.Listen();
  EXPECT_EQ(1, error.status);
  EXPECT_EQ("cannot listen on 127.0.0.1:" + std::to_string(port_) + " (is the port in use?)",
            error.message);
  first.CloseListener();
}

// Serves on a thread of its own: each session says hello, then echoes what its client sends until
// the client goes or the stop; Stop (or the destructor) stops the server and waits for Serve.
class Served {
 public:
  explicit Served(SessionServer* server) : server_(server) {
    thread_ = std::thread([this] {
      ended_ = server_->Serve([this](platform::SocketHandle client) {
        ++served_;
        SendAll(client, "hello\n");
        char byte;
        while (!server_->Stopping() && platform::Recv(client, &byte, 1) > 0)
          SendAll(client, std::string(1, byte));
      });
    });
  }
  ~Served() { Stop(); }
  // True when every session ended within the grace.
  bool Stop() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    return ended_;
  }
  int served() const { return served_; }

 private:
  SessionServer* server_;
  std::atomic<int> served_{0};
  bool ended_ = false;
  std::thread thread_;
};

TEST_F(SessionServerTest, AdmitsOnlyTheAllowedClients) {
  // clang-format off
  const struct {
    const char* allow;
    bool admitted;
  } cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"10.0.0.0/8,127.0.0.0/8", true},
      {"10.0.0.0/8", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SessionServer server("test", nullptr, OptionsFor("0.0.0.0", c.allow), kLimits);
    ASSERT_EQ(0, server.Listen().status) << c.allow;
    Served served(&server);
    TcpClient client(port_);
    ASSERT_TRUE(client.connected());
    if (c.admitted) {
      EXPECT_EQ("hello\n", client.ReadLine()) << c.allow;
    } else {
      std::string unexpected;
      EXPECT_TRUE(client.WaitForEnd(&unexpected)) << c.allow;  // closed without a byte
      EXPECT_EQ("", unexpected);
    }
    EXPECT_TRUE(served.Stop()) << c.allow;
    EXPECT_EQ(c.admitted ? 1 : 0, served.served()) << c.allow;
  }
}

TEST_F(SessionServerTest, AClientBeyondTheBoundIsClosedAndTheOthersGoOn) {
  SessionServer server("test", nullptr, OptionsFor("127.0.0.1", ""), kLimits);
  ASSERT_EQ(0, server.Listen().status);
  Served served(&server);
  TcpClient first(port_), second(port_);
  ASSERT_EQ("hello\n", first.ReadLine());
  ASSERT_EQ("hello\n", second.ReadLine());
  TcpClient third(port_);
  std::string unexpected;
  EXPECT_TRUE(third.WaitForEnd(&unexpected));
  EXPECT_EQ("", unexpected);
  EXPECT_EQ(2u, server.Clients().size());
  // A place freed is given to the next client.
  first.Close();
  ASSERT_TRUE(Eventually([&] { return server.Clients().size() == 1; }));
  TcpClient fourth(port_);
  EXPECT_EQ("hello\n", fourth.ReadLine());
  EXPECT_EQ("still here\n", second.Ask("still here"));
}

TEST_F(SessionServerTest, AStopEndsEverySessionItCanWake) {
  SessionServer server("test", nullptr, OptionsFor("127.0.0.1", ""), kLimits);
  ASSERT_EQ(0, server.Listen().status);
  Served served(&server);
  TcpClient first(port_), second(port_);
  ASSERT_EQ("hello\n", first.ReadLine());
  ASSERT_EQ("hello\n", second.ReadLine());
  EXPECT_TRUE(served.Stop());  // every session woke out of its receive and ended
  EXPECT_TRUE(server.Clients().empty());
  EXPECT_TRUE(first.WaitForEnd());
  EXPECT_FALSE(testing_support::SomethingListens(port_));
}

TEST_F(SessionServerTest, AStopGivesUpOnASessionThatDoesNotEndWithinTheGrace) {
  // The server outlives the session it gives up on, as a program that ends does.
  static SessionServer* server =
      new SessionServer("test", nullptr, OptionsFor("127.0.0.1", ""), Limits{2, 0, 200});
  ASSERT_EQ(0, server->Listen().status);
  static std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  bool ended = true;
  std::thread serving([&] {
    ended = server->Serve([&](platform::SocketHandle) {
      started = true;
      while (!release) platform::SleepMs(10);  // deaf to the stop
    });
  });
  TcpClient client(port_);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  server->Stop();
  serving.join();
  EXPECT_FALSE(ended);
  release = true;
}

}  // namespace
}  // namespace kvtserver
