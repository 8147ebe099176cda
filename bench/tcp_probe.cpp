// A small TCP load tool for bench/run.sh, built by the script with g++ alone.
//
//   tcp_probe serve PORT SECONDS           echo server on 127.0.0.1:PORT (epoll)
//   tcp_probe rate HOST PORT SECONDS       new connection per request: connect,
//                                          send 64 bytes, read them back, close
//   tcp_probe rtt HOST PORT COUNT          64-byte request/response on one
//                                          connection, COUNT times
//   tcp_probe hold HOST PORT N SECONDS     open N connections and keep them open
//
// Every mode ends on its own: the server and the holder after SECONDS, the
// clients after their count or duration (plus a 5 s limit on each wait).
// Results go to standard output as "key value" lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequestBytes = 64;
constexpr int kWaitMs = 5000;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", host);
    std::exit(2);
  }
  return sa;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kWaitMs) == 1 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

int dial(const sockaddr_in& sa) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request and its echo; false on any failure or a wait over kWaitMs.
bool exchange(int fd) {
  char buf[kRequestBytes];
  std::memset(buf, 'r', sizeof buf);
  if (send(fd, buf, sizeof buf, MSG_NOSIGNAL) != kRequestBytes) return false;
  int got = 0;
  while (got < kRequestBytes) {
    if (!wait_for(fd, POLLIN)) return false;
    ssize_t n = recv(fd, buf + got, sizeof buf - static_cast<size_t>(got), 0);
    if (n <= 0) return false;
    got += static_cast<int>(n);
  }
  return true;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int serve(int port, int seconds) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = address("127.0.0.1", port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
  if (listen(lfd, 4096) != 0) die("listen");
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<epoll_event> events(256);
  char buf[65536];
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        // Requests are small; a full send buffer only happens to a client
        // that does not read, and then the echo is cut short.
        send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL | MSG_DONTWAIT);
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(fd);
      }
    }
  }
  return 0;
}

int rate(const char* host, int port, int seconds) {
  sockaddr_in sa = address(host, port);
  std::vector<double> rtts;
  long done = 0, failed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end && failed < 100) {
    auto t0 = Clock::now();
    int fd = dial(sa);
    if (fd < 0) {
      ++failed;
      continue;
    }
    bool ok = exchange(fd);
    close(fd);
    if (!ok) {
      ++failed;
      continue;
    }
    ++done;
    if (rtts.size() < 1000000) rtts.push_back(micros(Clock::now() - t0));
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("connections %ld\nfailed %ld\nconn_per_s %.0f\nconn_median_us %.0f\n", done, failed,
              static_cast<double>(done) / elapsed, median(rtts));
  return failed >= 100 ? 1 : 0;
}

int rtt(const char* host, int port, int count) {
  int fd = dial(address(host, port));
  if (fd < 0) die("connect");
  std::vector<double> rtts;
  auto end = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < count && Clock::now() < end; ++i) {
    auto t0 = Clock::now();
    if (!exchange(fd)) die("exchange");
    rtts.push_back(micros(Clock::now() - t0));
  }
  close(fd);
  std::printf("requests %zu\nrtt_median_us %.0f\n", rtts.size(), median(rtts));
  return 0;
}

int hold(const char* host, int port, int n, int seconds) {
  sockaddr_in sa = address(host, port);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = dial(sa);
    if (fd < 0 || !exchange(fd)) die("hold");
    fds.push_back(fd);
  }
  std::printf("holding %d\n", n);
  std::fflush(stdout);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end)
    usleep(100000);
  for (int fd : fds)
    close(fd);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "rate" && argc == 5) return rate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "rtt" && argc == 5) return rtt(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "hold" && argc == 6)
    return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "usage: see the comment at the top of tcp_probe.cpp\n");
  return 2;
}
