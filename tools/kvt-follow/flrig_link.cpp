/*
 * Speaks XML-RPC to flrig through one HTTP client kept for the life of the link. Read, Tune and
 * SetMode all go through Call, which posts a document, waits for the answer and hands back its
 * text or its list. SetMode fills the list of mode names when it is empty, and Call empties it
 * when no answer comes, so the next SetMode asks for it again.
 */
#include "tools/kvt-follow/flrig_link.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/kvt-follow/follow_modes.h"
#include "tools/kvt-follow/xml_limits.h"
#include "tools/kvt-follow/xmlrpc.h"

namespace kvtfollow {
namespace {

// Rigs' mode names are compared as flrig's users type them, in any case.
bool SameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

struct FlrigLink::Http {
  Http(const std::string& host, uint16_t port) : client(host, port) {
    // 1500 ms becomes 1 second and 500000 microseconds.
    const time_t seconds = kFlrigTimeoutMs / 1000;
    const time_t micros = (kFlrigTimeoutMs % 1000) * 1000;
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);
    client.set_keep_alive(true);
  }
  httplib::Client client;
};

// The client is built from the member host_, since the parameter has been moved from; host_ and
// port_ must stay declared before http_.
FlrigLink::FlrigLink(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port), http_(new Http(host_, port_)) {}

// Defined here, where Http is complete, because unique_ptr cannot delete an incomplete type.
FlrigLink::~FlrigLink() = default;

std::string FlrigLink::Name() const { return "flrig at " + host_ + ":" + std::to_string(port_); }

bool FlrigLink::Call(const std::string& document, std::string* text,
                     std::vector<std::string>* items, std::string* why) {
  httplib::Request request;
  request.method = "POST";
  request.path = "/RPC2";
  request.body = document;
  request.set_header("Content-Type", "text/xml");
  std::string body;
  bool tooLong = false;
  // The answer is taken as it comes, and the call ends as soon as it is longer than an answer can
  // be.
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    // Checked before appending, so the body never grows past the limit; returning false makes
    // httplib cancel the request.
    if (body.size() + length > kMaxXmlBytes) {
      tooLong = true;
      return false;
    }
    body.append(data, length);
    return true;
  };
  const httplib::Result result = http_->client.send(request);
  // Tested before the result, since a cancelled request is an error there too and would be told as
  // no answer, dropping the mode names.
  if (tooLong) {
    *why = "an answer longer than " + std::to_string(kMaxXmlBytes) + " bytes";
    return false;
  }
  if (!result) {
    *why = "no answer (" + httplib::to_string(result.error()) + ")";
    // Another rig may be behind flrig when it answers again.
    modes_.clear();
    return false;
  }
  if (result->status != 200) {
    *why = "HTTP status " + std::to_string(result->status);
    return false;
  }
  XmlRpcValue value;
  if (!ParseXmlRpcResponse(body, &value, why)) return false;
  if (text != nullptr) *text = value.text;
  if (items != nullptr) *items = value.items;
  return true;
}

ReadResult FlrigLink::Read(uint32_t, Tuning* tuning, std::string* why) {
  // Without a transceiver flrig answers a frequency of its own (14.07 MHz) that is no radio's.
  std::string transceiver, frequency, mode;
  if (!Call(XmlRpcCall("rig.get_xcvr"), &transceiver, nullptr, why)) return ReadResult::Lost;
  if (transceiver.empty()) {
    *why = "flrig has no transceiver connected";
    return ReadResult::Lost;
  }
  if (!Call(XmlRpcCall("rig.get_vfo"), &frequency, nullptr, why) ||
      !Call(XmlRpcCall("rig.get_mode"), &mode, nullptr, why))
    return ReadResult::Lost;
  char* end = nullptr;
  errno = 0;
  const double hz = std::strtod(frequency.c_str(), &end);
  // strtod also reads "inf" and "nan", which isfinite refuses; the upper bound keeps llround
  // within 64 bits.
  if (frequency.empty() || errno != 0 || *end != '\0' || !std::isfinite(hz) || hz < 1 ||
      hz > 1e12) {
    *why = "flrig's frequency is not a number";
    return ReadResult::Lost;
  }
  // Written only after all three calls and the number check have passed, so a lost read leaves the
  // tuning as it was.
  tuning->hz = static_cast<int64_t>(std::llround(hz));
  tuning->mode = ReceiverModeFor(mode);
  return ReadResult::Fresh;
}

bool FlrigLink::Tune(int64_t hz, std::string* why) {
  // flrig takes the frequency as a double and nothing else.
  return Call(XmlRpcCallWithDouble("rig.set_vfo", static_cast<double>(hz)), nullptr, nullptr, why);
}

bool FlrigLink::SetMode(const std::string& receiverMode, std::string* why) {
  if (modes_.empty() && !Call(XmlRpcCall("rig.get_modes"), nullptr, &modes_, why)) return false;
  // The names are tried in the order given and the first one the rig offers wins. It is sent in
  // the rig's own spelling, not in the one searched for.
  for (const std::string& name : TransceiverModesFor(receiverMode)) {
    const auto offered = std::find_if(modes_.begin(), modes_.end(), [&](const std::string& mode) {
      return SameName(mode, name);
    });
    if (offered != modes_.end())
      return Call(XmlRpcCallWithString("rig.set_mode", *offered), nullptr, nullptr, why);
  }
  *why = "the rig has no mode for " + receiverMode;
  return false;
}

}  // namespace kvtfollow
