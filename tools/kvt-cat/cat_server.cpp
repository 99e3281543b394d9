#include "tools/kvt-cat/cat_server.h"

#include <chrono>
#include <vector>

#include "platform/network.h"
#include "tools/kvt-server/send_all.h"

namespace kvtcat {

int SocketChannel::Read(char* buffer, int length) {
  const int n = platform::Recv(socket_, buffer, length);
  return n > 0 ? n : -1;
}

bool SocketChannel::Write(const std::string& text) { return kvtserver::SendAll(socket_, text); }

void SocketChannel::Interrupt() { platform::InterruptSocket(socket_); }

struct CatServer::Client {
  Client(Channel& c, kvtclient::Receiver& receiver, bool readOnly)
      : channel(c), session(receiver, readOnly) {}
  Channel& channel;
  std::mutex mutex;  // session, writes to channel, gone
  CatSession session;
  bool gone = false;  // Converse has returned: channel may no longer exist
};

CatServer::CatServer(kvtclient::ReceiverFeed& feed, bool readOnly)
    : feed_(feed), readOnly_(readOnly), pusher_([this] { Push(); }) {}

CatServer::~CatServer() { Stop(); }

void CatServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  informedChanged_.notify_all();
  if (pusher_.joinable()) pusher_.join();
}

void CatServer::Converse(Channel& channel, const std::function<bool()>& stopping) {
  const auto client = std::make_shared<Client>(channel, feed_, readOnly_);
  bool informed = false;
  while (!stopping()) {
    char buffer[1024];
    const int n = channel.Read(buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) continue;
    bool on;
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      if (client->gone) break;
      // The answers, then whatever changed while the pusher could not reach this client.
      std::string out = client->session.Feed(buffer, static_cast<size_t>(n));
      out += client->session.AutoInformation();
      if (!channel.Write(out)) break;
      on = client->session.AutoInformationOn();
    }
    if (on != informed) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (on) {
          informed_.insert(client);
        } else {
          informed_.erase(client);
        }
      }
      informedChanged_.notify_all();
      informed = on;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    informed_.erase(client);
  }
  std::lock_guard<std::mutex> lock(client->mutex);
  client->gone = true;
}

void CatServer::Push() {
  // How often a pusher with nothing to report looks whether it is still needed, so that the feed
  // stops polling soon after the last client with auto-information on goes.
  constexpr auto kRecheck = std::chrono::milliseconds(1000);
  // How soon a client that was busy with a command is tried again: a change that came after its
  // thread last looked must still reach it.
  constexpr auto kBusyRetry = std::chrono::milliseconds(20);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    informedChanged_.wait(lock, [&] { return stop_ || !informed_.empty(); });
    if (stop_) return;
    lock.unlock();
    {
      kvtclient::ReceiverFeed::Watch watch(feed_);
      uint64_t seen = 0;
      std::set<std::shared_ptr<Client>> busy;
      for (;;) {
        const uint64_t now = feed_.WaitForChange(seen, busy.empty() ? kRecheck : kBusyRetry);
        const bool changed = now != seen;
        seen = now;
        std::vector<std::shared_ptr<Client>> clients;
        {
          std::lock_guard<std::mutex> informedLock(mutex_);
          if (stop_ || informed_.empty()) break;
          for (const std::shared_ptr<Client>& client : informed_) {
            if (changed || busy.count(client) != 0) clients.push_back(client);
          }
        }
        busy.clear();
        for (const std::shared_ptr<Client>& client : clients) {
          std::unique_lock<std::mutex> clientLock(client->mutex, std::try_to_lock);
          if (!clientLock.owns_lock()) {
            busy.insert(client);
            continue;
          }
          if (client->gone) continue;
          const std::string reports = client->session.AutoInformation();
          if (!reports.empty() && !client->channel.Write(reports)) client->channel.Interrupt();
        }
      }
    }
    lock.lock();
  }
}

}  // namespace kvtcat
