// What a Windows desktop shows, for kvt-hub's desktop tests: every visible top-level window on a
// line "window: CLASS TITLE", then kvt-hub's status window's text after a line "status:"
// while it is shown. Prints nothing on POSIX, which has no such desktop.
//
// Usage: kvt_hub_desk_probe DESKTOP
#include <cstdio>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvt_hub_desk_probe DESKTOP\n");
    return 2;
  }
  for (const std::string& window : platform::VisibleWindows(argv[1]))
    std::printf("window: %s\n", window.c_str());
  const std::string status = platform::ShownTrayStatusText(argv[1]);
  if (!status.empty()) std::printf("status:\n%s\n", status.c_str());
  return 0;
}
