// What a Windows desktop shows, for kvt-hub's desktop tests: every visible top-level window on a
// line "window: CLASS LEFT TOP RIGHT BOTTOM TITLE" (for a tooltip or a balloon, the text it shows,
// its lines joined by "\n"), then each control of kvt-hub's settings dialog while it is shown on a
// line "control: CLASS LEFT TOP RIGHT BOTTOM TEXT" (a tick's text is "yes" or "no"), then kvt-hub's
// status window's text after a line "status:" while it is shown. Prints nothing on POSIX, which has
// no such desktop.
//
// With --record it is instead the program a test registers for what kvt-hub opens (the web page,
// the settings file): it appends its arguments, one line, to FILE, and so says what was opened.
// With --holder it prints "holder: PROGRAM" when the system says which program listens on PORT.
// With --answer it prints the text of kvt-hub's box titled CAPTION (a question, the About box) and
// answers it with OK or Cancel; with --end-session
// it tells kvt-hub that the user's session ends, as a logoff does. Each exits with 1 when there is
// no such box or icon.
//
// Usage: kvt_hub_desk_probe DESKTOP
//        kvt_hub_desk_probe --record FILE [ARG...]
//        kvt_hub_desk_probe --holder PORT
//        kvt_hub_desk_probe --answer DESKTOP CAPTION ok|cancel
//        kvt_hub_desk_probe --end-session DESKTOP
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/port_holder.h"
#include "platform/testing.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--record") == 0) {
    std::FILE* file = std::fopen(argv[2], "ab");
    if (file == nullptr) return 1;
    for (int i = 3; i < argc; ++i) std::fprintf(file, "%s%s", i > 3 ? " " : "", argv[i]);
    std::fprintf(file, "\n");
    return std::fclose(file) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--holder") == 0) {
    const platform::PortHolder holder =
        platform::FindPortHolder(static_cast<uint16_t>(std::atoi(argv[2])));
    if (holder.processId != 0) std::printf("holder: %s\n", holder.program.c_str());
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--answer") == 0) {
    std::string text;
    if (!platform::AnswerTrayQuestion(argv[2], argv[3], std::strcmp(argv[4], "ok") == 0, &text))
      return 1;
    std::printf("%s\n", text.c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--end-session") == 0)
    return platform::EndTraySession(argv[2]) ? 0 : 1;
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: kvt_hub_desk_probe DESKTOP\n"
                 "       kvt_hub_desk_probe --record FILE [ARG...]\n"
                 "       kvt_hub_desk_probe --holder PORT\n"
                 "       kvt_hub_desk_probe --answer DESKTOP CAPTION ok|cancel\n"
                 "       kvt_hub_desk_probe --end-session DESKTOP\n");
    return 2;
  }
  for (const platform::ShownWindow& window : platform::VisibleWindows(argv[1])) {
    // A tooltip's lines stay on its one line, as "\n".
    std::string title = window.title;
    for (size_t at = 0; (at = title.find_first_of("\r\n", at)) != std::string::npos;)
      title.replace(at, title.compare(at, 2, "\r\n") == 0 ? 2 : 1, "\\n");
    std::printf("window: %s %d %d %d %d %s\n", window.kind.c_str(), window.left, window.top,
                window.right, window.bottom, title.c_str());
  }
  for (const platform::ShownControl& control : platform::ShownSettingsDialog(argv[1]))
    std::printf("control: %s %d %d %d %d %s\n", control.kind.c_str(), control.left, control.top,
                control.right, control.bottom, control.text.c_str());
  const std::string status = platform::ShownTrayStatusText(argv[1]);
  if (!status.empty()) std::printf("status:\n%s\n", status.c_str());
  return 0;
}
