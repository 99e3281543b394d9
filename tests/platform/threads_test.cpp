// platform::Thread, the tools' threads: a body that runs, a join that waits for it, a detach that
// leaves it to run on.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

// A thread that is told to go starts at once; the bound is for a loaded machine.
constexpr std::chrono::seconds kWait(10);

TEST(ThreadTest, JoinWaitsUntilTheBodyHasEnded) {
  bool ended = false;  // written by the thread, read after the join
  platform::Thread thread;
  EXPECT_FALSE(thread.Joinable());
  ASSERT_TRUE(thread.Start([&ended] {
    platform::SleepMs(100);  // long enough that a join that did not wait would see it unset
    ended = true;
  }));
  EXPECT_TRUE(thread.Joinable());
  thread.Join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(thread.Joinable());
  thread.Join();  // nothing to join: returns at once
}

TEST(ThreadTest, AThreadStillHeldRefusesASecondStartUntilItIsJoined) {
  std::promise<void> go;
  std::shared_future<void> told = go.get_future().share();
  std::atomic<int> runs{0};
  platform::Thread thread;
  ASSERT_TRUE(thread.Start([told, &runs] {
    told.wait();
    ++runs;
  }));
  EXPECT_FALSE(thread.Start([&runs] { runs += 100; }));
  go.set_value();
  thread.Join();
  EXPECT_EQ(1, runs);
  ASSERT_TRUE(thread.Start([&runs] { ++runs; }));
  thread.Join();
  EXPECT_EQ(2, runs);
}

TEST(ThreadTest, ADetachedThreadRunsOnAndADestroyedOneIsJoined) {
  std::promise<void> go, done;
  std::future<void> finished = done.get_future();
  {
    platform::Thread thread;
    std::shared_future<void> told = go.get_future().share();
    ASSERT_TRUE(thread.Start([told, &done] {
      told.wait();
      done.set_value();
    }));
    thread.Detach();
    EXPECT_FALSE(thread.Joinable());
  }
  go.set_value();
  EXPECT_EQ(std::future_status::ready, finished.wait_for(kWait));

  bool ended = false;
  {
    platform::Thread thread;
    ASSERT_TRUE(thread.Start([&ended] {
      platform::SleepMs(100);
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
