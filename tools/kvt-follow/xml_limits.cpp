#include "tools/kvt-follow/xml_limits.h"

namespace kvtfollow {

bool WithinXmlLimits(const char* text, size_t length) {
  if (length > kMaxXmlBytes) return false;
  // Every '<' that opens an element deepens, every "</" and "/>" ends one; declarations, comments
  // and processing instructions ("<?", "<!") neither. An over-count only refuses, never admits.
  int depth = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '<') {
      const char next = i + 1 < length ? text[i + 1] : '\0';
      if (next == '/') {
        --depth;
      } else if (next != '?' && next != '!') {
        if (++depth > kMaxXmlDepth) return false;
      }
    } else if (text[i] == '/' && i + 1 < length && text[i + 1] == '>') {
      --depth;
    }
  }
  return true;
}

}  // namespace kvtfollow
