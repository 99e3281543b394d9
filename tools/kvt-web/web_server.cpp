/*
 * Serves one receiver to web pages: its state as JSON, a live stream of changes, and a way to
 * change settings. The constructor prepares the policy, the page token and the connection server,
 * then Routes registers the handlers; after that the order is Bind, Serve, Stop. A request first
 * passes the Host and Origin check, and a set must also pass MayChange before SetByName turns it
 * into a bridge command. The handlers read the receiver through one shared feed, whose sequence
 * number tells an event stream whether it has something new to send.
 */
#include "tools/kvt-web/web_server.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "tools/kvt-common/parse.h"
#include "tools/kvt-web/connection_server.h"
#include "tools/kvt-web/history_api.h"
#include "tools/kvt-web/memories_api.h"
#include "tools/kvt-web/page_assets.h"
#include "xrs/mode_names.h"

namespace kvtweb {
namespace {

using nlohmann::json;

constexpr char kTokenHeader[] = "X-KVT-Web-Token";
// Stands in the page assets where the token belongs; the asset handler below searches for exactly
// this text, so the two must change together.
constexpr char kTokenPlaceholder[] = "@KVT_WEB_TOKEN@";
// The longest body is a list file to import.
constexpr size_t kMaxRequestBody = kMaxImportRequestBytes;
// How soon an event stream notices a page that has gone.
constexpr auto kStreamCheck = std::chrono::milliseconds(1000);

// Four 32-bit draws, each written as eight hex digits, give a token of 32 characters. It is made
// once per server object, so a page loaded before a restart holds an old token and is told to
// reload.
std::string NewToken() {
  std::random_device random;
  char text[33];
  // Each call may write nine bytes, eight digits and a terminator. The next call starts on that
  // terminator, and the last one lands in text[32], the final byte of the array.
  for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", random());
  return text;
}

template <typename T>
json Value(const std::optional<T>& value) {
  // An absent value becomes an explicit null, so the key is still there for the page to read.
  return value ? json(*value) : json(nullptr);
}

json StateObject(const ReceiverState& state, uint64_t sequence) {
  // The names go in by index, so a name's position in the array is its mode number.
  json modes = json::array();
  for (int i = 0; i < xrs::kModeCount; ++i) modes.push_back(xrs::ModeNames[i]);
  return json{{"sequence", sequence},
              {"connected", state.connected},
              {"receiver", Value(state.receiver)},
              {"serial", Value(state.serial)},
              {"power", Value(state.power)},
              {"frequency", Value(state.frequency)},
              {"mode", Value(state.mode)},
              {"bandwidth", Value(state.bandwidth)},
              {"volume", Value(state.volume)},
              {"volumeMaximum", Value(state.volumeMaximum)},
              {"mute", Value(state.mute)},
              {"smeter", Value(state.smeter)},
              {"modes", modes}};
}

// Each sample becomes a pair [unixMs, dbm], kept in the order of the deque.
json HistoryArray(const std::deque<LevelSample>& history) {
  json points = json::array();
  for (const LevelSample& sample : history)
    points.push_back(json::array({sample.unixMs, sample.dbm}));
  return points;
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(json{{"error", why}}.dump(), "application/json");
}

bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value) {
  return kvtcommon::ParseDecimal(text, minimum, maximum, kvtcommon::kWhole, value);
}

}  // namespace

const char* SetOutcomeName(SetOutcome outcome) {
  switch (outcome) {
    case SetOutcome::Applied: return "applied";
    case SetOutcome::Adjusted: return "adjusted";
    case SetOutcome::NotTaken: return "not-taken";
    case SetOutcome::Ignored: return "ignored";
    case SetOutcome::Superseded: return "superseded";
    case SetOutcome::Disconnected: return "disconnected";
    case SetOutcome::Invalid: return "invalid";
  }
  // Reached only by a number outside the enumeration. The switch has no default case, which lets a
  // compiler warn when a new outcome is not named here.
  return "invalid";
}

// Each branch checks the value and fills three texts: the command to send, the query that reads
// the setting back, and the answer that would prove success. The feed does the rest, and its
// outcome is translated at the end. A value that fails its check returns Invalid before anything
// is sent.
SetOutcome SetByName(ReceiverFeed& feed, const std::string& name, const std::string& value,
                     std::string* message) {
  // Taken before the set: it supplies the volume limit and the power state used to word a refusal.
  const ReceiverState before = feed.State();
  std::string set, get, wanted;
  int64_t number = 0;
  if (name == "frequency") {
    if (!ParseInteger(value, 1, 4294967295LL, &number)) {
      *message = "a frequency is a whole number of Hz from 1 to 4294967295";
      return SetOutcome::Invalid;
    }
    // KVTBridge's signed 32-bit word, as it also reports it.
    wanted = std::to_string(number >= (int64_t{1} << 31) ? number - (int64_t{1} << 32) : number);
    // From 2147483648 Hz up the text is negative: 3000000000 - 4294967296 gives "SET FREQ
    // -1294967296". Below that the number goes out unchanged.
    set = "SET FREQ " + wanted;
    get = "GET FREQ";
  } else if (name == "mode") {
    const int32_t index = xrs::ModeIndex(value);
    if (index < 0) {
      *message = "no such mode";
      return SetOutcome::Invalid;
    }
    // Uses the table's spelling instead of the caller's, because this text is later compared with
    // the receiver's answer.
    wanted = xrs::ModeName(index);
    set = "SET MODE " + wanted;
    get = "GET MODE";
  } else if (name == "bandwidth") {
    if (!ParseInteger(value, 1, INT32_MAX, &number)) {
      *message = "a bandwidth is a whole number of Hz above 0";
      return SetOutcome::Invalid;
    }
    wanted = std::to_string(number);
    set = "SET BANDWIDTH " + wanted;
    get = "GET BANDWIDTH";
  } else if (name == "volume") {
    if (!ParseInteger(value, 0, INT32_MAX, &number)) {
      *message = "a volume is a whole number from 0 up";
      return SetOutcome::Invalid;
    }
    // KVTBridge holds a volume to the receiver's maximum; asking for that is clearer.
    if (before.volumeMaximum && number > *before.volumeMaximum) number = *before.volumeMaximum;
    // Built after the limit is applied, so with a maximum of 31 a request for 40 both sends and
    // expects 31. While the maximum is unknown, the number goes out as given.
    wanted = std::to_string(number);
    set = "SET VOLUME " + wanted;
    get = "GET VOLUME";
  } else if (name == "mute") {
    if (value != "0" && value != "1") {
      *message = "mute is 0 or 1";
      return SetOutcome::Invalid;
    }
    wanted = value;
    set = "SET MUTE " + value;
    get = "GET MUTE";
  } else {
    *message = "no such setting";
    return SetOutcome::Invalid;
  }
  std::string now;
  switch (feed.Set(set, get, wanted, &now)) {
    case kvtclient::SetOutcome::Done:
      // Done alone does not mean the wanted value was reached; the comparison is between texts, so
      // wanted must be written exactly as the bridge reports it.
      if (now == wanted) return SetOutcome::Applied;
      // Turns a reported negative word back into hertz for the message: -1294967296 + 4294967296
      // is 3000000000. A report that is not negative fails this parse and is shown as it came.
      if (name == "frequency" && ParseInteger(now, INT32_MIN, -1, &number)) {
        now = std::to_string(number + (int64_t{1} << 32));
      }
      *message = "the receiver set " + now + " instead";
      return SetOutcome::Adjusted;
    case kvtclient::SetOutcome::NotTaken:
      *message = before.power && *before.power > 0 ? "KVTBridge did not take it"
                                                   : "not taken: the receiver is off";
      return SetOutcome::NotTaken;
    case kvtclient::SetOutcome::Ignored:
      *message = "the receiver did not take it (outside its range?)";
      return SetOutcome::Ignored;
    case kvtclient::SetOutcome::Superseded:
      *message = "another client's newer set of the " + name +
                 " replaced it before the receiver carried it out";
      return SetOutcome::Superseded;
    // Leaves the switch for the shared "not reachable" answer below.
    case kvtclient::SetOutcome::Failed: break;
  }
  *message = "KVTBridge is not reachable";
  return SetOutcome::Disconnected;
}

std::string StateJson(const ReceiverState& state, uint64_t sequence) {
  return StateObject(state, sequence).dump();
}

// Members are initialized in the order the class declares them, so policy_ and token_ exist before
// the server and its handlers can use them. Routes comes last because it needs both server_ and
// memories_.
WebServer::WebServer(ReceiverFeed& feed, AccessPolicy policy, const WebOptions& options)
    : feed_(feed),
      watch_(feed),
      policy_(std::move(policy)),
      options_(options),
      token_(NewToken()),
      server_(
          new ConnectionServer([this](const std::string& peer) { return policy_.AdmitsPeer(peer); },
                               options.maxStreams, kMaxRequestBody)),
      memories_(new MemoriesApi(feed, options.stationLogPath, options.scan)) {
  Routes();
}

// The handlers reach the members through this, so Serve must have returned before the object goes
// away.
WebServer::~WebServer() { Stop(); }

bool WebServer::Bind() {
  // With port 0 the system picks a free port, and Port() then tells which; the bind call reports
  // failure with a value that is not positive.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.listen);
    return port_ > 0 && server_->Prepare();
  }
  if (!server_->bind_to_port(options_.listen, options_.port)) return false;
  port_ = options_.port;
  return server_->Prepare();
}

void WebServer::Serve() { server_->Serve(); }

void WebServer::Stop() {
  // Set before the shutdown, so that an event stream waking from its wait sees the flag and ends.
  stopping_ = true;
  server_->Shutdown();
}

bool WebServer::MayChange(const httplib::Request& req, httplib::Response& res) const {
  if (req.get_header_value(kTokenHeader) != token_) {
    Refuse(res, 403, "stale or missing page token: reload the page");
    return false;
  }
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    Refuse(res, 415, "JSON expected");
    return false;
  }
  if (!policy_.MayChange(req.remote_addr)) {
    Refuse(res, 403, "this address only watches (read-only)");
    return false;
  }
  return true;
}

void WebServer::Routes() {
  httplib::Server& s = *server_;
  s.set_payload_max_length(kMaxRequestBody);
  if (options_.onRequest) {
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      options_.onRequest(req.remote_addr, req.method + " " + req.path);
    });
  }
  // The page is never framed (clickjacking), runs only its own files, and sends no referrer.
  s.set_default_headers({{"X-Frame-Options", "DENY"},
                         {"Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "connect-src 'self'; img-src 'self'; frame-ancestors 'none'; "
                          "base-uri 'none'; form-action 'none'"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-store"}});

  // Every request (from a peer admitted at accept): a Host that is no foreign name (DNS
  // rebinding), and, where the browser names an origin, this server's own.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!policy_.AdmitsHost(host)) {
      Refuse(res, 403, "unknown host name (--host-name)");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without an Origin header, such as a plain page load, is judged by its Host alone.
    if (req.has_header("Origin") &&
        !AccessPolicy::SameOrigin(req.get_header_value("Origin"), host)) {
      Refuse(res, 403, "requests from other sites are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    s.Get(asset.path, [this, &asset](const httplib::Request&, httplib::Response& res) {
      // Built with an explicit size, so zero bytes inside an image do not cut it short.
      std::string body(reinterpret_cast<const char*>(asset.data), asset.size);
      const size_t at = body.find(kTokenPlaceholder);
      // Replaces the first occurrence only. The - 1 leaves out the terminator that sizeof counts.
      if (at != std::string::npos) body.replace(at, sizeof kTokenPlaceholder - 1, token_);
      res.set_content(body, asset.contentType);
    });
  }

  AddHistoryRoutes(s, options_.stationLogPath);

  s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    uint64_t sequence;
    const ReceiverState state = feed_.State(&sequence);
    json body = StateObject(state, sequence);
    // The history is a second call to the feed, so it may already hold a sample newer than the
    // state beside it.
    body["history"] = HistoryArray(feed_.History());
    res.set_content(body.dump(), "application/json");
  });

  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    // Only a thread kept for held streams holds one (WebOptions::maxStreams of them).
    if (!ConnectionServer::OnStreamThread()) {
      Refuse(res, 503, "too many open pages");
      return;
    }
    // Asks a proxy such as nginx to pass events on at once instead of collecting them.
    res.set_header("X-Accel-Buffering", "no");
    // The provider runs again and again after this handler has returned, so what it remembers
    // lives in shared pointers. A seen of 0 means that nothing has been sent yet.
    auto seen = std::make_shared<uint64_t>(0);
    auto quiet =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "text/event-stream", [this, seen, quiet](size_t, httplib::DataSink& sink) {
          // Returning false ends the stream.
          if (stopping_ || feed_.Stopping()) return false;
          std::string event;
          if (*seen == 0) {
            // The first event gives a new page everything, the S-meter's history included.
            uint64_t sequence;
            const ReceiverState state = feed_.State(&sequence);
            json body = StateObject(state, sequence);
            body["history"] = HistoryArray(feed_.History());
            *seen = sequence;
            // The blank line ends an event, and retry makes the browser wait 1000 ms before it
            // reconnects. dump() writes the JSON on one line, so a single data field is enough.
            event = "retry: 1000\nevent: state\ndata: " + body.dump() + "\n\n";
          } else {
            // Returns after kStreamCheck at the latest, even without a change, so a stop or a
            // closed page is noticed.
            const uint64_t now = feed_.WaitForChange(*seen, kStreamCheck);
            if (stopping_ || !sink.is_writable()) return false;
            if (now != *seen) {
              uint64_t sequence;
              // The state may have moved on since the wait ended. Storing the sequence that
              // belongs to this copy keeps the same change from being sent twice.
              const ReceiverState state = feed_.State(&sequence);
              *seen = sequence;
              event = "event: state\ndata: " + StateJson(state, sequence) + "\n\n";
            } else if (std::chrono::steady_clock::now() - *quiet >=
                       std::chrono::milliseconds(options_.heartbeatMs)) {
              // A line starting with a colon is a comment to the browser and raises no event. With
              // the default 15000 ms and a check each second, it follows after roughly 15 to 16
              // quiet seconds.
              event = ": still here\n\n";  // keeps proxies and idle-connection timers at bay
            } else {
              // Nothing to send yet; true keeps the stream open and the provider is called again.
              return true;
            }
          }
          *quiet = std::chrono::steady_clock::now();
          return sink.write(event.data(), event.size());
        });
  });

  // A set: only from this server's own page, which alone knows the token (another site can
  // neither read the page nor send the header without a CORS preflight that is never granted).
  s.Post("/api/set", [this](const httplib::Request& req, httplib::Response& res) {
    if (!MayChange(req, res)) return;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // gets the 400 below.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("value") ||
        !(body["value"].is_string() || body["value"].is_number_integer())) {
      Refuse(res, 400, "expected {\"name\": ..., \"value\": ...}");
      return;
    }
    // The number 7100000 and the string "7100000" become the same text here; a fraction was
    // already refused above.
    const std::string value =
        body["value"].is_string() ? body["value"].get<std::string>() : body["value"].dump();
    std::string message;
    const SetOutcome outcome = SetByName(feed_, body["name"].get<std::string>(), value, &message);
    // A set that reached the bridge but had no effect still answers 200; the page learns the
    // difference from "result".
    res.status = outcome == SetOutcome::Invalid        ? 400
                 : outcome == SetOutcome::Disconnected ? 503
                                                       : 200;
    uint64_t sequence;
    const ReceiverState state = feed_.State(&sequence);
    res.set_content(json{{"result", SetOutcomeName(outcome)},
                         {"message", message},
                         {"state", StateObject(state, sequence)}}
                        .dump(),
                    "application/json");
  });

  // The first callback guards changes and writes the refusal itself; the second only tells whether
  // the address is a watcher, without looking at the token.
  memories_->Register(
      s,
      [this](const httplib::Request& req, httplib::Response& res) { return MayChange(req, res); },
      [this](const httplib::Request& req) { return !policy_.MayChange(req.remote_addr); });
}

}  // namespace kvtweb
