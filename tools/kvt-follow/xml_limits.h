// The bounds on XML from outside (flrig's replies, loggers' packets), checked before and while it
// is read: tinyxml2 expands no entities of a document's own (so no entity bombs), and its element
// depth limit is lowered to what the formats need.
#pragma once

#include <cstddef>

namespace kvtfollow {

// An XML document longer than this is refused unread: a radio's answer or packet is a few hundred
// bytes.
constexpr size_t kMaxXmlBytes = 16 * 1024;
// Deeper nesting than this is refused: XML-RPC's answers nest six deep, a radio packet three.
constexpr int kMaxXmlDepth = 16;

// True when `text` is within kMaxXmlBytes and no element in it nests deeper than kMaxXmlDepth,
// counted without parsing so that the parser never sees a deep document.
bool WithinXmlLimits(const char* text, size_t length);

}  // namespace kvtfollow
