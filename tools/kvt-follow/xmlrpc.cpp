/*
 * Writes XML-RPC requests and reads the answers to them. The three public call builders differ in
 * the parameter they pass to Call, which adds the envelope. ParseXmlRpcResponse checks the limits,
 * parses, walks down to the first parameter's value and has Scalar read it, or the items of its
 * array. Nothing is kept between calls.
 */
#include "tools/kvt-follow/xmlrpc.h"

#include <tinyxml2.h>

#include <cstdio>

#include "tools/kvt-follow/xml_limits.h"

namespace kvtfollow {
namespace {

// Works character by character, so the & of an entity it has just written is not escaped again.
// Quotes pass unchanged, which suits element text but not attributes.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

// `params` goes in as markup, so callers escape their values first; the method name is escaped
// here.
std::string Call(const std::string& method, const std::string& params) {
  return "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>" + Escaped(method) +
         "</methodName><params>" + params + "</params></methodCall>\r\n";
}

// A <value>'s scalar: its typed child's text (string, i4, int, double, boolean), or its own text
// (XML-RPC's untyped string). False for a struct, an array or anything else.
bool Scalar(const tinyxml2::XMLElement* value, std::string* text) {
  const tinyxml2::XMLElement* typed = value->FirstChildElement();
  const tinyxml2::XMLElement* holder = value;
  if (typed != nullptr) {
    const std::string type = typed->Name();
    if (type != "string" && type != "i4" && type != "int" && type != "double" && type != "boolean")
      return false;
    holder = typed;
  }
  // An empty element has no text node and GetText gives null; it is read as an empty string, not
  // as a failure.
  const char* content = holder->GetText();
  *text = content != nullptr ? content : "";
  return true;
}

}  // namespace

std::string XmlRpcCall(const std::string& method) { return Call(method, ""); }

std::string XmlRpcCallWithString(const std::string& method, const std::string& value) {
  return Call(method, "<param><value><string>" + Escaped(value) + "</string></value></param>");
}

std::string XmlRpcCallWithDouble(const std::string& method, double value) {
  char number[64];
  // No decimals and no exponent, whatever the locale: 14074000.0 is sent as 14074000, and
  // 14074000.6 as 14074001.
  std::snprintf(number, sizeof number, "%.0f", value);
  return Call(method, std::string("<param><value><double>") + number + "</double></value></param>");
}

bool ParseXmlRpcResponse(const std::string& document, XmlRpcValue* value, std::string* why) {
  if (!WithinXmlLimits(document.data(), document.size())) {
    *why = "an answer too long or too deeply nested";
    return false;
  }
  tinyxml2::XMLDocument xml;
  if (xml.Parse(document.data(), document.size()) != tinyxml2::XML_SUCCESS) {
    *why = "an answer that is not XML";
    return false;
  }
  const tinyxml2::XMLElement* response = xml.FirstChildElement("methodResponse");
  if (response == nullptr) {
    *why = "an answer that is not an XML-RPC response";
    return false;
  }
  // Looked for before <params>, since a fault answer carries none and would otherwise be reported
  // as a response without a value.
  if (response->FirstChildElement("fault") != nullptr) {
    *why = "a fault";
    return false;
  }
  const tinyxml2::XMLElement* node = response->FirstChildElement("params");
  if (node != nullptr) node = node->FirstChildElement("param");
  if (node != nullptr) node = node->FirstChildElement("value");
  if (node == nullptr) {
    *why = "an XML-RPC response without a value";
    return false;
  }
  *value = XmlRpcValue();
  // `*value` was left alone by the failures above and has now been reset. A failure from here on
  // can leave it partly filled, with the items before the bad one.
  const tinyxml2::XMLElement* array = node->FirstChildElement("array");
  if (array == nullptr) {
    if (Scalar(node, &value->text)) return true;
    *why = "an XML-RPC value of an unexpected type";
    return false;
  }
  value->isArray = true;
  const tinyxml2::XMLElement* data = array->FirstChildElement("data");
  // An array without <data>, or with an empty one, succeeds with no items.
  for (const tinyxml2::XMLElement* item = data ? data->FirstChildElement("value") : nullptr;
       item != nullptr; item = item->NextSiblingElement("value")) {
    std::string text;
    if (!Scalar(item, &text)) {
      *why = "an XML-RPC array with an item of an unexpected type";
      return false;
    }
    value->items.push_back(text);
  }
  return true;
}

}  // namespace kvtfollow
