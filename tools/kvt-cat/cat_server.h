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

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "tools/kvt-cat/cat_commands.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-server/session_server.h"

namespace kvtcat {

// Next to KVTBridge's own port, so that the two are easy to remember and to open together in a
// firewall, and clear of Hamlib's rigctld and rotctld ports (4532, 4533), so that kvt-cat runs
// beside kvt-rigctld or rigctld.
constexpr uint16_t kDefaultPort = kvtbridge::kPort + 1;
// A CAT program waits a few hundred milliseconds for an answer and then asks again: an answer that
// comes later than that would be read as the answer to its next command. So KVTBridge gets one
// second, and a connection one resend; past that the command goes unanswered, as a radio that is
// switched off leaves it.
constexpr uint32_t kKvtTimeoutMs = 1000;
constexpr uint32_t kKvtConnectBudgetMs = 1500;
// A client that takes none of its answers for this long is dropped, so that it holds no thread
// for good.
constexpr uint32_t kSendTimeoutMs = 5000;
// At most this many TCP clients at once; the next is closed as soon as it is accepted. Real use is
// a handful of programs. Each session costs a thread with the platform layer's 256 KiB stack and
// its client's socket (KVTBridge's connection is the feed's, one for all): 256 sessions reserve
// 64 MiB of a 32-bit process's 2 GiB and take a quarter of the 1,024 descriptors a Linux process
// gets by default. Sessions get 3 s to finish after a stop.
constexpr kvtserver::Limits kLimits{256, kSendTimeoutMs, 3000};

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

// A TCP client's connection. Waits in the receive itself: a stop, or a failed push, interrupts it.
class SocketChannel : public Channel {
 public:
  explicit SocketChannel(platform::SocketHandle socket) : socket_(socket) {}
  int Read(char* buffer, int length) override;
  bool Write(const std::string& text) override;
  void Interrupt() override;

 private:
  platform::SocketHandle socket_;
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
