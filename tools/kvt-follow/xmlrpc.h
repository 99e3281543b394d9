// The little of XML-RPC that flrig's interface needs: a call with at most one string or double
// parameter, and an answer holding one value (a string, a number or an array of strings).
#pragma once

#include <string>
#include <vector>

namespace kvtfollow {

// A methodCall document: no parameter, a string or a double.
std::string XmlRpcCall(const std::string& method);
std::string XmlRpcCallWithString(const std::string& method, const std::string& value);
std::string XmlRpcCallWithDouble(const std::string& method, double value);

struct XmlRpcValue {
  std::string text;                // a scalar, as the answer wrote it (a number in decimal)
  std::vector<std::string> items;  // an array's scalar items
  bool isArray = false;
};
// Reads a methodResponse. False, with the reason in `why`, for a fault, a document that is not
// one, or one beyond the limits of xml_limits.h.
bool ParseXmlRpcResponse(const std::string& document, XmlRpcValue* value, std::string* why);

}  // namespace kvtfollow
