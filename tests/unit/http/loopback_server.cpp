// SPDX-License-Identifier: Apache-2.0
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/interruptible.h"

namespace orvo::test {

namespace {

// A stop token cannot wake a thread blocked in poll, so waits are cut into slices of this many
// milliseconds and the stop state is looked at between them. A larger value slows server shutdown
// by up to that much.
constexpr int TICK_MS = 20;

// The fixture lives on loopback: a proxy named by the environment must never see its requests.
const bool LOOPBACK_NOT_PROXIED = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // The value carries no information; the constant exists so that its initialiser runs the two
  // setenv calls.
  return true;
}();

// The kernel's arrival time of the bytes just read into `message`, or zero.
std::chrono::nanoseconds arrival_time(msghdr& message) {
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      // The control data is copied out because CMSG_DATA gives no promise of an address aligned
      // for a timespec.
      std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
      return std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    }
  }
  return std::chrono::nanoseconds(0);
}

ssize_t receive(int fd, char* data, std::size_t size, std::chrono::nanoseconds& arrived) {
  iovec vector{data, size};
  // Timestamps come as control messages, which recvmsg delivers and plain recv does not. The
  // buffer has room for one timespec and is aligned for the header that the CMSG macros read in
  // place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &message, 0);
  arrived = got > 0 ? arrival_time(message) : std::chrono::nanoseconds(0);
  return got;
}

// The kernel stamps arriving TCP segments only once a socket has asked for it, and turns that on from a
// work queue a moment later. Keeps a connection pair that asks for it open for the whole process and
// waits until a byte sent over it comes back stamped.
void ensure_receive_timestamps() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Each round sends one byte and reads it back, so nothing piles up between the two sockets.
    // The wait ends at the first stamped byte or after 2000 rounds with 1 ms pauses, a little over
    // two seconds.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      char byte = 'x';
      if (::send(client, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::chrono::nanoseconds arrived{0};
      if (receive(server, &byte, 1, arrived) != 1 || arrived.count() != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::string_view rest = head;
  // With the colon included, a search for "Accept" does not stop at "Accept-Encoding: gzip". A
  // line shorter than this fails the comparison, so the second substr below is not reached with a
  // position past the line's end.
  const std::string wanted = lower(name) + ":";
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (lower(line.substr(0, wanted.size())) == wanted) return std::string(trim(line.substr(wanted.size())));
    // The last header line has no line break of its own, because the head is cut before the empty
    // line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return std::nullopt;
}

bool Peer::receive_more() {
  while (!shutdown_.stop_requested()) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, TICK_MS);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[16384];
    std::chrono::nanoseconds arrived{0};
    const ssize_t got = receive(fd_, chunk, sizeof chunk, arrived);
    if (got <= 0) return false;
    // Set only when the buffer was empty, so a request that comes in several reads keeps the time
    // of its first bytes.
    if (buffer_.empty()) buffer_arrived_ = arrived;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  return false;
}

std::optional<HttpRequest> Peer::read_request() {
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!receive_more()) return std::nullopt;
  }
  HttpRequest request;
  request.head = buffer_.substr(0, head_end);
  const std::string_view first_line = std::string_view(request.head).substr(0, request.head.find("\r\n"));
  const auto space = first_line.find(' ');
  request.method = std::string(first_line.substr(0, space));
  // For "GET /x HTTP/1.1" the first space is at 3 and the last at 6, so the target is 6 - 3 - 1 =
  // 2 characters from position 4: "/x".
  request.target = std::string(first_line.substr(space + 1, first_line.rfind(' ') - space - 1));
  const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
  // The 4 is the empty line's "\r\n\r\n". With a head of 50 bytes and a Content-Length of 10, the
  // body starts at 54 and 64 bytes must be buffered. Bytes beyond that stay in buffer_ for the
  // next call.
  while (buffer_.size() < head_end + 4 + length) {
    if (!receive_more()) return std::nullopt;
  }
  request.body = buffer_.substr(head_end + 4, length);
  request.arrived = buffer_arrived_;
  buffer_.erase(0, head_end + 4 + length);
  return request;
}

bool Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      pollfd entry{fd_, POLLOUT, 0};
      if (shutdown_.stop_requested()) return false;
      ::poll(&entry, 1, TICK_MS);
      continue;
    }
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Peer::hang() {
  while (receive_more()) buffer_.clear();
}

void Peer::reset() {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset. The
  // close itself comes from the session thread, after the script has returned.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

LoopbackServer::LoopbackServer(Script script, int port) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  const int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof address;
  // With port 0 the kernel picks the port during bind, so getsockname has to read it back. The
  // socket is closed by hand on failure, since a destructor does not run for an object whose
  // constructor throws.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(address.sin_port);
  // Accepted sockets inherit it.
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ensure_receive_timestamps();
  // Started last, because the thread uses the listening socket and the script at once.
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

LoopbackServer::~LoopbackServer() {
  // The order matters. Once the acceptor is joined, no new session can appear; then the scripts
  // are told to stop, and clearing the vector joins them. They use script_ and shutdown_, so they
  // must end before the members are destroyed.
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  shutdown_.request_stop();
  std::vector<std::jthread> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  sessions.clear();
  ::close(listener_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, TICK_MS) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Indexes count from 0 in the order of acceptance, so a script can answer the first connection
    // differently from a later one.
    const int index = connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, fd, index] {
      {
        Peer peer(fd, shutdown_.get_token());
        // An exception that leaves the script ends the whole process, as it would escape from a
        // thread's function.
        script_(peer, index);
      }
      ::close(fd);
    });
  }
}

std::string reply(std::string_view status_line, std::string_view body, std::string_view extra_headers) {
  // extra_headers needs a "\r\n" after each of its lines, because the line break that follows it
  // here is the empty line that ends the head. An empty string is fine.
  return "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

int unused_port() {
  // Binding without a port lets the kernel choose a free one. The socket never listens, so
  // connections to that port are refused after the close.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

Watchdog::Watchdog(std::chrono::milliseconds limit)
    : timer_([this, limit](std::stop_token stop) {
        // Destroying the Watchdog requests a stop on the timer thread's own token, which is the
        // one passed to sleep_for, and then joins it. source_ is declared before timer_, so it
        // exists before the thread starts and outlives it.
        if (orvo::sleep_for(stop, limit)) source_.request_stop();
      }) {}

}  // namespace orvo::test
