// kvt-hub's host of kvt-follow's job: where the follower's reports go, and a follower's stop
// bounded in time, alongside the bridges'.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/threads.h"
#include "tools/kvt-follow/follower.h"
#include "tools/kvt-hub/hub_log.h"

namespace kvthub {

// A job's reports (the follower's, the scan's): to the log after the job's name ("follow: "), and
// the last one kept for the status. Shared with the job's callback, so that a follower left to its
// thread at a stop never reaches a freed hub. Any thread may call it.
class FollowReports {
 public:
  explicit FollowReports(HubLog& log, std::string prefix = "follow: ")
      : log_(log), prefix_(std::move(prefix)) {}
  void Say(const std::string& text);
  std::string Last();

 private:
  HubLog& log_;  // constant after construction, as is prefix_
  const std::string prefix_;
  std::mutex mutex_;  // last_
  std::string last_;
};

// A follower's stop on a thread of its own, so that the hub's stop waits for it at most a bound,
// alongside the bridges'. Made and waited for by one thread.
class FollowerStop {
 public:
  explicit FollowerStop(std::unique_ptr<kvtfollow::Follower> follower);
  // True when the follower ended by `deadline`; it is then freed. False leaves it, never freed, to
  // its thread, which ends with the step under way.
  bool Wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::mutex mutex;  // done
    std::condition_variable ended;
    bool done = false;
  };
  kvtfollow::Follower* follower_;  // constant after construction, as is state_
  std::shared_ptr<State> state_;
  platform::Thread thread_;  // the stop's; joined or let go by Wait
};

}  // namespace kvthub
