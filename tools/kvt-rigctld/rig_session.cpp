#include "tools/kvt-rigctld/rig_session.h"

#include "platform/network.h"
#include "tools/kvt-server/send_all.h"

namespace kvtrigctld {

void ServeClient(platform::SocketHandle client, Receiver& receiver, bool readOnly,
                 const std::function<bool()>& stopping,
                 const std::function<void(const std::string& line)>& heard) {
  std::string pending;
  bool discarding = false;  // inside a line that was too long, until its end
  bool open = true;
  while (open && !stopping()) {
    char buffer[1024];
    const int n = platform::Recv(client, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while (open && (end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (discarding) {
        discarding = false;
        open = kvtserver::SendAll(client, OverlongLineResponse());
        continue;
      }
      if (line.size() + 1 > kMaxLineBytes) {
        open = kvtserver::SendAll(client, OverlongLineResponse());
        continue;
      }
      if (heard) heard(line);
      const Response response = HandleLine(line, receiver, readOnly);
      open = kvtserver::SendAll(client, response.text) && !response.close;
    }
    // A line still without its end that is already too long is dropped as it comes.
    if (pending.size() >= kMaxLineBytes) {
      pending.clear();
      discarding = true;
    }
  }
}

}  // namespace kvtrigctld
