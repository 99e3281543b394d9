// bench_tcp: load generator for one-line request/response TCP protocols.
//
// One epoll loop drives every connection, so a single client thread can keep a hundred connections
// busy without becoming the bottleneck itself. Two modes:
//   round trips (default): N connections each send the command and wait for its reply, one line
//     per line of the command (a set-then-read pair "F 7100000\nf\n" waits for two), over and
//     over, for a fixed time; reports requests/s, latency p50/p99/max and errors. Replies that end
//     otherwise (Kenwood CAT's ';') and commands not all answered (its sets) are told by
//     --reply-end and --replies.
//   connections (--connections N): opens N connections at a fixed rate, keeps them, sends the
//     command once on each, counts the replies and reads the server's resident memory from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvtbridge/protocol.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = kvtbridge::kPort;
  int clients = 1;
  double seconds = 5.0;
  double warmup = 0.5;
  std::string command = "GET FREQ\n";
  char replyEnd = '\n';  // what ends a reply
  int replies = 0;       // replies to wait for per command; 0: one per replyEnd in the command
  std::string label = "server";
  std::string csv;
  double timeout = 10.0;  // a reply later than this counts as an error, not as a latency
  // Connections mode.
  int connections = 0;
  int rate = 200;
  int serverPid = 0;
  double settle = 10.0;  // how long to wait for the last replies after the last connection opened
  double hold = 1.0;     // how long the connections stay open after the last reply
};

[[noreturn]] void Usage(const char* why) {
  if (why) std::fprintf(stderr, "bench_tcp: %s\n", why);
  std::fprintf(
      stderr,
      "usage: bench_tcp [--host IP] [--port N] [--label NAME] [--command TEXT]\n"
      "                 [--clients N] [--seconds S] [--warmup S] [--timeout S] [--csv FILE]\n"
      "                 [--reply-end CHAR] [--replies N]\n"
      "       bench_tcp --connections N [--rate PER_SECOND] [--server-pid PID]\n"
      "                 [--settle S] [--hold S] [--host IP] [--port N] [--csv FILE]\n"
      "TEXT may hold \\n, \\r, \\t and \\\\ (default \"GET FREQ\\n\").\n"
      "--reply-end: what ends a reply (default \\n); --replies: how many replies a command\n"
      "waits for (default one per CHAR in TEXT).\n"
      "--csv appends one row to FILE and writes the header first when FILE is empty.\n");
  std::exit(2);
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

double ParseNumber(const char* text, double low, double high, const char* what) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) {
    std::fprintf(stderr, "bench_tcp: %s must be a number from %g to %g, not \"%s\"\n", what, low,
                 high, text);
    std::exit(2);
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") Usage(nullptr);
    if (i + 1 >= argc) Usage(("missing value after " + name).c_str());
    const char* value = argv[++i];
    if (name == "--host")
      o.host = value;
    else if (name == "--port")
      o.port = static_cast<int>(ParseNumber(value, 1, 65535, "--port"));
    else if (name == "--clients")
      o.clients = static_cast<int>(ParseNumber(value, 1, 10000, "--clients"));
    else if (name == "--seconds")
      o.seconds = ParseNumber(value, 0.1, 3600, "--seconds");
    else if (name == "--warmup")
      o.warmup = ParseNumber(value, 0, 600, "--warmup");
    else if (name == "--timeout")
      o.timeout = ParseNumber(value, 0.01, 600, "--timeout");
    else if (name == "--command")
      o.command = Unescape(value);
    else if (name == "--label")
      o.label = value;
    else if (name == "--csv")
      o.csv = value;
    else if (name == "--reply-end") {
      const std::string end = Unescape(value);
      if (end.size() != 1) Usage("--reply-end must be one character");
      o.replyEnd = end[0];
    } else if (name == "--replies")
      o.replies = static_cast<int>(ParseNumber(value, 1, 1000, "--replies"));
    else if (name == "--connections")
      o.connections = static_cast<int>(ParseNumber(value, 1, 60000, "--connections"));
    else if (name == "--rate")
      o.rate = static_cast<int>(ParseNumber(value, 1, 100000, "--rate"));
    else if (name == "--server-pid")
      o.serverPid = static_cast<int>(ParseNumber(value, 1, 1e9, "--server-pid"));
    else if (name == "--settle")
      o.settle = ParseNumber(value, 0, 600, "--settle");
    else if (name == "--hold")
      o.hold = ParseNumber(value, 0, 600, "--hold");
    else
      Usage(("unknown option " + name).c_str());
  }
  if (o.command.empty()) Usage("--command must not be empty");
  return o;
}

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t SecondsToNs(double s) { return static_cast<int64_t>(s * 1e9); }

// Each connection needs a descriptor; the usual soft limit of 1024 is too low for the
// connections mode.
void RaiseDescriptorLimit(int needed) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t want = static_cast<rlim_t>(needed) + 64;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct ProcessFigures {
  long rssKb = -1;
  long threads = -1;
};

ProcessFigures ReadProcess(int pid) {
  ProcessFigures f;
  if (pid <= 0) return f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  return f;
}

// Appends one row; the header goes first when the file is new or empty.
void AppendCsv(const std::string& path, const std::string& header, const std::string& row) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    std::fprintf(stderr, "bench_tcp: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::fseek(f, 0, SEEK_END);
  if (std::ftell(f) == 0) std::fprintf(f, "%s\n", header.c_str());
  std::fprintf(f, "%s\n", row.c_str());
  std::fclose(f);
}

enum class State { Idle, Connecting, Sending, Waiting, Done };

struct Connection {
  int fd = -1;
  State state = State::Idle;
  size_t sent = 0;
  size_t replyLines = 0;  // reply ends (line feeds) of the current reply so far
  int64_t since = 0;      // start of the current connect or request
};

class Driver {
 public:
  explicit Driver(const Options& o)
      : o_(o),
        expectedLines_(o.replies > 0 ? static_cast<size_t>(o.replies)
                                     : static_cast<size_t>(std::count(
                                           o.command.begin(), o.command.end(), o.replyEnd))) {
    if (expectedLines_ == 0) expectedLines_ = 1;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("bench_tcp: epoll_create1");
      std::exit(1);
    }
    std::memset(&address_, 0, sizeof address_);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &address_.sin_addr) != 1)
      Usage("--host must be an IPv4 address");
  }
  ~Driver() { close(epoll_); }

  // Starts a non-blocking connect; false only when no socket could be made at all.
  bool Open(Connection& c, int64_t now) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.sent = 0;
    c.since = now;
    int r = connect(c.fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    if (r != 0 && errno != EINPROGRESS) {
      close(c.fd);
      c.fd = -1;
      return false;
    }
    c.state = State::Connecting;
    Watch(c, EPOLL_CTL_ADD, EPOLLOUT);
    return true;
  }

  void Drop(Connection& c) {
    if (c.fd >= 0) close(c.fd);  // closing also removes it from the epoll set
    c.fd = -1;
    c.state = State::Idle;
  }

  // Sends the command from where the last call stopped; true when all of it has gone.
  bool SendSome(Connection& c, int64_t now) {
    if (c.sent == 0) {
      c.since = now;
      c.replyLines = 0;
    }
    while (c.sent < o_.command.size()) {
      ssize_t n = send(c.fd, o_.command.data() + c.sent, o_.command.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (c.state != State::Sending) Watch(c, EPOLL_CTL_MOD, EPOLLOUT);
        c.state = State::Sending;
        return true;
      } else {
        return false;
      }
    }
    if (c.state != State::Waiting) Watch(c, EPOLL_CTL_MOD, EPOLLIN);
    c.state = State::Waiting;
    return true;
  }

  // Reads what has arrived: 1 when the reply's lines are complete, 0 when more is to come, -1 on
  // failure or when the server closed. Requests are strictly one at a time, so bytes after the
  // last reply end cannot belong to a later reply and are dropped.
  int ReadReply(Connection& c) {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.replyLines += static_cast<size_t>(std::count(buffer, buffer + n, o_.replyEnd));
        if (c.replyLines >= expectedLines_) return 1;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;
    }
  }

  bool ConnectFinished(Connection& c) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
  }

  void Unwatch(Connection& c) {
    epoll_event none;
    std::memset(&none, 0, sizeof none);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, &none);
  }

  int Wait(epoll_event* events, int capacity, int timeoutMs) {
    int n = epoll_wait(epoll_, events, capacity, timeoutMs);
    return n < 0 ? 0 : n;
  }

 private:
  void Watch(Connection& c, int op, uint32_t what) {
    epoll_event e;
    std::memset(&e, 0, sizeof e);
    e.events = what;
    e.data.ptr = &c;
    epoll_ctl(epoll_, op, c.fd, &e);
  }

  const Options& o_;
  size_t expectedLines_;
  int epoll_ = -1;
  sockaddr_in address_;
};

double Percentile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::min(std::max<size_t>(rank, 1), sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1e6;
}

int RunRoundTrips(const Options& o) {
  RaiseDescriptorLimit(o.clients);
  Driver driver(o);
  std::vector<Connection> connections(static_cast<size_t>(o.clients));
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  long errors = 0;
  long requests = 0;

  const int64_t start = NowNs();
  const int64_t measureFrom = start + SecondsToNs(o.warmup);
  const int64_t end = measureFrom + SecondsToNs(o.seconds);
  const int64_t timeout = SecondsToNs(o.timeout);
  const int64_t retryPause = 10 * 1000000;  // a refused connection is retried after 10 ms
  int64_t lastSweep = start;
  std::vector<int64_t> retryAt(connections.size(), start);

  // Errors by kind: connect failed, connection closed or reset, reply overdue.
  long connectErrors = 0, closedErrors = 0, timeoutErrors = 0;
  auto fail = [&](Connection& c, int64_t now) {
    if (now >= measureFrom) {
      ++errors;
      if (c.state == State::Connecting || c.state == State::Idle)
        ++connectErrors;
      else if (now - c.since > timeout)
        ++timeoutErrors;
      else
        ++closedErrors;
    }
    driver.Drop(c);
    retryAt[static_cast<size_t>(&c - connections.data())] = now + retryPause;
  };

  std::vector<epoll_event> events(256);
  for (;;) {
    int64_t now = NowNs();
    if (now >= end) break;
    // Open idle connections whose pause is over, and give up on replies that are overdue.
    if (now - lastSweep >= 5 * 1000000 || now == start) {
      lastSweep = now;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        if (c.state == State::Idle && now >= retryAt[i]) {
          if (!driver.Open(c, now)) fail(c, now);
        } else if (c.state != State::Idle && now - c.since > timeout) {
          fail(c, now);
        }
      }
    }
    int64_t untilEnd = (end - now) / 1000000;
    int n = driver.Wait(events.data(), static_cast<int>(events.size()),
                        static_cast<int>(std::min<int64_t>(5, untilEnd + 1)));
    now = NowNs();
    for (int i = 0; i < n; ++i) {
      Connection& c = *static_cast<Connection*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      uint32_t what = events[i].events;
      if (c.state == State::Connecting) {
        if (!driver.ConnectFinished(c) || (what & (EPOLLERR | EPOLLHUP))) {
          fail(c, now);
          continue;
        }
        if (!driver.SendSome(c, now)) fail(c, now);
      } else if (c.state == State::Sending) {
        if (!driver.SendSome(c, now)) fail(c, now);
      } else if (c.state == State::Waiting) {
        int r = driver.ReadReply(c);
        if (r < 0) {
          fail(c, now);
        } else if (r > 0) {
          if (now >= measureFrom && now < end) {
            latencies.push_back(now - c.since);
            ++requests;
          }
          c.sent = 0;
          if (!driver.SendSome(c, now)) fail(c, now);
        }
      }
    }
  }
  for (Connection& c : connections) driver.Drop(c);

  std::sort(latencies.begin(), latencies.end());
  double rate = static_cast<double>(requests) / o.seconds;
  double p50 = Percentile(latencies, 0.50), p99 = Percentile(latencies, 0.99);
  double max = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1e6;
  std::printf(
      "%-10s clients %4d  %9.0f req/s  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  errors %ld",
      o.label.c_str(), o.clients, rate, p50, p99, max, errors);
  if (errors > 0)
    std::printf(" (connect %ld, closed %ld, overdue %ld)", connectErrors, closedErrors,
                timeoutErrors);
  std::printf("\n");
  char row[512];
  std::snprintf(row, sizeof row, "%s,%d,%.1f,%ld,%.0f,%.3f,%.3f,%.3f,%ld", o.label.c_str(),
                o.clients, o.seconds, requests, rate, p50, p99, max, errors);
  AppendCsv(o.csv, "server,clients,seconds,requests,req_per_s,p50_ms,p99_ms,max_ms,errors", row);
  return requests > 0 ? 0 : 1;
}

int RunConnections(const Options& o) {
  RaiseDescriptorLimit(o.connections);
  Driver driver(o);
  std::vector<Connection> connections(static_cast<size_t>(o.connections));
  ProcessFigures before = ReadProcess(o.serverPid);
  long answered = 0, failed = 0, opened = 0;

  const int64_t start = NowNs();
  const int64_t interval = 1000000000LL / o.rate;
  const int64_t lastOpen = start + interval * (o.connections - 1);
  const int64_t deadline = lastOpen + SecondsToNs(o.settle);
  size_t next = 0;
  auto fail = [&](Connection& c) {
    ++failed;
    driver.Drop(c);
    c.state = State::Done;
  };

  std::vector<epoll_event> events(256);
  for (;;) {
    int64_t now = NowNs();
    while (next < connections.size() && now >= start + interval * static_cast<int64_t>(next)) {
      Connection& c = connections[next++];
      if (driver.Open(c, now))
        ++opened;
      else
        fail(c);
    }
    if (next == connections.size() && answered + failed == o.connections) break;
    if (now >= deadline) break;
    int n = driver.Wait(events.data(), static_cast<int>(events.size()), 2);
    now = NowNs();
    for (int i = 0; i < n; ++i) {
      Connection& c = *static_cast<Connection*>(events[i].data.ptr);
      if (c.fd < 0 || c.state == State::Done) continue;
      uint32_t what = events[i].events;
      if (c.state == State::Connecting) {
        if (!driver.ConnectFinished(c) || (what & (EPOLLERR | EPOLLHUP)) ||
            !driver.SendSome(c, now))
          fail(c);
      } else if (c.state == State::Sending) {
        if (!driver.SendSome(c, now)) fail(c);
      } else if (c.state == State::Waiting) {
        int r = driver.ReadReply(c);
        if (r < 0) {
          fail(c);
        } else if (r > 0) {
          ++answered;
          c.state = State::Done;  // stays open, unwatched from now on
          driver.Unwatch(c);
        }
      }
    }
  }
  long unanswered = o.connections - answered - failed;
  // Hold every connection that is still open, then read the server while they are all there.
  usleep(static_cast<useconds_t>(o.hold * 1e6));
  ProcessFigures with = ReadProcess(o.serverPid);
  long stillOpen = 0;
  for (Connection& c : connections) stillOpen += c.fd >= 0;
  for (Connection& c : connections) driver.Drop(c);
  usleep(static_cast<useconds_t>(o.hold * 1e6));
  ProcessFigures after = ReadProcess(o.serverPid);

  double perConnection = (before.rssKb >= 0 && with.rssKb >= 0 && stillOpen > 0)
                             ? static_cast<double>(with.rssKb - before.rssKb) / stillOpen
                             : -1;
  double seconds = static_cast<double>(NowNs() - start) / 1e9;
  std::printf(
      "%-10s connections %d at %d/s: opened %ld, answered %ld, failed %ld, unanswered %ld "
      "(%.1f s)\n",
      o.label.c_str(), o.connections, o.rate, opened, answered, failed, unanswered, seconds);
  if (o.serverPid > 0)
    std::printf(
        "%-10s server RSS %ld kB before, %ld kB with %ld open (%.1f kB each), %ld kB after "
        "close; threads %ld -> %ld -> %ld\n",
        o.label.c_str(), before.rssKb, with.rssKb, stillOpen, perConnection, after.rssKb,
        before.threads, with.threads, after.threads);
  char row[512];
  std::snprintf(row, sizeof row, "%s,%d,%d,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%.1f,%ld,%ld,%ld",
                o.label.c_str(), o.connections, o.rate, opened, answered, failed, unanswered,
                before.rssKb, with.rssKb, after.rssKb, perConnection, before.threads, with.threads,
                after.threads);
  AppendCsv(o.csv,
            "server,connections,rate,opened,answered,failed,unanswered,rss_before_kb,rss_with_kb,"
            "rss_after_kb,rss_per_connection_kb,threads_before,threads_with,threads_after",
            row);
  return answered == o.connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  return o.connections > 0 ? RunConnections(o) : RunRoundTrips(o);
}
