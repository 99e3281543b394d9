// kvt-cat's clients over one receiver feed: each client's commands on the thread that serves it,
// and auto-information pushed from the feed's changes by one thread for all of them, so that a
// client with auto-information on costs nothing until something changes and an idle client waits
// in its read without waking.
//
// Threading: Converse runs on the client's own thread; the pusher locks a client's session only
// when that client is not busy with a command (it tries again shortly), and the client's thread
// sends whatever changed meanwhile after its answers, so no change goes unreported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tools/kvt-cat/cat_commands.h"
#include "tools/kvt-client/receiver_feed.h"

namespace kvtcat {

// The byte stream a CAT client is on: a TCP connection or a pseudo-terminal.
class Channel {
 public:
  virtual ~Channel() = default;
  // Bytes read: waits until some come, the client goes (-1) or, for channels that cannot be woken
  // from another thread, a short while passes (0).
  virtual int Read(char* buffer, int length) = 0;
  // False once the client is gone (or no longer takes what it is sent).
  virtual bool Write(const std::string& text) = 0;
  // From another thread: makes a waiting Read return, for good.
  virtual void Interrupt() {}
};

class CatServer {
 public:
  // With `readOnly`, every command that would change the receiver is refused.
  CatServer(kvtclient::ReceiverFeed& feed, bool readOnly);
  ~CatServer();
  CatServer(const CatServer&) = delete;
  CatServer& operator=(const CatServer&) = delete;

  // Serves one client until it goes, a write to it fails or `stopping` says so (checked whenever
  // its Read returns).
  void Converse(Channel& channel, const std::function<bool()>& stopping);
  // Ends the pusher; Converse must not be called afterwards.
  void Stop();

 private:
  struct Client;
  void Push();

  kvtclient::ReceiverFeed& feed_;
  const bool readOnly_;
  std::mutex mutex_;  // informed_, stop_
  std::condition_variable informedChanged_;
  std::set<std::shared_ptr<Client>> informed_;  // clients with auto-information on
  bool stop_ = false;
  std::thread pusher_;
};

}  // namespace kvtcat
