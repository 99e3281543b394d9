// A KVTBridge client connection, the one under every program's receiver feed: a TCP connection made
// when it is first needed, lines sent in one write and their one-line replies read in order, and
// SET commands that tell "taken" from "not taken" without a wait. Any failure (nothing listening,
// KVTBridge gone, silent past the reply time-out, or a reply too long to be KVTBridge's) closes
// the connection, so that the next call connects afresh and finds a KVTBridge that has restarted.
//
// Ownership and threading: a KvtClient owns its socket and closes it when it is closed or
// destroyed. It is not thread-safe: one thread at a time uses it (the receiver feed guards its one
// client with a mutex). Every call blocks for at most the connection and reply times of its
// KvtClientOptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvt-client/line_connection.h"

namespace kvtclient {

enum class SetReply {
  Taken,     // "OK": parked for the receiver
  NotTaken,  // no reply: KVTBridge takes no SET while the receiver is off
  Failed,    // KVTBridge not reachable, gone, or silent
};

struct KvtClientOptions {
  uint32_t replyTimeoutMs = 1000;  // how long a reply may take
  uint32_t connectAttemptMs = 1000;
  // 0: one connection attempt of connectAttemptMs. Above it: an attempt that went unanswered is
  // made again while this budget lasts (a refused one is final), and a new connection's first
  // reply may take this long, since it can wait in KVTBridge's backlog until the listener gets to
  // it.
  uint32_t connectBudgetMs = 0;
  // An exchange that fails on a connection that was already open is made once more on a new one:
  // a KVTBridge that has restarted since dropped the old connection.
  bool retryOnNewConnection = false;
  size_t maxReplyBytes = 1024;  // a longer reply line is not KVTBridge
};

class KvtClient {
 public:
  KvtClient(uint32_t address, uint16_t port, const KvtClientOptions& options);
  ~KvtClient();
  KvtClient(const KvtClient&) = delete;
  KvtClient& operator=(const KvtClient&) = delete;

  bool IsOpen() const { return connection_.IsOpen(); }
  // Connects unless the connection is open; false when KVTBridge could not be reached.
  bool Open();
  void Close();
  // Sends every command (one line each) and a closing GET VERSION in one write and reads one reply
  // line per command into `replies`, on a new connection once more where the options say so.
  // Every line is checked so that no reply can be taken for another command's: nothing may wait
  // unread when the batch is sent, and the closing reply (constant) must come right after the
  // last command's. The last command's reply must never be kVersionReply (a word, as GET MODE's),
  // so that a reply line missing shows there at once instead of at the time-out. On a failure
  // the connection is closed and false returned (OutOfStep() tells which kind).
  bool Ask(const std::vector<std::string>& commands, std::vector<std::string>* replies);
  // One command and its one-line reply.
  bool Get(const std::string& command, std::string* reply);
  SetReply Set(const std::string& command);
  // Why the last call failed, for a log; empty after a success.
  const std::string& Problem() const { return problem_; }
  // The last call failed because KVTBridge's lines were out of step with what was asked: a line
  // too many, one missing, or one that came when nothing was asked.
  bool OutOfStep() const { return outOfStep_; }
  // Why the last call gave up the connection it found open before asking again on a new one
  // (retryOnNewConnection); empty when it did not.
  const std::string& GivenUp() const { return givenUp_; }

 private:
  // Sends `lines` and reads the first reply line, on a new connection once more where the options
  // say so.
  bool Exchange(const std::string& lines, std::string* reply);
  bool ExchangeOnce(const std::string& lines, std::string* reply);
  bool SendAll(const std::string& text);
  bool ReadLine(std::string* line);
  // Closes the connection and notes why; returns false.
  bool Fail(const std::string& why, bool outOfStep = false);

  uint32_t address_;
  uint16_t port_;
  KvtClientOptions options_;
  LineConnection connection_;
  std::string problem_;
  bool outOfStep_ = false;
  std::string givenUp_;
};

}  // namespace kvtclient
