// KVTBridge started through its exports with the fake server behind it, and clients that reach it
// over real TCP on loopback.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvtbridge/protocol.h"
#include "tests/kvtbridge/kvt_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/tcp_client.h"

namespace testing_support {

// GET VERSION's reply as it comes over the wire.
inline const std::string kBuildReply = std::string(kvtbridge::kVersionReply) + "\n";

class KvtTcpTest : public KvtTest {
 protected:
  static constexpr xrs::Word kHost = 7;

  KvtTcpTest() {
    server.Answer(xrs::PNR_FREQUENCY, 7100000);
    server.Answer(xrs::PNR_MODE, 5);  // USB
    server.Answer(xrs::PNR_ATTEN, 10);
    server.Answer(xrs::CODE_0B00, static_cast<xrs::Word>(-73));
    server.Answer(xrs::PN_POWER, 1);
    server.Answer(xrs::PNR_BANDWIDTH, 2400);
    server.Answer(xrs::PNR_VOLUME, 12);
    server.Answer(xrs::PNR_IFSHIFT, static_cast<xrs::Word>(-150));
    server.Answer(xrs::PNR_MUTE, 0);
    server.Answer(xrs::PNR_AGC, 2);  // MEDIUM
  }

  // A client of port 21685, retried until the listener takes it (it starts on its own thread).
  std::unique_ptr<TcpClient> Connect(uint32_t timeoutMs = 5000) {
    std::unique_ptr<TcpClient> client;
    Eventually([&] {
      client = std::make_unique<TcpClient>(kKvtPort, timeoutMs);
      return client->connected();
    });
    return client;
  }

  // Sends `bytes`, then GET VERSION as a marker, and returns what came back before the marker's
  // reply: since replies keep their order, anything the bytes provoked arrives first, and a line
  // that gets no reply shows as nothing.
  static std::string RepliesTo(TcpClient& client, const std::string& bytes, size_t expectedSize) {
    client.Send(bytes + "GET VERSION\n");
    const std::string marker = kBuildReply;
    std::string got = client.Read(expectedSize + marker.size());
    if (got.size() >= marker.size() &&
        got.compare(got.size() - marker.size(), marker.size(), marker) == 0) {
      got.resize(got.size() - marker.size());
    } else {
      got += "<no marker>";
    }
    return got;
  }

  // Hands every waiting request to the fake server (one per notification) and returns them as
  // (request code, value), in the order they went out.
  std::vector<std::pair<xrs::Word, int32_t>> HandOverAll() {
    server.ClearCalls();
    for (int i = 0; i < 6; ++i) Notify(kHost, xrs::CODE_0B00, 0);
    std::vector<std::pair<xrs::Word, int32_t>> sent;
    for (const ServerCall& call : server.Calls()) {
      sent.emplace_back(call.message, static_cast<int32_t>(call.parameter));
    }
    return sent;
  }
};

}  // namespace testing_support
