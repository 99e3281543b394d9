// kvt-web's HTTP and event API against a fake KVTBridge: the state as JSON, sets taken, refused
// and ignored, the event stream through a disconnect, and the requests it must refuse.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/network.h"
#include "tests/support/fake_kvtbridge.h"
#include "tools/kvt-client/receiver_feed.h"
#include "tools/kvt-web/access_policy.h"
#include "tools/kvt-web/connection_server.h"
#include "tools/kvt-web/memories_api.h"
#include "tools/kvt-web/web_server.h"

namespace {

using nlohmann::json;
using testing_support::FakeKvtBridge;

// Generous: the 32-bit programs may run emulated, the Windows ones under Wine.
constexpr auto kPatience = std::chrono::seconds(20);

class KvtWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    ASSERT_TRUE(fake_.Start());
    kvtclient::FeedOptions feedOptions;
    feedOptions.kvtPort = fake_.Port();
    feedOptions.intervalMs = 20;
    feedOptions.historySeconds = 300;
    feed_ = std::make_unique<kvtclient::ReceiverFeed>(feedOptions);
    kvtweb::WebOptions webOptions;
    webOptions.port = 0;
    webOptions.heartbeatMs = 100;
    kvtweb::AccessPolicy policy;
    policy.AllowHostName("radio.home");
    server_ = std::make_unique<kvtweb::WebServer>(*feed_, policy, webOptions);
    ASSERT_TRUE(server_->Bind());
    feed_->Start();
    serving_ = std::thread([this] { server_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(30, 0);
    ASSERT_TRUE(WaitForState([](const json& s) { return s["connected"] == true; }));
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    if (feed_) feed_->Stop();
    fake_.Stop();
  }

  json State() {
    // A failed request or a status other than 200 becomes a null JSON value, which WaitForState
    // takes as "not yet" and tries again.
    auto res = client_->Get("/api/state");
    if (!res || res->status != 200) return json();
    return json::parse(res->body);
  }
  // Polls the state until the predicate holds. The deadline is looked at only between requests, so
  // one slow request can overrun it; the predicate is never given a null state.
  template <typename Predicate>
  bool WaitForState(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const json s = State();
      if (!s.is_null() && predicate(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  httplib::Result PostSet(const std::string& body, const httplib::Headers& extra = {},
                          const char* type = "application/json") {
    httplib::Headers headers = {{"X-KVT-Web-Token", server_->Token()}};
    // Headers is a multimap, so without this erase a case that brings its own token would send two
    // token headers, the valid one among them.
    for (const auto& header : extra) headers.erase(header.first);
    headers.insert(extra.begin(), extra.end());
    return client_->Post("/api/set", headers, body, type);
  }
  // Sends the value as a JSON string even where it is a number, and adds the HTTP status to the
  // reply's own fields. Null means that no HTTP response came.
  json SetResult(const std::string& name, const std::string& value) {
    auto res = PostSet(json{{"name", name}, {"value", value}}.dump());
    if (!res) return json();
    json body = json::parse(res->body);
    body["status"] = res->status;
    return body;
  }

  FakeKvtBridge fake_;
  std::unique_ptr<kvtclient::ReceiverFeed> feed_;
  std::unique_ptr<kvtweb::WebServer> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(KvtWebTest, StateIsTheReceiversWithUnreportedValuesNull) {
  const json s = State();
  EXPECT_EQ(true, s["connected"]);
  EXPECT_EQ(9650000, s["frequency"]);
  EXPECT_EQ("AM", s["mode"]);
  EXPECT_TRUE(s["bandwidth"].is_null()) << s;  // KVTBridge's -1: not reported yet
  EXPECT_EQ(15, s["volume"]);
  EXPECT_EQ(30, s["volumeMaximum"]);
  EXPECT_EQ(0, s["mute"]);
  EXPECT_EQ(1, s["power"]);
  EXPECT_EQ(-80, s["smeter"]);
  EXPECT_EQ("G33DDC", s["receiver"]);
  EXPECT_EQ("G33D-1", s["serial"]);
  // The fake has no entry for modes, so this list is kvt-web's own. Its length and its order are
  // both pinned here; USB is the sixth entry, counted from 0.
  EXPECT_EQ(21u, s["modes"].size());
  EXPECT_EQ("USB", s["modes"][5]);
}

// The fake says "OK" to a set it stores and to one it drops, so "applied" has to rest on the value
// being reported back. The cases run in turn on one fake, and the state checked at the end is what
// they add up to.
TEST_F(KvtWebTest, SetsAreAppliedOnceTheReceiverReportsThem) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // what KVTBridge must receive
  } cases[] = {
      {"frequency", "7100000", "SET FREQ 7100000"},
      {"frequency", "3000000000", "SET FREQ -1294967296"},  // KVTBridge's signed 32-bit word
      {"mode", "usb", "SET MODE USB"},
      {"bandwidth", "2400", "SET BANDWIDTH 2400"},
      {"volume", "99", "SET VOLUME 30"},  // held to the receiver's maximum before it is sent
      {"mute", "1", "SET MUTE 1"},
  };
  // The fake's usual maximum of 50000000 would make it drop the 3000000000 case. That value goes
  // out as 3000000000 - 4294967296 = -1294967296, and the fake adds 2^32 again before it compares.
  fake_.Set("MAX FREQ", "3500000000");
  for (const Case& c : cases) {
    const json result = SetResult(c.name, c.value);
    EXPECT_EQ("applied", result["result"]) << c.name << " " << c.value << ": " << result;
    EXPECT_EQ(c.line, fake_.SetLines().back());
  }
  const json s = State();
  EXPECT_EQ(3000000000LL, s["frequency"]);
  EXPECT_EQ("USB", s["mode"]);
  EXPECT_EQ(2400, s["bandwidth"]);
  EXPECT_EQ(30, s["volume"]);
  EXPECT_EQ(1, s["mute"]);
}

TEST_F(KvtWebTest, ASetRefusedWhileTheReceiverIsOffSaysSo) {
  fake_.Set("POWER", "0");
  // The feed learns of the change by polling; the set must not go out while the state still shows
  // the power on.
  ASSERT_TRUE(WaitForState([](const json& s) { return s["power"] == 0; }));
  const json result = SetResult("frequency", "7100000");
  EXPECT_EQ("not-taken", result["result"]) << result;
  EXPECT_NE(std::string::npos, result["message"].get<std::string>().find("off")) << result;
  EXPECT_EQ(9650000, State()["frequency"]);
  // The fake's table still holds -80 here, so it is kvt-web that withholds the level.
  EXPECT_TRUE(State()["smeter"].is_null());  // no level from a receiver that is off
}

TEST_F(KvtWebTest, ASetTheReceiverDoesNotCarryOutIsReportedAsIgnored) {
  // The fake's maximum is 50000000: it answers "OK" and keeps 9650000. Unlike a volume, the
  // frequency is sent on as asked, as the logged line shows.
  const json result = SetResult("frequency", "60000000");  // above this receiver's range
  EXPECT_EQ("ignored", result["result"]) << result;
  EXPECT_EQ("SET FREQ 60000000", fake_.SetLines().back());
  EXPECT_EQ(9650000, State()["frequency"]);
}

TEST_F(KvtWebTest, BadSetsAreRefusedBeforeKVTBridge) {
  // 4294967296 is 2^32, the first value that no longer fits 32 bits. The \n in the raw string is a
  // JSON escape, which parsing turns into a real line feed; sent on as it is, it would end the SET
  // FREQ line and start a second command.
  const char* bodies[] = {
      R"({"name":"frequency","value":"7.1M"})",
      R"({"name":"frequency","value":"0"})",
      R"({"name":"frequency","value":"4294967296"})",
      R"({"name":"mode","value":"XYZ"})",
      R"({"name":"mute","value":"2"})",
      R"({"name":"volume","value":"-1"})",
      R"({"name":"power","value":"0"})",
      R"({"name":"frequency","value":"7100000\nSET MUTE 1"})",
      R"({"name":"frequency"})",
      R"(not json)",
  };
  for (const char* body : bodies) {
    auto res = PostSet(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(400, res->status) << body;
  }
  // The fake logs a SET line before it decides anything about it, so an empty log means that none
  // was sent.
  EXPECT_TRUE(fake_.SetLines().empty());
}

TEST_F(KvtWebTest, RequestsFromElsewhereAreRefused) {
  const std::string port = std::to_string(server_->Port());
  const std::string set = R"({"name":"mute","value":"1"})";
  struct Case {
    const char* what;
    httplib::Headers headers;
    const char* type;
    int status;
  } cases[] = {
      {"no token", {{"X-KVT-Web-Token", ""}}, "application/json", 403},
      {"a wrong token",
       {{"X-KVT-Web-Token", "0123456789abcdef0123456789abcdef"}},
       "application/json",
       403},
      {"another site's origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
      {"another port's origin", {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
      {"the null origin", {{"Origin", "null"}}, "application/json", 403},
      {"a rebinding host name", {{"Host", "evil.example:" + port}}, "application/json", 403},
      {"a form's content type", {}, "application/x-www-form-urlencoded", 415},
      {"its own page's origin", {{"Origin", "http://127.0.0.1:" + port}}, "application/json", 200},
      {"a name given with --host-name",
       {{"Host", "radio.home:" + port}, {"Origin", "http://radio.home:" + port}},
       "application/json",
       200},
  };
  for (const Case& c : cases) {
    auto res = PostSet(set, c.headers, c.type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(c.status, res->status) << c.what << ": " << res->body;
  }
  // Only the last two were carried out.
  EXPECT_EQ(2u, fake_.SetLines().size());
  // Reading is refused under a foreign name too: DNS rebinding must not reach the state either.
  auto res = client_->Get("/api/state", {{"Host", "evil.example:" + port}});
  ASSERT_TRUE(res);
  EXPECT_EQ(403, res->status);
}

TEST_F(KvtWebTest, PageCarriesTheTokenAndForbidsFraming) {
  auto res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  // The same token that PostSet sends back in X-KVT-Web-Token.
  EXPECT_NE(std::string::npos, res->body.find(server_->Token()));
  // Both headers are checked because browsers that do not know frame-ancestors go by
  // X-Frame-Options.
  EXPECT_EQ("DENY", res->get_header_value("X-Frame-Options"));
  EXPECT_NE(std::string::npos,
            res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"));
  for (const char* path : {"/app.js", "/app.css"}) {
    auto asset = client_->Get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(200, asset->status) << path;
    EXPECT_FALSE(asset->body.empty()) << path;
  }
}

// Collects a page's event stream on its own thread.
class EventStream {
 public:
  explicit EventStream(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(30, 0);
    // Started in the constructor's body, not in the initializer list: the thread uses mutex_,
    // text_ and other members declared after thread_, which must exist by then.
    thread_ = std::thread([this] {
      client_.Get("/api/events", [this](const char* data, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Chunks need not end where events do, so the text is gathered until a blank line closes
        // an event. What follows "data: " (6 characters) up to that blank line is parsed as one
        // JSON value; an event without such a line is dropped.
        text_.append(data, length);
        size_t end;
        while ((end = text_.find("\n\n")) != std::string::npos) {
          const std::string event = text_.substr(0, end);
          text_.erase(0, end + 2);
          const size_t data = event.find("data: ");
          if (data != std::string::npos) states_.push_back(json::parse(event.substr(data + 6)));
        }
        grew_.notify_all();
        // Returning false ends the request. done_ is looked at only when data arrives, so the
        // destructor's join lasts until the next chunk, the end of the stream or the 30-second
        // read time-out.
        return !done_;
      });
    });
  }
  ~EventStream() {
    done_ = true;
    thread_.join();
  }
  // Goes through the states in order of arrival and waits up to kPatience for one that fits.
  // States that do not fit are passed for good, so waits must follow the order of events. A match
  // leaves seen_ where it is, and the next call looks at that same state first. The predicate runs
  // with mutex_ held.
  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, kPatience, [&] {
      for (; seen_ < states_.size(); ++seen_) {
        if (predicate(states_[seen_])) return true;
      }
      return false;
    });
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
  std::vector<json> states_;
  size_t seen_ = 0;
  std::atomic<bool> done_{false};
};

TEST_F(KvtWebTest, EventsPushEveryChangeToEveryPageAndFollowADisconnect) {
  EventStream first(server_->Port()), second(server_->Port());
  for (EventStream* page : {&first, &second}) {
    // Waiting here for both pages makes sure their streams are open before the frequency changes.
    ASSERT_TRUE(page->WaitFor(
        [](const json& s) { return s["frequency"] == 9650000 && s.contains("history"); }));
  }
  fake_.Set("FREQ", "14200000");  // the operator at the receiver
  for (EventStream* page : {&first, &second}) {
    EXPECT_TRUE(page->WaitFor([](const json& s) { return s["frequency"] == 14200000; }));
  }
  // The feed was given this port once, in SetUp, so the fake has to come back on the same one.
  const uint16_t port = fake_.Port();
  fake_.Stop();  // KVTBridge stopped: pages hear of it, with nothing left that looks current
  for (EventStream* page : {&first, &second}) {
    EXPECT_TRUE(page->WaitFor([](const json& s) {
      return s["connected"] == false && s["frequency"].is_null() && s["receiver"].is_null();
    }));
  }
  EXPECT_EQ("disconnected", SetResult("mute", "1")["result"]);
  ASSERT_TRUE(fake_.Start(port));  // and started again
  for (EventStream* page : {&first, &second}) {
    // The search resumes at the disconnected state matched above, so an earlier connected state
    // with 14200000 cannot satisfy it. The frequency is 14200000 again because the fake keeps its
    // table through Stop.
    EXPECT_TRUE(page->WaitFor([](const json& s) {
      return s["connected"] == true && s["frequency"] == 14200000 && s["receiver"] == "G33DDC";
    }));
  }
}

// A client on a raw connection, for requests sent in pieces, several at once, or never finished.
class RawClient {
 public:
  explicit RawClient(int port) : sock_(platform::CreateTcpSocket()) {
    connected_ = platform::ConnectLoopback(sock_, static_cast<uint16_t>(port));
    platform::SetReceiveTimeout(sock_, 30000);
  }
  ~RawClient() { platform::CloseSocket(sock_); }
  bool Send(const std::string& text) {
    return connected_ && platform::Send(sock_, text.data(), static_cast<int>(text.size())) ==
                             static_cast<int>(text.size());
  }
  // What the server sends until `answers` answers have begun, or until it closes the connection.
  std::string Read(size_t answers) {
    std::string text;
    char buffer[4096];
    while (Count(text, "HTTP/1.1 ") < answers) {
      const int n = platform::Recv(sock_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // True when the server ends the connection without a byte of answer.
  bool ClosedUnanswered() { return Read(1).empty(); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }

 private:
  platform::SocketHandle sock_;
  bool connected_ = false;
};

TEST_F(KvtWebTest, RequestsInPiecesOrSeveralAtOnceAreEachAnswered) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n";
  RawClient pieces(server_->Port());
  // A head in three pieces and its body after it: answered once the body has come (a body that is
  // no set is refused with 400, which it can only be once read).
  const std::string body = "{\"name\": 1}";
  for (const std::string& piece :
       {std::string("POST /api/set HTTP/1.1\r\n"), host + "Content-Type: application/json\r\n",
        "X-KVT-Web-Token: " + server_->Token() +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
        body}) {
    ASSERT_TRUE(pieces.Send(piece));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(50));  // paced: the server gets each alone
  }
  EXPECT_NE(std::string::npos, pieces.Read(1).find("HTTP/1.1 400"));
  // Three requests in one write, on a connection kept open between requests.
  const std::string get = "GET /api/state HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_TRUE(pieces.Send(get + get + get));
  EXPECT_EQ(3u, RawClient::Count(pieces.Read(3), "HTTP/1.1 200"));
}

TEST_F(KvtWebTest, RequestsWhoseLengthCannotBeBoundedAreClosedUnanswered) {
  const std::string start = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"a body in chunks", start + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      // The longest body is a list file to import, as JSON; its length is refused at once.
      {"a body over the longest taken",
       start + "Content-Length: " + std::to_string(kvtweb::kMaxImportRequestBytes + 1) +
           "\r\n\r\n" + std::string(16, 'x')},
      {"two lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"a length that is no number", start + "Content-Length: 2x\r\n\r\n{}"},
      {"a head over 8 KiB", start + "X-Long: " + std::string(9000, 'x') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    EXPECT_TRUE(client.ClosedUnanswered()) << c.name;
  }
}

TEST_F(KvtWebTest, OnlyAFewLargeBodiesMayBeArrivingAtOnce) {
  // Uploads that never finish hold their connections' buffers: one beyond the few is closed, and
  // the few are answered once their bodies have come.
  const std::string body(kvtweb::kMaxImportBytes, 'x');
  const std::string head =
      "POST /api/lists/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (int i = 0; i < kvtweb::kLargeBodiesAtOnce; ++i) {
    uploads.emplace_back(new RawClient(server_->Port()));
    ASSERT_TRUE(uploads.back()->Send(head + body.substr(0, 100)));
  }
  // The server has read the heads of the first ones when it answers on a later connection.
  RawClient check(server_->Port());
  ASSERT_TRUE(check.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_NE("", check.Read(1));
  // Its whole request is sent, and never answered: it was closed as its head came.
  RawClient oneMore(server_->Port());
  ASSERT_TRUE(oneMore.Send(head + body.substr(0, 100)));
  oneMore.Send(body.substr(100));  // may fail: the server may have closed it already
  EXPECT_TRUE(oneMore.ClosedUnanswered());
  for (auto& upload : uploads) {
    ASSERT_TRUE(upload->Send(body.substr(100)));
    EXPECT_NE(std::string::npos, upload->Read(1).find("HTTP/1.1 403")) << "no token";
  }
  // Small bodies are never held back.
  RawClient small(server_->Port());
  ASSERT_TRUE(
      small.Send("POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_NE("", small.Read(1));
}

TEST_F(KvtWebTest, AStopEndsHeldStreamsAndUnfinishedRequestsAtOnce) {
  EventStream page(server_->Port());
  ASSERT_TRUE(page.WaitFor([](const json& s) { return s.contains("history"); }));
  RawClient unfinished(server_->Port());
  ASSERT_TRUE(unfinished.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  serving_.join();
  // Within the 3 s kvt-web and the hub give a stop, on a loaded machine and under Wine too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(unfinished.ClosedUnanswered());
}

TEST(AccessPolicyTest, PeersAndHostNames) {
  kvtweb::AccessPolicy policy;
  allowlist::Network network;
  std::string why;
  ASSERT_TRUE(allowlist::ParseNetwork("192.168.1.0/24", &network, &why)) << why;
  policy.Allow(network);
  // Given in mixed case but asked for as radio.home below: host names are compared without regard
  // to case.
  policy.AllowHostName("Radio.Home");
  EXPECT_TRUE(policy.AdmitsPeer("127.0.0.1"));
  EXPECT_TRUE(policy.AdmitsPeer("127.1.2.3"));
  EXPECT_TRUE(policy.AdmitsPeer("192.168.1.200"));
  EXPECT_FALSE(policy.AdmitsPeer("192.168.2.1"));
  EXPECT_FALSE(policy.AdmitsPeer("::1"));
  EXPECT_FALSE(policy.AdmitsPeer(""));
  EXPECT_FALSE(kvtweb::AccessPolicy().AdmitsPeer("192.168.1.200"));  // loopback only by default
  // The port may be left out.
  for (const char* host : {"127.0.0.1:8073", "192.168.1.5:8073", "localhost:8073", "LOCALHOST",
                           "radio.home:8073", "127.0.0.1"}) {
    EXPECT_TRUE(policy.AdmitsHost(host)) << host;
  }
  // A name has to match as a whole: two of these merely begin with an admitted address or name. An
  // empty name and a port that is not a number are refused as well.
  for (const char* host : {"evil.example:8073", "127.0.0.1.evil.example", "", ":8073",
                           "localhost:80x", "[::1]:8073", "radio.home.evil.example"}) {
    EXPECT_FALSE(policy.AdmitsHost(host)) << host;
  }
  // The Host value carries no scheme, so http is the one that counts as the same; a different
  // scheme or port makes another origin.
  EXPECT_TRUE(kvtweb::AccessPolicy::SameOrigin("http://127.0.0.1:8073", "127.0.0.1:8073"));
  EXPECT_FALSE(kvtweb::AccessPolicy::SameOrigin("https://127.0.0.1:8073", "127.0.0.1:8073"));
  EXPECT_FALSE(kvtweb::AccessPolicy::SameOrigin("http://127.0.0.1:8074", "127.0.0.1:8073"));
}

}  // namespace
