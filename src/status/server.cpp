// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "pow/pow.h"
#include "status/assets.h"
#include "status/status.h"
#include "status/status_detail.h"
#include "util/interruptible.h"

namespace orvo::status {

BuildInfo build_info() { return {ORVO_VERSION, std::string(pow::kernel_name(pow::active_kernel()))}; }

namespace {

using detail::Route;

// The page and its files come from this server only; nothing may frame it.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

enum class Caching { Live, Asset };

void add_common_headers(MHD_Response* response, const char* content_type, Caching caching) {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(response, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  // Other sites' pages may not load these replies as scripts or images.
  MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
  // Live figures are never kept; the page's files are checked again on every load, so that a new
  // version of the program is seen at once.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                          caching == Caching::Live ? "no-store" : "no-cache");
}

MHD_Response* fixed_response(std::string_view body, const char* content_type, Caching caching) {
  // The bytes live as long as the program: MHD reads them in place for every reply.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  if (response != nullptr) add_common_headers(response, content_type, caching);
  return response;
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

struct Listener {
  int fd = -1;
  sockaddr_storage address{};
};

// The listening socket is ours rather than the library's, so that a failure gives the system's own reason
// ("Address already in use") and port 0 tells which port it took.
std::expected<Listener, std::string> listen_on(const std::string& host, std::uint16_t port) {
  Listener listener;
  socklen_t length = 0;
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  auto* in = reinterpret_cast<sockaddr_in*>(&listener.address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&listener.address);
  if (inet_pton(AF_INET, literal.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, literal.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::unexpected("not an IP address");
  }

  const int fd = socket(listener.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // A restart right after a stop must not wait for the old connections' TIME_WAIT to pass; a port that
  // another socket listens on stays refused all the same.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&listener.address), length) != 0 || listen(fd, 64) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected(errno_text(error));
  }
  socklen_t bound_length = sizeof(listener.address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&listener.address), &bound_length);
  listener.fd = fd;
  return listener;
}

// Every signal blocked in the calling thread until the end of the scope: the threads started meanwhile
// inherit the mask, so that a stop signal always reaches the thread that waits for it.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

struct Server::Impl {
  Impl(const telemetry::Telemetry& telemetry_, BuildInfo build_, const Limits& limits_)
      : telemetry(telemetry_), build(std::move(build_)), limits(limits_) {}

  ~Impl() {
    if (watchdog.joinable()) {
      watchdog.request_stop();
      watchdog.join();
    }
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    for (MHD_Response* response : fixed) {
      if (response != nullptr) MHD_destroy_response(response);
    }
  }

  // An open connection: whether it waits for a request head, since when, and whether the watchdog has
  // already shut it down.
  struct Tracked {
    int fd = -1;
    bool waiting = true;
    bool dropped = false;
    std::chrono::steady_clock::time_point since;
  };

  const telemetry::Telemetry& telemetry;
  const BuildInfo build;
  const Limits limits;
  std::uint16_t port = 0;
  bool loopback = false;
  std::string host;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> starting{true};
  std::string start_error;  // the library's last message while it starts; guarded by `mutex`

  // Set at start, read by the library's thread.
  std::string user;
  std::string password;  // empty: no authentication
  std::string tls_cert;  // PEM text, empty: plain HTTP; the library reads it while it runs
  std::string tls_key;

  enum Fixed {
    Page,
    Script,
    Style,
    Chart,
    Icon,
    NotFound,
    NotAllowed,
    Misdirected,
    BadRequest,
    Unauthorized,
    FIXED_COUNT
  };
  std::array<MHD_Response*, FIXED_COUNT> fixed{};

  std::mutex mutex;  // guards `connections` and `start_error`
  std::unordered_map<MHD_Connection*, Tracked> connections;
  std::jthread watchdog;

  bool make_fixed_responses() {
    fixed[Page] = fixed_response(assets::index_html(), "text/html; charset=utf-8", Caching::Asset);
    fixed[Script] = fixed_response(assets::status_js(), "text/javascript; charset=utf-8", Caching::Asset);
    fixed[Style] = fixed_response(assets::status_css(), "text/css; charset=utf-8", Caching::Asset);
    fixed[Chart] = fixed_response(assets::chart_js(), "text/javascript; charset=utf-8", Caching::Asset);
    fixed[Icon] = fixed_response(assets::icon_svg(), "image/svg+xml", Caching::Asset);
    fixed[NotFound] = fixed_response("Not Found\n", "text/plain; charset=utf-8", Caching::Live);
    fixed[NotAllowed] = fixed_response("Method Not Allowed\n", "text/plain; charset=utf-8", Caching::Live);
    fixed[Misdirected] = fixed_response("Misdirected Request\n", "text/plain; charset=utf-8", Caching::Live);
    fixed[BadRequest] = fixed_response("Bad Request\n", "text/plain; charset=utf-8", Caching::Live);
    fixed[Unauthorized] = fixed_response("Unauthorized\n", "text/plain; charset=utf-8", Caching::Live);
    if (fixed[Unauthorized] != nullptr) {
      // What makes a browser ask for the user name and password.
      MHD_add_response_header(fixed[Unauthorized], MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              "Basic realm=\"orvo-miner status\", charset=\"UTF-8\"");
    }
    if (fixed[NotAllowed] != nullptr) {
      MHD_add_response_header(fixed[NotAllowed], MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    return std::ranges::none_of(fixed, [](MHD_Response* r) { return r == nullptr; });
  }

  // A request without a Host names nothing, loopback included.
  static bool addressed_to_loopback(MHD_Connection* connection) {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    return host != nullptr && detail::is_loopback_host(host);
  }

  // Two Host headers name two targets, and which one a check read is anyone's guess (RFC 9112: 400).
  static bool has_one_host_at_most(MHD_Connection* connection) {
    unsigned hosts = 0;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) {
          if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) ++*static_cast<unsigned*>(cls);
          return MHD_YES;
        },
        &hosts);
    return hosts <= 1;
  }

  bool authorized(MHD_Connection* connection) const {
    if (password.empty()) return true;
    const char* given =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    return given != nullptr && detail::basic_credentials_match(given, user, password);
  }

  static bool is_read(const char* method) {
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  }

  MHD_Result answer(MHD_Connection* connection, std::optional<Route> route, const char* method) {
    if (!route) return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, fixed[NotFound]);
    if (!is_read(method)) {
      return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, fixed[NotAllowed]);
    }
    switch (*route) {
      case Route::Metrics:
        return live(connection,
                    detail::metrics_text(detail::take_snapshot(telemetry, build, detail::read_process_facts(),
                                                               telemetry::now())),
                    detail::METRICS_CONTENT_TYPE.data());
      case Route::Status:
        return live(connection,
                    detail::status_json(detail::take_snapshot(telemetry, build, {}, telemetry::now())),
                    "application/json");
      case Route::Page:
        return MHD_queue_response(connection, MHD_HTTP_OK, fixed[Page]);
      case Route::Script:
        return MHD_queue_response(connection, MHD_HTTP_OK, fixed[Script]);
      case Route::Style:
        return MHD_queue_response(connection, MHD_HTTP_OK, fixed[Style]);
      case Route::Chart:
        return MHD_queue_response(connection, MHD_HTTP_OK, fixed[Chart]);
      case Route::Icon:
        return MHD_queue_response(connection, MHD_HTTP_OK, fixed[Icon]);
    }
    return MHD_NO;
  }

  static MHD_Result live(MHD_Connection* connection, const std::string& body, const char* content_type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    add_common_headers(response, content_type, Caching::Live);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);  // the connection holds its own reference until the reply is sent
    return queued;
  }

  void mark(MHD_Connection* connection, bool waiting) {
    std::lock_guard lock(mutex);
    auto found = connections.find(connection);
    if (found == connections.end()) return;
    found->second.waiting = waiting;
    found->second.since = std::chrono::steady_clock::now();
  }

  // Shuts down the connections whose request head is late; the library then reads the end of the
  // stream and closes them itself. The library calls on_connection(CLOSED) before it closes a socket, and
  // that call waits for the lock held here, so a descriptor shut down here is never one reused meanwhile.
  void drop_late_requests() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    for (auto& [connection, tracked] : connections) {
      if (tracked.waiting && !tracked.dropped && now - tracked.since >= limits.request_deadline) {
        shutdown(tracked.fd, SHUT_RDWR);
        tracked.dropped = true;
      }
    }
  }

  // --- the library's callbacks, run on its thread ---

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* /*upload_data*/,
                               std::size_t* upload_data_size, void** request_context) {
    auto& self = *static_cast<Impl*>(cls);
    if (*request_context == nullptr) {
      // The head has come in full. A request we refuse is answered at once, and the library then closes
      // its connection; a good one is answered once its body, if any, has been read, which keeps the
      // connection open for the next request.
      *request_context = &self;
      if (!has_one_host_at_most(connection)) {
        self.mark(connection, false);
        return MHD_queue_response(connection, MHD_HTTP_BAD_REQUEST, self.fixed[BadRequest]);
      }
      if (self.loopback && !self.addressed_to_loopback(connection)) {
        self.mark(connection, false);
        return MHD_queue_response(connection, MHD_HTTP_MISDIRECTED_REQUEST, self.fixed[Misdirected]);
      }
      if (!self.authorized(connection)) {
        self.mark(connection, false);
        return MHD_queue_response(connection, MHD_HTTP_UNAUTHORIZED, self.fixed[Unauthorized]);
      }
      const auto route = detail::find_route(url);
      if (route && is_read(method)) return MHD_YES;
      self.mark(connection, false);
      return self.answer(connection, route, method);
    }
    if (*upload_data_size != 0) {
      *upload_data_size = 0;  // a body nobody asked for
      return MHD_YES;
    }
    self.mark(connection, false);
    return self.answer(connection, detail::find_route(url), method);
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** /*request_context*/,
                           MHD_RequestTerminationCode /*code*/) {
    // The next request on a kept-alive connection has its own deadline, from now.
    static_cast<Impl*>(cls)->mark(connection, true);
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                            MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Impl*>(cls);
    std::lock_guard lock(self.mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      self.connections[connection] = Tracked{
          .fd = info != nullptr ? info->connect_fd : -1,
          .waiting = true,
          .dropped = info == nullptr,
          .since = std::chrono::steady_clock::now(),
      };
    } else {
      self.connections.erase(connection);
    }
  }

  // The library's messages say what a client did wrong or what failed inside; a client must not be able
  // to fill the log with them, so they are debug lines. While the server starts, the last one is kept
  // as the reason of a failure.
  static void on_log(void* cls, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, arguments);
    std::string_view message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    auto& self = *static_cast<Impl*>(cls);
    if (self.starting.load()) {
      std::lock_guard lock(self.mutex);
      self.start_error = message;
    }
    spdlog::debug("status server: {}", message);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }
bool Server::loopback() const { return impl_->loopback; }
std::string Server::url() const {
  const bool bracketed = impl_->host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/", impl_->tls_cert.empty() ? "http" : "https", bracketed ? "[" : "",
                     impl_->host, bracketed ? "]" : "", impl_->port);
}
bool Server::authenticated() const { return !impl_->password.empty(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(const std::string& host, std::uint16_t port,
                                                                  const telemetry::Telemetry& telemetry,
                                                                  BuildInfo build, const Limits& limits,
                                                                  const Access& access) {
  auto impl = std::make_unique<Impl>(telemetry, std::move(build), limits);
  if (!impl->make_fixed_responses()) return std::unexpected("cannot prepare the replies");
  impl->user = access.user;
  if (!access.password_file.empty()) {
    auto password = detail::read_secret_file(access.password_file, true);
    if (!password) return std::unexpected(password.error());
    if (password->empty()) return std::unexpected(access.password_file + ": the password is empty");
    impl->password = std::move(*password);
  }
  if (access.tls_cert_file.empty() != access.tls_key_file.empty())
    return std::unexpected("TLS needs both a certificate and its key");
  if (!access.tls_cert_file.empty()) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      return std::unexpected("this libmicrohttpd cannot serve TLS");
    auto cert = detail::read_secret_file(access.tls_cert_file, false);
    if (!cert) return std::unexpected(cert.error());
    auto key = detail::read_secret_file(access.tls_key_file, false);
    if (!key) return std::unexpected(key.error());
    impl->tls_cert = std::move(*cert);
    impl->tls_key = std::move(*key);
  }
  // The TLS files, when given, as the library takes them from an option array.
  std::array<MHD_OptionItem, 3> tls_options{{{MHD_OPTION_END, 0, nullptr}}};
  unsigned tls_flag = 0;
  if (!impl->tls_cert.empty()) {
    tls_options = {{{MHD_OPTION_HTTPS_MEM_CERT, 0, impl->tls_cert.data()},
                    {MHD_OPTION_HTTPS_MEM_KEY, 0, impl->tls_key.data()},
                    {MHD_OPTION_END, 0, nullptr}}};
    tls_flag = MHD_USE_TLS;
  }
  auto listener = listen_on(host, port);
  if (!listener) return std::unexpected(listener.error());
  impl->host = host;
  impl->loopback = is_loopback(listener->address);
  impl->port = ntohs(listener->address.ss_family == AF_INET
                         ? reinterpret_cast<const sockaddr_in&>(listener->address).sin_port
                         : reinterpret_cast<const sockaddr_in6&>(listener->address).sin6_port);

  AllSignalsBlocked blocked;
  // One thread waits on every connection with epoll: an idle client costs a descriptor and a little
  // memory, never a thread.
  impl->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG | tls_flag, 0,
      nullptr, nullptr, &Impl::on_request, impl.get(), MHD_OPTION_EXTERNAL_LOGGER, &Impl::on_log, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, listener->fd, MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connections_per_address, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits.idle_timeout.count()), MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection,
      impl.get(), MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, impl.get(), MHD_OPTION_ARRAY,
      tls_options.data(), MHD_OPTION_END);
  impl->starting = false;
  if (impl->daemon == nullptr) {
    close(listener->fd);
    std::lock_guard lock(impl->mutex);
    return std::unexpected(impl->start_error.empty() ? "the HTTP server did not start" : impl->start_error);
  }
  try {
    const auto tick = std::clamp<std::chrono::steady_clock::duration>(
        limits.request_deadline / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    impl->watchdog = std::jthread([self = impl.get(), tick](std::stop_token stop) {
      while (sleep_for(stop, tick)) self->drop_late_requests();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace orvo::status
