/*
 * Keeps a job's latest report beside its log line, and runs a follower's stop on a helper thread
 * so that the wait for it is bounded.
 */
#include "tools/kvt-hub/hub_follower_host.h"

namespace kvthub {

void FollowReports::Say(const std::string& text) {
  log_.Line(prefix_ + text);
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = text;
}

std::string FollowReports::Last() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

FollowerStop::FollowerStop(std::unique_ptr<kvtfollow::Follower> follower)
    : follower_(follower.release()), state_(std::make_shared<State>()) {
  // The lambda takes copies, not this, because a detached thread may outlive the FollowerStop; the
  // shared State lives until both let go.
  kvtfollow::Follower* stopping = follower_;
  const std::shared_ptr<State> state = state_;
  const auto stop = [stopping, state] {
    stopping->Stop();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->ended.notify_all();
  };
  if (!thread_.Start(stop)) stop();  // no thread to be had: the stop is waited for here
}

bool FollowerStop::Wait(std::chrono::steady_clock::time_point deadline) {
  bool done;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    done = state_->ended.wait_until(lock, deadline, [this] { return state_->done; });
  }
  // After a timeout the thread may still be inside stopping->Stop(), so follower_ is not deleted.
  if (!done) {
    thread_.Detach();
    return false;
  }
  thread_.Join();
  delete follower_;
  return true;
}

}  // namespace kvthub
