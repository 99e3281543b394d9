/*
 * Prints caption and text to standard error in place of a box, so nothing waits for the user and
 * there is no box to close.
 */
#include "platform/message_box.h"

#include <cstdio>

namespace platform {

void ShowInformationBox(const char* caption, const char* text) {
  std::fprintf(stderr, "[%s]\n%s\n", caption, text);
  std::fflush(stderr);
}

bool CloseInformationBox(const char*, std::string*, uint32_t) { return false; }
bool InformationBoxIsModal() { return false; }

}  // namespace platform
