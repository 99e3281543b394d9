/*
 * Plays the server side of the line protocol over loopback TCP. One thread accepts connections and
 * starts a session thread for each, which cuts the incoming bytes into lines, has Answer work out
 * the reply and sends it through Reply. The settings, counters and lists shared by these threads
 * and the test are guarded by mutex_, while the stop flag and the reply delay are atomic. Waiting
 * and sending replies happen outside the lock, so a slow connection does not hold up the others.
 */
#include "tests/support/fake_kvtbridge.h"

#include <algorithm>
#include <cstdlib>

#include "kvtbridge/protocol.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "tests/support/tcp_client.h"

namespace testing_support {

FakeKvtBridge::FakeKvtBridge() {
  // The volume maximum and the frequency limits are ordinary entries that Store and InRange look
  // up each time, so a test can move the bounds with Set.
  values_ = {{"FREQ", "9650000"},      {"MODE", "AM"},         {"BANDWIDTH", "-1"},
             {"VOLUME", "15"},         {"MUTE", "0"},          {"POWER", "1"},
             {"SMETER", "-80"},        {"RECEIVER", "G33DDC"}, {"SERIAL NUMBER", "G33D-1"},
             {"VOLUME MAXIMUM", "30"}, {"MIN FREQ", "9000"},   {"MAX FREQ", "50000000"}};
}

FakeKvtBridge::~FakeKvtBridge() { Stop(); }

bool FakeKvtBridge::Start(uint16_t port) {
  // Cleared before the thread starts, since after an earlier Stop the accept loop would otherwise
  // end at once. Settings and counters are kept across a restart.
  stop_ = false;
  listener_ = ListenOnFreeLoopbackPort(port ? port : 21700, port ? port + 1 : 21800, &port_);
  if (listener_ == platform::kInvalidSocket) return false;
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void FakeKvtBridge::Stop() {
  stop_ = true;
  // The acceptor goes first: it uses the listener and adds sessions, so only after this join can
  // the listener be closed and sessions_ be walked without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
  listener_ = platform::kInvalidSocket;
  {
    // The lock must be released before the joins below, because each session takes it on its way
    // out and would otherwise wait forever.
    std::lock_guard<std::mutex> lock(mutex_);
    for (platform::SocketHandle client : clients_) platform::ShutdownSend(client);
  }
  for (std::thread& session : sessions_) session.join();
  sessions_.clear();
}

// Writes the table directly, past the range check, the volume limit and the hand-over delay that a
// SET line goes through.
void FakeKvtBridge::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

std::string FakeKvtBridge::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_[key];
}

std::vector<std::string> FakeKvtBridge::SetLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return setLines_;
}

void FakeKvtBridge::SetHandOverDelay(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  handOverDelayMs_ = milliseconds;
}

void FakeKvtBridge::SetReplyDelay(uint32_t milliseconds) { replyDelayMs_ = milliseconds; }

void FakeKvtBridge::Disturb(const std::string& line, Fault fault, uint32_t lateMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  disturbances_.push_back({line, fault, lateMs});
}

int FakeKvtBridge::Disturbed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disturbed_;
}

bool FakeKvtBridge::Reply(platform::SocketHandle client, const std::string& line,
                          const std::string& answer) {
  Disturbance disturbance;
  bool disturb = false;
  {
    // The first match is taken out under the lock, so one request disturbs one reply even when two
    // connections send the same line. Asking twice for the same line disturbs two replies.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = disturbances_.begin(); it != disturbances_.end(); ++it) {
      if (it->line != line) continue;
      disturbance = *it;
      disturbances_.erase(it);
      disturb = true;
      break;
    }
  }
  std::string text = answer + "\n";
  if (disturb) {
    if (disturbance.fault == Fault::Extra) text += text;
    if (disturbance.fault == Fault::Drop) text.clear();
    if (disturbance.fault == Fault::Late) {
      // Sleeping in steps of 10 ms lets Stop cut a long delay short.
      for (uint32_t slept = 0; slept < disturbance.lateMs && !stop_; slept += 10)
        platform::SleepMs(10);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++disturbed_;
  }
  // A dropped reply counts as success, since the connection itself is still good.
  return text.empty() || platform::Send(client, text.data(), static_cast<int>(text.size())) > 0;
}

int FakeKvtBridge::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int FakeKvtBridge::GetLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return getLines_;
}

void FakeKvtBridge::Accept() {
  while (!stop_) {
    // The wait ends after 50 ms at the latest, so that stop_ is noticed even when nobody connects.
    if (platform::WaitReadable(listener_, 50) != 1) continue;
    const platform::SocketHandle client = platform::Accept(listener_);
    if (client == platform::kInvalidSocket) continue;
    platform::SetNoDelay(client);
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    clients_.push_back(client);
    sessions_.emplace_back([this, client] { Serve(client); });
  }
}

void FakeKvtBridge::Serve(platform::SocketHandle client) {
  std::string pending;
  while (!stop_) {
    const int ready = platform::WaitReadable(client, 50);
    if (ready < 0) break;
    if (ready == 0) continue;
    char buffer[512];
    const int n = platform::Recv(client, buffer, sizeof buffer);
    if (n <= 0) break;
    // A line may arrive in pieces: "GET FR" stays in pending until "EQ" and the newline follow.
    pending.append(buffer, static_cast<size_t>(n));
    if (replyDelayMs_ > 0) platform::SleepMs(replyDelayMs_);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      bool reply = false;
      const std::string line = pending.substr(0, end);
      const std::string answer = Answer(line, &reply);
      pending.erase(0, end + 1);
      if (reply && !Reply(client, line, answer)) break;
    }
  }
  // Closing and removing the handle under one lock keeps Stop from shutting down a handle that is
  // already closed.
  std::lock_guard<std::mutex> lock(mutex_);
  platform::CloseSocket(client);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (*it == client) {
      clients_.erase(it);
      break;
    }
  }
}

std::string FakeKvtBridge::Answer(const std::string& line, bool* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes first so that a GET sees every set that has fallen due by now.
  HandOver();
  if (line == "GET VERSION") {
    *reply = true;
    return kvtbridge::kVersionReply;
  }
  if (line.rfind("GET ", 0) == 0) {
    ++getLines_;
    std::string key = line.substr(4);
    if (key == "FREQUENCY") key = "FREQ";
    *reply = values_.count(key) != 0;
    return values_[key];
  }
  if (line.rfind("SET ", 0) != 0) return std::string();
  // Recorded before the power is looked at, so sets that go unanswered are listed too. With the
  // power off that includes "SET POWER 1"; a test turns it back on with Set.
  setLines_.push_back(line);
  if (std::atol(values_["POWER"].c_str()) <= 0) return std::string();
  *reply = true;
  // Split at the last space because keys may contain spaces: "SET VOLUME MAXIMUM 25" gives the key
  // "VOLUME MAXIMUM" and the value "25".
  const size_t space = line.rfind(' ');
  const std::string key = line.substr(4, space - 4), value = line.substr(space + 1);
  // KVTBridge stores no frequency beyond the range, so that it replaces no request waiting.
  if (key == "FREQ" && !InRange(value)) return "OK";
  if (handOverDelayMs_ == 0) {
    Store(key, value);
  } else {
    // A later set of the same key overwrites both the value and the due time, so the wait starts
    // anew.
    waiting_[key] = {
        value, std::chrono::steady_clock::now() + std::chrono::milliseconds(handOverDelayMs_)};
  }
  return "OK";
}

// Runs only when a line arrives, so a set that is due does not show in Get until the next line
// from a client.
void FakeKvtBridge::HandOver() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    Store(it->first, it->second.value);
    it = waiting_.erase(it);
  }
}

bool FakeKvtBridge::InRange(const std::string& frequency) {
  long long hz = std::atoll(frequency.c_str());
  // For example, -1294967296 becomes 3000000000.
  if (hz < 0) hz += 1LL << 32;  // the signed 32-bit word of 2^31 Hz and up
  return hz >= std::atoll(values_["MIN FREQ"].c_str()) &&
         hz <= std::atoll(values_["MAX FREQ"].c_str());
}

void FakeKvtBridge::Store(const std::string& key, const std::string& value) {
  if (key == "FREQ") {
    // Checked again here because the limits may have changed while the set was waiting.
    if (InRange(value)) values_["FREQ"] = value;  // "OK" all the same
  } else if (key == "VOLUME") {
    const long maximum = std::atol(values_["VOLUME MAXIMUM"].c_str());
    // With a maximum of 30, a request for 45 stores "30".
    values_["VOLUME"] = std::to_string(std::min(std::atol(value.c_str()), maximum));
  } else {
    values_[key] = value;
  }
}

}  // namespace testing_support
