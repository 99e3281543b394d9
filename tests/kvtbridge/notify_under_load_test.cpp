// The server's notifications hand requests over while clients keep storing new ones: no request is
// lost or sent twice, whatever the interleaving.
#include <atomic>
#include <map>
#include <thread>

#include "tests/kvtbridge/tcp_fixture.h"

using testing_support::KvtTcpTest;
using testing_support::ServerCall;
using testing_support::TcpClient;
using xrs::Word;

namespace {

struct Writer {
  const char* command;
  Word request;
  int32_t first;  // values first, first + 1, ... are sent
};

// Each client owns one slot; every value stays inside the fixture's limits and off the slot's
// empty value.
const Writer kWriters[] = {
    {"SET FREQ ", xrs::XRS_SET_FREQUENCY, 7000000},
    {"SET VOLUME ", xrs::XRS_SET_VOLUME, 1},
    {"SET BANDWIDTH ", xrs::XRS_SET_BANDWIDTH, 1000},
    {"SET IF SHIFT ", xrs::XRS_SET_IFSHIFT, -400},
};
constexpr int kValuesPerClient = 300;
// A client goes on past kValuesPerClient until this many of its values have been handed over while
// it was still writing, so that the run overlaps however the machine schedules the threads; a
// client that reaches kMaxValuesPerClient first never saw one and fails the test.
constexpr size_t kHandedOverWhileWriting = 5;
constexpr int kMaxValuesPerClient = 4000;  // IF shifts stay under the fixture's 4000 Hz limit

class NotifyUnderLoadTest : public KvtTcpTest {};

TEST_F(NotifyUnderLoadTest, EveryStoredValueIsHandedOverOnceOrReplacedByALaterOne) {
  info.MaxVolume(100000);  // so that volumes are not clamped
  Start(kHost);
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (size_t i = 0; i < std::size(kWriters); ++i) {
    clients.push_back(Connect(20000));
    ASSERT_TRUE(clients.back()->connected());
  }
  server.ClearCalls();

  std::atomic<int> running{static_cast<int>(std::size(kWriters))};
  std::vector<std::string> failures(std::size(kWriters));
  std::vector<int> sent(std::size(kWriters), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kWriters); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kMaxValuesPerClient; ++n) {
        if (n >= kValuesPerClient && n % 10 == 0 &&
            server.CallsWithMessage(kWriters[i].request).size() >= kHandedOverWhileWriting) {
          break;
        }
        const std::string line = kWriters[i].command + std::to_string(kWriters[i].first + n);
        const std::string reply = clients[i]->Ask(line);
        if (reply != "OK\n") {
          failures[i] = line + " answered '" + reply + "'";
          break;
        }
        sent[i] = n + 1;
      }
      --running;
    });
  }
  // The server's side: notifications as fast as they come, on one thread, as the server sends them.
  int notifications = 0;
  while (running > 0) {
    Notify(kHost, xrs::CODE_0B00, 0);
    ++notifications;
    std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ("", failure);
  // Whatever still waits goes out now, one slot per notification.
  for (size_t i = 0; i < std::size(kWriters) + 2; ++i) Notify(kHost, xrs::CODE_0B00, 0);

  std::map<Word, std::vector<int32_t>> handedOver;
  for (const ServerCall& call : server.Calls()) {
    handedOver[call.message].push_back(static_cast<int32_t>(call.parameter));
  }
  size_t total = 0;
  for (size_t i = 0; i < std::size(kWriters); ++i) {
    const Writer& writer = kWriters[i];
    const std::vector<int32_t>& values = handedOver[writer.request];
    SCOPED_TRACE(writer.command);
    // Requests went out while the client was still writing, or nothing overlapped.
    EXPECT_LT(sent[i], kMaxValuesPerClient) << "after " << notifications << " notifications";
    ASSERT_FALSE(values.empty());
    for (size_t k = 0; k < values.size(); ++k) {
      EXPECT_GE(values[k], writer.first) << "not a value the client sent";
      EXPECT_LT(values[k], writer.first + sent[i]) << "not a value the client sent";
      if (k > 0) {
        EXPECT_LT(values[k - 1], values[k]) << "sent twice or out of order";
      }
    }
    EXPECT_EQ(writer.first + sent[i] - 1, values.back()) << "the last value was lost";
    total += values.size();
  }
  EXPECT_EQ(total, server.Calls().size()) << "requests for slots nobody wrote";
}

}  // namespace
