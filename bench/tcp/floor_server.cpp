// bench_floor_server: the simplest thread-per-connection line server there is. It answers every
// line it receives with one fixed reply, so bench_tcp against it shows what loopback TCP and
// one thread per client cost on this machine: the floor under any real server's figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_reply = "145000000\n";

// One send may take only part of the data, so this loops until the rest has gone. False means the
// connection is no longer usable, and the caller then ends its session.
bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The descriptor travels in the pointer value itself, not as the address of the accept loop's
// variable, which may have changed before the thread reads it. The session owns the descriptor and
// closes it on every way out.
void* Session(void* argument) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bool ok = true;
    // Counting line feeds needs no line buffer: a line split over two reads is answered once, when
    // its feed arrives, and "a\nb\n" in one read gets two replies.
    for (ssize_t i = 0; i < n && ok; ++i)
      if (buffer[i] == '\n') ok = SendAll(fd, g_reply.data(), g_reply.size());
    if (!ok) break;
  }
  close(fd);
  return nullptr;
}

[[noreturn]] void Usage(const char* why) {
  if (why) std::fprintf(stderr, "bench_floor_server: %s\n", why);
  std::fprintf(
      stderr,
      "usage: bench_floor_server [--port N] [--reply TEXT] [--lifetime SECONDS]\n"
      "Listens on 127.0.0.1:N (default 21700) and answers each line with TEXT plus a line\n"
      "feed (default 145000000). Exits after SECONDS (default 0: only when killed).\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 21700;
  unsigned lifetime = 0;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") Usage(nullptr);
    if (i + 1 >= argc) Usage(("missing value after " + name).c_str());
    const char* value = argv[++i];
    char* end = nullptr;
    long number = std::strtol(value, &end, 10);
    // Every value goes through strtol, even the text for --reply, but only the numeric options
    // look at the outcome. "80x" stops at the x and is refused as a port.
    bool numeric = end != value && *end == '\0';
    if (name == "--port" && numeric && number > 0 && number < 65536)
      port = static_cast<int>(number);
    else if (name == "--lifetime" && numeric && number >= 0)
      lifetime = static_cast<unsigned>(number);
    else if (name == "--reply")
      g_reply = std::string(value) + "\n";
    else
      Usage(("bad option or value: " + name + " " + value).c_str());
  }
  signal(SIGPIPE, SIG_IGN);
  // SIGALRM keeps its default action, which ends the whole process, open sessions included.
  if (lifetime > 0) alarm(lifetime);  // a forgotten server ends by itself

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Allows a restart to bind the port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    std::fprintf(stderr, "bench_floor_server: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }

  // Small stacks, so a thousand idle connections cost little address space.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // No thread is ever joined, so each must be detached for its stack to be released when Session
  // returns.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(10000);  // out of descriptors for now: let some sessions end
        continue;
      }
      std::perror("bench_floor_server: accept");
      return 1;
    }
    // Without this, a small reply could be held back until earlier data is acknowledged, and that
    // delay would show up in the measured latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t thread;
    // When no thread starts, no session owns the descriptor, so it is closed here and the loop
    // goes on accepting.
    if (pthread_create(&thread, &attributes, Session, reinterpret_cast<void*>(intptr_t{fd})) != 0)
      close(fd);
  }
}
