// The receiver feed against a fake KVTBridge: reads answered from what KVTBridge last reported, a
// quiet feed that costs nothing and is fresh again at the next read, sets followed until the
// receiver has carried them out, one set per setting at a time, one connection for every user,
// and a KVTBridge that goes away and comes back.
#include "tools/kvt-client/receiver_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/network.h"
#include "platform/threads.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_kvtbridge.h"

namespace {

using kvtclient::ReceiverFeed;
using kvtclient::SetOutcome;
using testing_support::Eventually;
using testing_support::FakeKvtBridge;
using Fault = FakeKvtBridge::Fault;

// Generous: the 32-bit programs may run emulated, the Windows ones under Wine.
constexpr uint32_t kPatienceMs = 20000;

class ReceiverFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    ASSERT_TRUE(fake_.Start());
  }
  void TearDown() override {
    if (feed_) feed_->Stop();
    fake_.Stop();
  }
  ReceiverFeed& Feed(uint32_t lingerMs = kvtclient::kLingerMs) {
    kvtclient::FeedOptions options =
        kvtclient::BridgeFeedOptions(0x7F000001, fake_.Port(), 5000, 0);
    options.intervalMs = 20;
    options.lingerMs = lingerMs;
    feed_ = std::make_unique<ReceiverFeed>(options);
    feed_->Start();
    return *feed_;
  }
  std::string Read(const char* get) {
    std::string reply;
    return feed_->Get(get, &reply) ? reply : "(no answer)";
  }

  FakeKvtBridge fake_;
  std::unique_ptr<ReceiverFeed> feed_;
};

TEST_F(ReceiverFeedTest, ReadsAreKvtBridgesAnswersWithoutCrossingToIt) {
  Feed();
  EXPECT_EQ("9650000", Read("GET FREQ"));  // the first read waits for a poll
  EXPECT_EQ("AM", Read("GET MODE"));
  EXPECT_EQ("-1", Read("GET BANDWIDTH"));  // exactly as KVTBridge answers: not reported yet
  EXPECT_EQ("G33DDC", Read("GET RECEIVER"));
  EXPECT_EQ("30", Read("GET VOLUME MAXIMUM"));
  std::string reply;
  EXPECT_FALSE(feed_->Get("GET VERSION", &reply));  // not one the feed follows
  const int asked = fake_.GetLines();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ("9650000", Read("GET FREQ"));
  // A poll asks seven GETs: far fewer polls than reads reached KVTBridge.
  EXPECT_LT(fake_.GetLines() - asked, 2000);
  // A change at the receiver shows at a later read.
  fake_.Set("FREQ", "7100000");
  EXPECT_TRUE(Eventually([&] { return Read("GET FREQ") == "7100000"; }, kPatienceMs));
}

TEST_F(ReceiverFeedTest, AQuietFeedAsksNothingAndItsNextReadIsFresh) {
  Feed(100);
  EXPECT_EQ("9650000", Read("GET FREQ"));
  // Nobody reads: the feed stops asking.
  int before = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        const int now = fake_.GetLines();
        const bool still = now == before;
        before = now;
        platform::SleepMs(300);
        return still && fake_.GetLines() == now;
      },
      kPatienceMs));
  fake_.Set("FREQ", "14200000");  // the operator tunes meanwhile
  EXPECT_EQ("14200000", Read("GET FREQ"));
}

TEST_F(ReceiverFeedTest, ASetIsAnsweredOnceTheReceiverCarriesItOutAndReadsBackExactly) {
  Feed();
  fake_.SetHandOverDelay(150);  // the server hands a request over at a later notification
  fake_.Set("MAX FREQ", "3500000000");
  struct Case {
    const char* set;
    const char* get;
    const char* wanted;
  } cases[] = {
      {"SET FREQ 7100000", "GET FREQ", "7100000"},
      {"SET FREQ -1294967296", "GET FREQ", "-1294967296"},  // 3 GHz as KVTBridge's signed word
      {"SET MODE USB", "GET MODE", "USB"},
      {"SET BANDWIDTH 2400", "GET BANDWIDTH", "2400"},
      {"SET MUTE 1", "GET MUTE", "1"},
  };
  for (const Case& c : cases) {
    std::string now;
    EXPECT_EQ(SetOutcome::Done, feed_->Set(c.set, c.get, c.wanted, &now)) << c.set;
    EXPECT_EQ(c.wanted, now) << c.set;
    EXPECT_EQ(c.wanted, Read(c.get)) << c.set;  // right after the answer, without a wait
  }
  // What the receiver made of it counts as done, and is what a read shows.
  std::string now;
  EXPECT_EQ(SetOutcome::Done, feed_->Set("SET VOLUME 99", "GET VOLUME", "99", &now));
  EXPECT_EQ("30", now);
  EXPECT_EQ("30", Read("GET VOLUME"));
  // A value the receiver already has is done at once.
  EXPECT_EQ(SetOutcome::Done, feed_->Set("SET MODE USB", "GET MODE", "USB"));
}

TEST_F(ReceiverFeedTest, ASetTheReceiverDoesNotCarryOutOrCannotTakeSaysSo) {
  Feed();
  // Outside the receiver's range: KVTBridge answers "OK", the receiver stays where it is.
  EXPECT_EQ(SetOutcome::Ignored, feed_->Set("SET FREQ 60000000", "GET FREQ", "60000000"));
  EXPECT_EQ("9650000", Read("GET FREQ"));
  fake_.Set("POWER", "0");
  EXPECT_EQ(SetOutcome::NotTaken, feed_->Set("SET FREQ 7100000", "GET FREQ", "7100000"));
  EXPECT_EQ(SetOutcome::Failed, feed_->Set("SET FREQ 7100000", "GET VERSION", "7100000"));
}

TEST_F(ReceiverFeedTest, TwoClientsSettingAtOnceEachGetTheirOwnOutcome) {
  Feed();
  // KVTBridge keeps one waiting request per setting: the second replaces the first if the receiver
  // has not seen it yet, and the first client is told so; each of the others is done.
  fake_.SetHandOverDelay(200);
  const std::vector<std::string> wanted = {"7100000", "14200000", "3600000", "21100000"};
  std::vector<std::string> seen(wanted.size());
  std::vector<SetOutcome> outcomes(wanted.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < wanted.size(); ++i) {
    clients.emplace_back([&, i] {
      outcomes[i] = feed_->Set("SET FREQ " + wanted[i], "GET FREQ", wanted[i], &seen[i]);
    });
  }
  for (std::thread& client : clients) client.join();
  const std::vector<std::string> lines = fake_.SetLines();
  ASSERT_EQ(wanted.size(), lines.size());
  const std::string newest = lines.back().substr(std::string("SET FREQ ").size());
  EXPECT_EQ(newest, Read("GET FREQ"));
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == newest || outcomes[i] == SetOutcome::Done) {
      EXPECT_EQ(SetOutcome::Done, outcomes[i]) << wanted[i];
      EXPECT_EQ(wanted[i], seen[i]);
    } else {
      EXPECT_EQ(SetOutcome::Superseded, outcomes[i]) << wanted[i];
    }
  }
}

// A notification period of xrs-sim's (100 ms) between a SET and the receiver's report. Before, the
// sets of one setting went one at a time, and the hundredth client waited 9.9 s.
TEST_F(ReceiverFeedTest, AHundredClientsSettingAtOnceAreAnsweredTogetherAndTheNewestWins) {
  Feed();
  fake_.SetHandOverDelay(100);
  ReceiverFeed::Watch watch(*feed_);
  ASSERT_EQ("9650000", Read("GET FREQ"));
  constexpr size_t kClients = 100;
  std::vector<std::string> seen(kClients);
  std::vector<SetOutcome> outcomes(kClients);
  std::vector<std::chrono::steady_clock::duration> took(kClients);
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const std::string hz = std::to_string(7000000 + 1000 * i);
      const auto start = std::chrono::steady_clock::now();
      outcomes[i] = feed_->Set("SET FREQ " + hz, "GET FREQ", hz, &seen[i]);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  go = true;
  for (std::thread& client : clients) client.join();
  // Every client's SET reached KVTBridge; the last one it took is where the receiver is.
  const std::vector<std::string> lines = fake_.SetLines();
  ASSERT_EQ(kClients, lines.size());
  const std::string newest = lines.back().substr(std::string("SET FREQ ").size());
  EXPECT_EQ(newest, fake_.Get("FREQ"));
  EXPECT_EQ(newest, Read("GET FREQ"));
  for (size_t i = 0; i < kClients; ++i) {
    const std::string hz = std::to_string(7000000 + 1000 * i);
    SCOPED_TRACE(hz);
    // Each told its own: carried out (and the receiver reported it), or replaced by a newer one.
    if (hz == newest) {
      EXPECT_EQ(SetOutcome::Done, outcomes[i]);
    }
    if (outcomes[i] == SetOutcome::Done) {
      EXPECT_EQ(hz, seen[i]);
    } else {
      EXPECT_EQ(SetOutcome::Superseded, outcomes[i]);
      EXPECT_NE(hz, seen[i]);
    }
    // A generous bound that a loaded or emulating machine keeps: no client waits as long as a set
    // the receiver does not carry out (kSetWaitMs); without superseding, most would.
    EXPECT_LT(took[i], std::chrono::milliseconds(kvtclient::kSetWaitMs));
  }
}

// Four clients that keep asking for a frequency beyond the receiver's range: once the receiver has
// not taken it, the feed knows the edge and refuses at once, and no other set waits for theirs.
// Before, each out-of-range set held every other set of the frequency for its whole wait.
TEST_F(ReceiverFeedTest, OutOfRangeSetsInALoopLeaveOtherClientsSetsAsFast) {
  Feed();
  fake_.SetHandOverDelay(100);
  ReceiverFeed::Watch watch(*feed_);
  ASSERT_EQ("9650000", Read("GET FREQ"));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, wrong{0};
  std::vector<std::thread> loopers;
  for (int i = 0; i < 4; ++i) {
    loopers.emplace_back([&] {
      while (!stop) {
        const SetOutcome outcome = feed_->Set("SET FREQ 900000000", "GET FREQ", "900000000");
        if (outcome == SetOutcome::Ignored) ++refused;
        if (outcome != SetOutcome::Ignored && outcome != SetOutcome::Superseded) ++wrong;
      }
    });
  }
  const char* const frequencies[] = {"7100000", "14200000", "3600000", "21100000", "9650000"};
  for (int round = 0; round < 2; ++round) {
    for (const char* hz : frequencies) {
      SCOPED_TRACE(hz);
      std::string now;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(SetOutcome::Done, feed_->Set(std::string("SET FREQ ") + hz, "GET FREQ", hz, &now));
      // Generous, as above: as fast as without the loops means well within one out-of-range wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(kvtclient::kSetWaitMs));
      EXPECT_EQ(hz, now);
    }
  }
  EXPECT_TRUE(Eventually([&] { return refused > 4; }, kPatienceMs));
  stop = true;
  for (std::thread& looper : loopers) looper.join();
  EXPECT_EQ(0, wrong);
  EXPECT_EQ("9650000", fake_.Get("FREQ"));
}

// The range's edges: learned from a frequency the receiver did not take beyond those it was on,
// in both directions, and forgotten when the receiver changes or shows a frequency beyond one.
TEST_F(ReceiverFeedTest, AFrequencyBeyondAKnownEdgeIsRefusedAtOnceUntilTheReceiverChanges) {
  Feed();
  ReceiverFeed::Watch watch(*feed_);
  ASSERT_EQ("9650000", Read("GET FREQ"));
  const auto sent = [&] { return fake_.SetLines().size(); };
  struct Case {
    const char* beyond;   // the receiver does not take it: an edge
    const char* further;  // refused at once, unsent
    const char* inside;   // still sent and carried out
  } cases[] = {{"60000000", "70000000", "14200000"}, {"5000", "100", "3600000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beyond);
    EXPECT_EQ(SetOutcome::Ignored,
              feed_->Set(std::string("SET FREQ ") + c.beyond, "GET FREQ", c.beyond));
    const size_t before = sent();
    for (const char* hz : {c.beyond, c.further}) {
      std::string now;
      EXPECT_EQ(SetOutcome::Ignored,
                feed_->Set(std::string("SET FREQ ") + hz, "GET FREQ", hz, &now));
      EXPECT_NE(hz, now);
    }
    EXPECT_EQ(before, sent());  // refused without asking KVTBridge
    EXPECT_EQ(SetOutcome::Done,
              feed_->Set(std::string("SET FREQ ") + c.inside, "GET FREQ", c.inside));
  }
  // Another receiver behind KVTBridge (another serial number): its range is its own.
  fake_.Set("SERIAL NUMBER", "G33D-2");
  fake_.Set("MAX FREQ", "80000000");
  ASSERT_TRUE(Eventually([&] { return Read("GET SERIAL NUMBER") == "G33D-2"; }, kPatienceMs));
  EXPECT_EQ(SetOutcome::Done, feed_->Set("SET FREQ 70000000", "GET FREQ", "70000000"));
  // A frequency the receiver reports beyond an edge shows the edge was wrong.
  EXPECT_EQ(SetOutcome::Ignored, feed_->Set("SET FREQ 90000000", "GET FREQ", "90000000"));
  fake_.Set("FREQ", "95000000");  // tuned at the receiver
  ASSERT_TRUE(Eventually([&] { return Read("GET FREQ") == "95000000"; }, kPatienceMs));
  const size_t before = sent();
  feed_->Set("SET FREQ 90000000", "GET FREQ", "90000000");
  EXPECT_EQ(before + 1, sent());
}

TEST_F(ReceiverFeedTest, EveryReaderSetterAndWatcherSharesOneConnection) {
  Feed();
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      ReceiverFeed::Watch watch(*feed_);
      std::string reply;
      for (int n = 0; n < 20; ++n) {
        if (!feed_->Get("GET FREQ", &reply)) failed = true;
      }
      if (i % 10 == 0 && feed_->Set("SET MODE LSB", "GET MODE", "LSB") != SetOutcome::Done)
        failed = true;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(1, fake_.Connections());
}

// A KVTBridge that takes longer to answer than the feed's interval (Wine on an emulating machine):
// the feed's own polls then follow each other without a pause, and must not keep a set from the
// connection. Before, a set here waited for minutes (the test's time-out).
TEST_F(ReceiverFeedTest, ASetIsNotKeptWaitingByPollsSlowerThanTheInterval) {
  fake_.SetReplyDelay(60);  // three times the fixture's interval
  Feed();
  ReceiverFeed::Watch watch(*feed_);
  EXPECT_EQ("9650000", Read("GET FREQ"));
  const struct {
    const char* set;
    const char* get;
    const char* wanted;
  } sets[] = {{"SET MODE LSB", "GET MODE", "LSB"},
              {"SET FREQ 7100000", "GET FREQ", "7100000"},
              {"SET VOLUME 9", "GET VOLUME", "9"},
              {"SET MODE USB", "GET MODE", "USB"}};
  for (const auto& s : sets) {
    EXPECT_EQ(SetOutcome::Done, feed_->Set(s.set, s.get, s.wanted)) << s.set;
    EXPECT_EQ(s.wanted, Read(s.get)) << s.set;
  }
  EXPECT_EQ(1, fake_.Connections());
}

TEST_F(ReceiverFeedTest, AWatcherIsWokenByEveryChange) {
  Feed(100);
  ReceiverFeed::Watch watch(*feed_);
  uint64_t seen = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        feed_->WaitForChange(seen, std::chrono::milliseconds(100));
        return feed_->State(&seen).frequency == 9650000;
      },
      kPatienceMs));
  fake_.Set("FREQ", "7100000");
  ASSERT_TRUE(Eventually(
      [&] {
        seen = feed_->WaitForChange(seen, std::chrono::milliseconds(1000));
        return feed_->State().frequency == 7100000;
      },
      kPatienceMs));
}

TEST_F(ReceiverFeedTest, KvtBridgeGoneIsNoAnswerAndTheFeedFindsItAgainByItself) {
  Feed();
  EXPECT_EQ("9650000", Read("GET FREQ"));
  const uint16_t port = fake_.Port();
  fake_.Stop();  // the receiver application closes
  EXPECT_TRUE(Eventually([&] { return Read("GET FREQ") == "(no answer)"; }, kPatienceMs));
  EXPECT_FALSE(feed_->State().connected);
  EXPECT_EQ(SetOutcome::Failed, feed_->Set("SET FREQ 7100000", "GET FREQ", "7100000"));
  fake_.Set("FREQ", "3700000");
  ASSERT_TRUE(fake_.Start(port));  // and starts again
  EXPECT_TRUE(Eventually([&] { return Read("GET FREQ") == "3700000"; }, kPatienceMs));
  EXPECT_EQ("G33DDC", Read("GET RECEIVER"));
}

// A KVTBridge whose replies gain a line, lose one or come late must never make a read report one
// value as another: each exchange is checked, the feed knows nothing until a new connection
// answers in step, and it says why. Every followed value differs from every other here, so that a
// reply read in another's place shows.
TEST_F(ReceiverFeedTest, RepliesOutOfStepAreNeverReadAsAnotherValue) {
  fake_.Set("BANDWIDTH", "6000");
  const std::vector<std::pair<std::string, std::string>> truth = {
      {"GET FREQ", "9650000"},     {"GET MODE", "AM"},         {"GET BANDWIDTH", "6000"},
      {"GET VOLUME", "15"},        {"GET MUTE", "0"},          {"GET POWER", "1"},
      {"GET SMETER", "-80"},       {"GET RECEIVER", "G33DDC"}, {"GET SERIAL NUMBER", "G33D-1"},
      {"GET VOLUME MAXIMUM", "30"}};
  struct Case {
    Fault fault;
    uint32_t lateMs;
    bool reconnects;  // the fault is found and the connection made afresh
  };
  // The reply time-out is 300 ms: a reply 0.9 s late is one that never came.
  // clang-format off
  const Case cases[] = {
      {Fault::Extra, 0, true},
      {Fault::Drop, 0, true},
      {Fault::Late, 900, true},
      {Fault::Late, 50, false},  // late within the time-out: only slower
  };
  // clang-format on
  std::vector<std::string> targets = {"GET VERSION"};
  for (const auto& value : truth) targets.push_back(value.first);
  for (const Case& c : cases) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(target + " fault " + std::to_string(static_cast<int>(c.fault)) + " late " +
                   std::to_string(c.lateMs));
      kvtclient::FeedOptions options =
          kvtclient::BridgeFeedOptions(0x7F000001, fake_.Port(), 300, 0);
      options.intervalMs = 20;
      std::mutex mutex;
      std::vector<std::string> lost;
      options.onLost = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        lost.push_back(why);
      };
      ReceiverFeed feed(options);
      feed.Start();
      ReceiverFeed::Watch watch(feed);
      std::string reply;
      ASSERT_TRUE(Eventually([&] { return feed.Get("GET FREQ", &reply); }, kPatienceMs));
      std::atomic<bool> done{false};
      std::string wrong;
      std::thread reader([&] {
        uint64_t seen = 0;
        while (!done) {
          for (const auto& value : truth) {
            std::string reply;
            if (feed.Get(value.first, &reply) && reply != value.second && wrong.empty())
              wrong = value.first + " read as " + reply;
          }
          const kvtclient::ReceiverState state = feed.State();
          if (state.connected && wrong.empty() &&
              (state.frequency != 9650000 || state.mode != "AM" || state.volume != 15 ||
               state.bandwidth != 6000 || state.smeter != -80 || state.receiver != "G33DDC"))
            wrong = "the state out of step";
          seen = feed.WaitForChange(seen, std::chrono::milliseconds(10));
        }
      });
      const int connections = fake_.Connections();
      const int disturbed = fake_.Disturbed();
      fake_.Disturb(target, c.fault, c.lateMs);
      EXPECT_TRUE(Eventually([&] { return fake_.Disturbed() > disturbed; }, kPatienceMs));
      if (c.reconnects) {
        EXPECT_TRUE(
            Eventually([&] { return fake_.Connections() > connections && feed.State().connected; },
                       kPatienceMs));
        // Said why: out of step, or a reply that never came (the question then asked again at
        // once on a new connection, as for a KVTBridge that restarted).
        std::lock_guard<std::mutex> lock(mutex);
        const bool silent =
            c.fault == Fault::Late || (c.fault == Fault::Drop && target == "GET VERSION");
        EXPECT_FALSE(lost.empty());
        if (!lost.empty()) {
          EXPECT_NE(std::string::npos, lost.front().find(silent ? "did not answer" : "out of step"))
              << lost.front();
        }
      }
      // A few polls more, all read.
      uint64_t seen = 0;
      feed.State(&seen);
      for (int i = 0; i < 3; ++i) seen = feed.WaitForChange(seen, std::chrono::milliseconds(100));
      done = true;
      reader.join();
      EXPECT_EQ("", wrong);
      for (const auto& value : truth) {
        EXPECT_TRUE(Eventually(
            [&] { return feed.Get(value.first, &reply) && reply == value.second; }, kPatienceMs))
            << value.first;
      }
      feed.Stop();
    }
  }
}

}  // namespace
