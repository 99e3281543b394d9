// A named client program: connects to 127.0.0.1:PORT, sends LINE and waits for the first byte of
// the answer, prints "pid N" (its process id) and holds the connection until its standard input
// ends. The far side of the connection-owner tests, which
// check that a client on this computer is named by its program and process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/network.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 3 || !platform::NetStartup()) return 2;
  const platform::SocketHandle s = platform::CreateTcpSocket();
  if (s == platform::kInvalidSocket ||
      !platform::ConnectLoopback(s, static_cast<uint16_t>(std::atoi(argv[1])))) {
    return 1;
  }
  const std::string line = std::string(argv[2]) + "\n";
  char answer;
  if (platform::Send(s, line.data(), static_cast<int>(line.size())) !=
          static_cast<int>(line.size()) ||
      platform::Recv(s, &answer, 1) != 1) {
    return 1;
  }
  std::printf("pid %u\n", static_cast<unsigned>(platform::CurrentProcessId()));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  platform::CloseSocket(s);
  platform::NetCleanup();
  return 0;
}
