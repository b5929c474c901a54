/*
 * Runs a loopback server on one background thread that accepts connections one at a time and hands
 * each to the script, then closes it in an orderly way or, after reset(), with a TCP reset. The
 * constructor, setListening and serve share listenFd_ under mutex_; serve checks its copy against
 * the current value before accepting, so the listening socket can be closed and reopened while it
 * waits. Every wait in serve and RawConnection polls stopping_ in short slices, which lets the
 * destructor join the thread. UnansweredPort instead fills a listen queue that is never accepted.
 */
#include "raw_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace varnok::test {
namespace {

// The few socket calls that differ between POSIX and Winsock. Sockets are kept as int:
// Winsock's handles are small numbers too.
#ifdef _WIN32
const bool kWinsockStarted = [] {
  // Runs during static initialization, so Winsock is started before the server makes any socket
  // call.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

int openSocket(bool nonBlocking) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  // FIONBIO with a nonzero value makes the socket non-blocking; zero keeps it blocking.
  u_long on = nonBlocking ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &on);
  return static_cast<int>(s);
}
void closeSocket(int fd) {
  ::closesocket(static_cast<SOCKET>(fd));
}
int acceptSocket(int listenFd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
bool waitReadable(int fd, int milliseconds) {
  WSAPOLLFD waiting{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&waiting, 1, milliseconds) > 0;
}
long receive(int fd, char* buffer, std::size_t size, bool peek = false) {
  return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), peek ? MSG_PEEK : 0);
}
long sendBytes(int fd, std::string_view bytes) {
  return ::send(static_cast<SOCKET>(fd), bytes.data(), static_cast<int>(bytes.size()), 0);
}
// Winsock reports errors through WSAGetLastError, not errno, so no failed send is retried here.
bool interrupted() {
  return false;
}
void endSending(int fd) {
  ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
}
using AddressLength = int;
#else
int openSocket(bool nonBlocking) {
  // SOCK_CLOEXEC closes the socket in a process started by exec, so a child does not inherit it.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}
void closeSocket(int fd) {
  ::close(fd);
}
int acceptSocket(int listenFd) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}
bool waitReadable(int fd, int milliseconds) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, milliseconds) > 0;
}
long receive(int fd, char* buffer, std::size_t size, bool peek = false) {
  // A peek also uses MSG_DONTWAIT, so it returns at once instead of blocking when no byte is
  // queued.
  return ::recv(fd, buffer, size, peek ? MSG_PEEK | MSG_DONTWAIT : 0);
}
long sendBytes(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, so
  // send() returns false.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
bool interrupted() {
  return errno == EINTR;
}
void endSending(int fd) {
  ::shutdown(fd, SHUT_WR);
}
using AddressLength = socklen_t;
#endif

// Listens on 127.0.0.1:port (0 for a port the system picks) and sets port.
int listenOnLoopback(int backlog, int& port) {
  const int fd = openSocket(false);
  if (fd < 0) {
    throw std::runtime_error("raw server: no socket");
  }
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // getsockname reads back the port the system chose when port was 0.
  AddressLength length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closeSocket(fd);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The length in Content-Length of a request head, 0 when it has none.
std::size_t contentLength(std::string_view head) {
  // Header names ignore case, so the search runs on a lowercased copy.
  std::string lower(head);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return 0;
  }
  // 17 is the length of "\r\ncontent-length:"; strtoul skips the spaces, so "Content-Length: 42"
  // gives 42, and a value that is not a number gives 0.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

std::string RawConnection::readRequest() {
  std::string request;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  while (!server_.stopping_) {
    // Complete once the body is in: with the blank line ending at byte 120 and Content-Length 30,
    // it returns at 150 bytes or more. The list is locked because requests() reads it from another
    // thread.
    if (headEnd != std::string::npos && request.size() >= headEnd + contentLength(request)) {
      std::lock_guard lock(server_.mutex_);
      server_.requests_.push_back(request);
      return request;
    }
    // The 50 ms wait lets stopping_ be checked; a peer that sends nothing keeps this loop going
    // until the server stops.
    if (!waitReadable(fd_, 50)) {
      continue;
    }
    const long got = receive(fd_, buffer, sizeof buffer);
    // 0 is an orderly close by the peer and a negative value an error; either way nothing is
    // recorded.
    if (got <= 0) {
      return {};
    }
    request.append(buffer, static_cast<std::size_t>(got));
    if (headEnd == std::string::npos) {
      const std::size_t blank = request.find("\r\n\r\n");
      if (blank != std::string::npos) {
        headEnd = blank + 4;
      }
    }
  }
  return {};
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping_) {
      return false;
    }
    const long sent = sendBytes(fd_, bytes);
    if (sent < 0) {
      if (interrupted()) {
        continue;
      }
      return false;
    }
    // A send may take only part of the bytes, so the rest is sent on the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawConnection::drip(std::string_view bytes, std::chrono::milliseconds gap) {
  for (char byte : bytes) {
    // The pause comes before each byte, so 100 bytes with a 100 ms gap take about 10 s.
    if (!pause(gap) || !send(std::string_view(&byte, 1))) {
      return false;
    }
  }
  return true;
}

bool RawConnection::pause(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
    if (server_.stopping_) {
      return false;
    }
    // Sleeps at most 10 ms at a time so a stop is noticed quickly, and the last slice is shortened
    // to end at until.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
  }
  return !server_.stopping_;
}

void RawConnection::waitForClose(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server_.stopping_ && std::chrono::steady_clock::now() < until) {
    char byte;
    // A peek leaves any byte in the queue; 0 or an error means the peer closed.
    if (waitReadable(fd_, 20) && receive(fd_, &byte, 1, true) <= 0) {
      return;
    }
  }
}

void RawConnection::reset() {
  // A zero linger time makes close() send RST and drop what is unsent.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  // The socket is closed by serve() once the script returns, and reset_ makes it skip the orderly
  // shutdown.
  reset_ = true;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  port_ = 0;
  // Listening starts before the thread, so port_ is set when baseUrl() is first read; if it
  // throws, no thread is started.
  listenFd_ = listenOnLoopback(16, port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // Set before join: the loops of serve() and of the connection methods see it within one wait
  // slice.
  stopping_ = true;
  thread_.join();
  if (listenFd_ >= 0) {
    closeSocket(listenFd_);
  }
}

void RawServer::setListening(bool listening) {
  std::lock_guard lock(mutex_);
  if (!listening && listenFd_ >= 0) {
    closeSocket(listenFd_);
    listenFd_ = -1;
  } else if (listening && listenFd_ < 0) {
    // port_ still holds the earlier number, so the same port is bound again.
    listenFd_ = listenOnLoopback(16, port_);
  }
}

std::string RawServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::serve() {
  while (!stopping_) {
    int listenFd;
    {
      std::lock_guard lock(mutex_);
      listenFd = listenFd_;
    }
    if (listenFd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!waitReadable(listenFd, 50)) {
      continue;
    }
    std::unique_lock lock(mutex_);
    // setListening changed the socket during the wait; the loop starts again with the current one.
    if (listenFd != listenFd_) {
      continue;
    }
    const int fd = acceptSocket(listenFd);
    lock.unlock();
    if (fd < 0) {
      continue;
    }
    // The script runs on this thread, so a next connection waits in the queue of 16 until it
    // returns.
    RawConnection connection(fd, *this);
    script_(connection);
    if (!connection.reset_) {
      // An orderly end: no more bytes from us, then wait briefly for the peer to close,
      // so that what was sent is not lost to a reset.
      endSending(fd);
      char sink[256];
      // At most 40 waits of 50 ms, about 2 s, before the socket is closed anyway.
      for (int i = 0; i < 40 && !stopping_; ++i) {
        if (waitReadable(fd, 50) && receive(fd, sink, sizeof sink) <= 0) {
          break;
        }
      }
    }
    closeSocket(fd);
  }
}

UnansweredPort::UnansweredPort() {
  port_ = 0;
  // Backlog 0, and nothing ever accepts on this socket.
  listenFd_ = listenOnLoopback(0, port_);
  // Connections that are never accepted fill the queue; the kernel then drops the
  // next attempt's handshake and the client waits for an answer that never comes.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once while the handshake goes on in the kernel.
    const int fd = openSocket(true);
    if (fd < 0) {
      break;
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  // Gives the four handshakes time to take their places in the queue before port() is used.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

UnansweredPort::~UnansweredPort() {
  for (int fd : fillers_) {
    closeSocket(fd);
  }
  closeSocket(listenFd_);
}

std::string httpReply(int status, std::string_view contentType, std::string_view body) {
  // The reason text is always "Scripted"; clients go by the number.
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  if (!contentType.empty()) {
    reply += "Content-Type: " + std::string(contentType) + "\r\n";
  }
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

std::string largestReply(std::string_view item) {
  std::string body = R"({"success":true,"data":[)";
  body.reserve(kReplyCap);
  body += item;
  // One more item costs a comma, the item and the closing "]}", item.size() + 3 in all, so the
  // body never passes kReplyCap.
  while (body.size() + item.size() + 3 <= kReplyCap) {
    body += ',';
    body += item;
  }
  return body + "]}";
}

}  // namespace varnok::test
