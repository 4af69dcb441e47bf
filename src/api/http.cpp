#include "api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "api/http_detail.h"

namespace orvo::http {

namespace {

using Clock = std::chrono::steady_clock;

// An idle loop still looks at its clocks this often, whatever curl's own timers say.
constexpr int MAX_POLL_MS = 1000;

std::once_flag init_flag;

void ensure_init() {
  std::call_once(init_flag, [] {
    // A peer that closes its end must cost a failed transfer, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

CurlString url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return nullptr;
  return CurlString(text);
}

// The address as error texts show it: parsed, with the scheme and host in lower case and a default
// port left out. Refuses what no transfer could use, before any connection is tried, with the reason.
std::expected<std::string, std::string> display_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("no scheme, expected http:// or https://");
  // libcurl reads "http:///x" as the host x; the address itself names no host.
  if (url.find_first_of("/?#", scheme_end + 3) == scheme_end + 3 || url.size() == scheme_end + 3) {
    return std::unexpected("no host");
  }
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  const CurlString scheme = url_part(handle.get(), CURLUPART_SCHEME);
  const std::string_view scheme_text = scheme ? scheme.get() : "";
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected(fmt::format("unsupported scheme {}, expected http:// or https://", scheme_text));
  }
  const CurlString host = url_part(handle.get(), CURLUPART_HOST);
  if (!host || host.get()[0] == '\0') return std::unexpected("no host");
  std::string lower(host.get());
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != host.get()) curl_url_set(handle.get(), CURLUPART_HOST, lower.c_str(), 0);
  const CurlString whole = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return std::unexpected("cannot be written back");
  return std::string(whole.get());
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{}", static_cast<double>(duration.count()) / 1000.0);
}

enum class Mode { Rest, Stream };

// Why a transfer was ended by us rather than by curl.
enum class Abort { None, Cancelled, Stalled, TooLarge, StatusOnly, HttpStatus, CallbackFailed };

struct TransferSetup {
  std::string url;
  Mode mode = Mode::Rest;
  BodyPolicy policy = BodyPolicy::Always;
  detail::Limits limits{};
  std::vector<std::string> headers;
  std::optional<std::string> json_body;
  const std::function<void(std::string_view)>* on_data = nullptr;  // Stream only
};

// One easy handle and everything its callbacks need. Lives on the thread that drives it.
class Transfer {
 public:
  static std::expected<std::unique_ptr<Transfer>, Error> create(TransferSetup setup) {
    ensure_init();
    auto display = display_url(setup.url);
    if (!display) {
      return std::unexpected(
          Error{ErrorKind::Send, fmt::format("invalid URL ({}): {}", setup.url, display.error())});
    }
    auto transfer = std::unique_ptr<Transfer>(new Transfer(std::move(setup), std::move(*display)));
    if (!transfer->configure()) {
      return std::unexpected(
          Error{ErrorKind::Send,
                fmt::format("error sending request for url ({}): the HTTP client could not be set up",
                            transfer->display_)});
    }
    return transfer;
  }

  ~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // The connection was ready and curl has begun writing the request (all of it, for a small body).
  bool request_sent() const { return request_sent_; }
  void abort(Abort why) { abort_ = why; }
  std::exception_ptr callback_exception() const { return callback_exception_; }

  std::optional<Clock::time_point> stall_deadline() const {
    if (setup_.limits.stall_timeout.count() <= 0) return std::nullopt;
    return last_activity_ + setup_.limits.stall_timeout;
  }

  // The outcome, once curl has reported the transfer done with `code` or we have removed it.
  std::expected<Response, Error> outcome(CURLcode code) {
    switch (abort_) {
      case Abort::Cancelled:
        return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
      case Abort::StatusOnly:
        return Response{status_, {}};
      case Abort::HttpStatus:
        return std::unexpected(
            Error{ErrorKind::HttpStatus, "unexpected response: " + status_text(status_), status_});
      case Abort::TooLarge:
        return std::unexpected(Error{
            ErrorKind::TooLarge, fmt::format("error reading response body for url ({}): the body is larger "
                                             "than {} bytes",
                                             display_, setup_.limits.max_body_bytes)});
      case Abort::Stalled: {
        const std::string idle =
            fmt::format("no data received for {} seconds", seconds_text(setup_.limits.stall_timeout));
        if (head_done_) {
          return std::unexpected(Error{
              ErrorKind::Body, fmt::format("error reading response body for url ({}): {}", display_, idle)});
        }
        return std::unexpected(
            Error{ErrorKind::Send, fmt::format("error sending request for url ({}): {}", display_, idle)});
      }
      case Abort::CallbackFailed:
        return std::unexpected(Error{ErrorKind::Body, "the receiver of the stream failed"});
      case Abort::None:
        break;
    }
    // curl takes a connection closed in the middle of the head for a complete reply without a body.
    if (code == CURLE_OK && !head_complete_) {
      return std::unexpected(
          Error{ErrorKind::Send, setup_.mode == Mode::Stream
                                     ? "connection closed before the reply head was complete"
                                     : fmt::format("error sending request for url ({})", display_)});
    }
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      if (!is_success(status)) {
        if (setup_.mode == Mode::Stream) {
          return std::unexpected(
              Error{ErrorKind::HttpStatus, "unexpected response: " + status_text(status), status});
        }
        if (setup_.policy == BodyPolicy::OnlyOnSuccess) return Response{status, {}};
      }
      return Response{status, std::move(body_)};
    }
    return std::unexpected(failure(code));
  }

 private:
  Transfer(TransferSetup setup, std::string display)
      : setup_(std::move(setup)), display_(std::move(display)), last_activity_(Clock::now()) {}

  bool configure() {
    easy_ = curl_easy_init();
    if (!easy_) return false;
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, setup_.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    // A cancelled transfer must not wait for a name lookup that is still running.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, setup_.limits.max_redirects);
    // The head of a proxy's CONNECT reply would otherwise look like the server's own.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl does not read SSL_CERT_FILE itself; verification stays on either way.
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file) {
      set(CURLOPT_CAINFO, ca_file);
      set(CURLOPT_PROXY_CAINFO, ca_file);
    }
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    if (setup_.limits.connect_timeout_seconds > 0)
      set(CURLOPT_CONNECTTIMEOUT, setup_.limits.connect_timeout_seconds);
    // Called once the connection is ready, in the pass of curl's loop that writes the request.
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (setup_.limits.stall_timeout.count() > 0) {
      // Every byte that moves restarts the stall clock: the request going out is seen through the
      // connection's readiness and the upload progress.
      set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
      set(CURLOPT_NOPROGRESS, 0L);
    }
    if (setup_.mode == Mode::Stream) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    for (const std::string& header : setup_.headers) append_header(header);
    if (setup_.json_body) {
      append_header("Content-Type: application/json");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup_.json_body->size()));
      set(CURLOPT_POSTFIELDS, setup_.json_body->c_str());
    }
    if (headers_) set(CURLOPT_HTTPHEADER, headers_);
    return ok && !header_failed_;
  }

  void append_header(const std::string& header) {
    curl_slist* grown = curl_slist_append(headers_, header.c_str());
    if (!grown) {
      header_failed_ = true;
      return;
    }
    headers_ = grown;
  }

  void touch() { last_activity_ = Clock::now(); }

  // The head of the final reply is complete: judge the status and the announced length before any
  // body byte is taken. Returns false to end the transfer.
  bool accept_head(long status) {
    head_done_ = true;
    status_ = status;
    if (!is_success(status)) {
      if (setup_.mode == Mode::Stream) {
        abort_ = Abort::HttpStatus;
        return false;
      }
      if (setup_.policy == BodyPolicy::OnlyOnSuccess) {
        abort_ = Abort::StatusOnly;
        return false;
      }
    }
    if (setup_.limits.max_body_bytes > 0) {
      curl_off_t length = -1;
      curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::size_t>(length) > setup_.limits.max_body_bytes) {
        abort_ = Abort::TooLarge;
        return false;
      }
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    self.touch();
    if (self.head_done_) return length;  // trailers
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.location_seen_ = false;
      self.head_complete_ = false;
      return length;
    }
    if (starts_with_ignoring_case(line, "location:")) self.location_seen_ = true;
    if (line != "\r\n" && line != "\n") return length;
    self.head_complete_ = true;
    long status = 0;
    curl_easy_getinfo(self.easy_, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head, or a redirect that curl is about to follow (its limit reports itself).
    if (status < 200 || (status >= 300 && status <= 399 && self.location_seen_)) return length;
    return self.accept_head(status) ? length : 0;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    self.touch();
    if (!self.head_done_) {
      // A redirect head that curl decided not to follow after all is the final one.
      long status = 0;
      curl_easy_getinfo(self.easy_, CURLINFO_RESPONSE_CODE, &status);
      if (!self.accept_head(status)) return 0;
    }
    const std::size_t limit = self.setup_.limits.max_body_bytes;
    if (limit > 0 && length > limit - std::min(limit, self.received_)) {
      self.abort_ = Abort::TooLarge;
      return 0;
    }
    self.received_ += length;
    if (self.setup_.mode == Mode::Stream) {
      try {
        (*self.setup_.on_data)(std::string_view(data, length));
      } catch (...) {
        self.callback_exception_ = std::current_exception();
        self.abort_ = Abort::CallbackFailed;
        return 0;
      }
    } else {
      self.body_.append(data, length);
    }
    return length;
  }

  static int on_connected(void* context, char*, char*, int, int) {
    auto& self = *static_cast<Transfer*>(context);
    self.touch();
    self.request_sent_ = true;
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& self = *static_cast<Transfer*>(context);
    if (uploaded != self.uploaded_) {
      self.uploaded_ = uploaded;
      self.touch();
    }
    return 0;
  }

  Error failure(CURLcode code) const {
    const std::string detail =
        error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(code);
    const ErrorKind kind = head_done_ ? ErrorKind::Body : ErrorKind::Send;
    if (setup_.mode == Mode::Stream) return Error{kind, detail};
    if (kind == ErrorKind::Body) {
      return Error{kind, fmt::format("error reading response body for url ({}): {}", display_, detail)};
    }
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
        return Error{kind, fmt::format("error sending request for url ({})", display_)};
      case CURLE_OPERATION_TIMEDOUT:
        // The only timer we set on a REST transfer besides our own stall clock.
        return Error{kind, fmt::format("error sending request for url ({}): no connection within {} seconds",
                                       display_, setup_.limits.connect_timeout_seconds)};
      default:
        return Error{kind, fmt::format("error sending request for url ({}): {}", display_, detail)};
    }
  }

  TransferSetup setup_;
  std::string display_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool header_failed_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Clock::time_point last_activity_;
  curl_off_t uploaded_ = 0;
  bool request_sent_ = false;
  bool location_seen_ = false;
  bool head_complete_ = false;
  bool head_done_ = false;
  long status_ = 0;
  std::size_t received_ = 0;
  std::string body_;
  Abort abort_ = Abort::None;
  std::exception_ptr callback_exception_;
};

Transfer* transfer_of(CURL* easy) {
  void* context = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &context);
  return static_cast<Transfer*>(context);
}

int poll_timeout_ms(std::optional<Clock::time_point> next, Clock::time_point now) {
  if (!next) return MAX_POLL_MS;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, MAX_POLL_MS));
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Drives one transfer on the calling thread, over a connection of its own, until it ends or `stop` fires.
std::expected<Response, Error> run_alone(Transfer& transfer, std::stop_token stop) {
  if (stop.stop_requested()) {
    transfer.abort(Abort::Cancelled);
    return transfer.outcome(CURLE_OK);
  }
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), transfer.easy()) != CURLM_OK) {
    return std::unexpected(Error{ErrorKind::Send, "the HTTP client could not be set up"});
  }
  CURLcode code = CURLE_OK;
  {
    // Destroyed before the multi handle: it may be waking that handle from another thread.
    std::stop_callback wake(stop, [handle = multi.get()] { curl_multi_wakeup(handle); });
    for (;;) {
      if (stop.stop_requested()) {
        transfer.abort(Abort::Cancelled);
        break;
      }
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      bool done = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          done = true;
        }
      }
      if (done) break;
      const auto now = Clock::now();
      const auto deadline = transfer.stall_deadline();
      if (deadline && now >= *deadline) {
        transfer.abort(Abort::Stalled);
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, poll_timeout_ms(deadline, now), nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), transfer.easy());
  return transfer.outcome(code);
}

}  // namespace

namespace {

struct ReasonPhrase {
  long status;
  std::string_view phrase;
};

constexpr ReasonPhrase REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::expected<void, std::string> check_url(const std::string& url) {
  auto display = display_url(url);
  if (!display) return std::unexpected(std::move(display.error()));
  return {};
}

std::string status_text(long status) {
  const auto found = std::ranges::find(REASON_PHRASES, status, &ReasonPhrase::status);
  return fmt::format("{} {}", status,
                     found != std::end(REASON_PHRASES) ? found->phrase : "<unknown status code>");
}

void global_init() { ensure_init(); }

std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop) {
  return detail::get(url, policy, std::move(stop), detail::Limits{});
}

std::expected<void, Error> stream_get(const std::string& url, const std::vector<std::string>& headers,
                                      const std::function<void(std::string_view)>& on_data,
                                      std::stop_token stop) {
  TransferSetup setup{
      .url = url,
      .mode = Mode::Stream,
      .policy = BodyPolicy::OnlyOnSuccess,
      .limits = {.connect_timeout_seconds = 0,
                 .stall_timeout = std::chrono::milliseconds(0),
                 .max_body_bytes = 0,
                 .max_redirects = MAX_STREAM_REDIRECTS},
      .headers = headers,
      .json_body = std::nullopt,
      .on_data = &on_data,
  };
  auto transfer = Transfer::create(std::move(setup));
  if (!transfer) return std::unexpected(transfer.error());
  auto result = run_alone(**transfer, std::move(stop));
  if (auto failure = (*transfer)->callback_exception()) std::rethrow_exception(failure);
  if (!result) return std::unexpected(result.error());
  return {};
}

namespace detail {

std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop,
                                   const Limits& limits) {
  TransferSetup setup;
  setup.url = url;
  setup.policy = policy;
  setup.limits = limits;
  auto transfer = Transfer::create(std::move(setup));
  if (!transfer) return std::unexpected(transfer.error());
  return run_alone(**transfer, std::move(stop));
}

Engine::Engine(EngineLimits limits, Done done) : limits_(limits), done_(std::move(done)) {
  ensure_init();
  CURLM* multi = curl_multi_init();
  if (!multi) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  multi_ = multi;
  // In flight never exceeds the limit, so neither do the connections; these keep it so should a closing
  // connection and its replacement overlap.
  const auto connections = static_cast<long>(limits_.max_in_flight);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  // Without its wake-up channel (no descriptor left for it) the engine would notice new requests and the
  // stop only once a second: refuse to start rather than run that slowly.
  if (curl_multi_wakeup(multi) != CURLM_OK) {
    curl_multi_cleanup(multi);
    throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    curl_multi_cleanup(multi);
    throw;
  }
}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    abandon_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Engine::wake() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

bool Engine::start(Request request) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || queued_.size() >= limits_.max_queued) return false;
    was_empty = queued_.empty();
    queued_.push_back(std::move(request));
  }
  // A queue that already held requests is looked at again whenever a transfer ends: only the first one
  // needs to wake the engine, which spares a system call per request under a flood.
  if (was_empty) wake();
  return true;
}

void Engine::close(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    deadline_ = std::min(deadline_, deadline);
  }
  wake();
}

void Engine::finish(Clock::time_point deadline) {
  close(deadline);
  if (thread_.joinable()) thread_.join();
}

void Engine::run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  // In start order; the last one is the most recently started.
  std::vector<std::unique_ptr<Transfer>> running;
  running.reserve(limits_.max_in_flight);

  const auto end = [&](std::size_t index, CURLcode code) {
    std::unique_ptr<Transfer> transfer = std::move(running[index]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
    curl_multi_remove_handle(multi, transfer->easy());
    done_(transfer->outcome(code));
  };
  const auto abandon_all = [&] {
    while (!running.empty()) {
      running.back()->abort(Abort::Cancelled);
      end(running.size() - 1, CURLE_OK);
    }
    std::deque<Request> queued;
    {
      std::lock_guard lock(mutex_);
      queued.swap(queued_);
    }
    for (std::size_t i = 0; i < queued.size(); ++i) {
      done_(std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"}));
    }
  };
  // Starts the next queued request when a slot is free and the one started before it has gone out, so
  // that requests reach the wire in the order they were queued. True when it took a request.
  const auto start_next = [&] {
    if (running.size() >= limits_.max_in_flight) return false;
    if (!running.empty() && !running.back()->request_sent()) return false;
    std::optional<Request> next;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return false;
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    TransferSetup setup;
    setup.url = std::move(next->url);
    setup.policy = next->policy;
    setup.limits = next->limits;
    setup.json_body = std::move(next->json_body);
    auto transfer = Transfer::create(std::move(setup));
    if (!transfer) {
      done_(std::unexpected(transfer.error()));
      return true;
    }
    if (curl_multi_add_handle(multi, (*transfer)->easy()) != CURLM_OK) {
      done_(std::unexpected(Error{ErrorKind::Send, "the HTTP client could not start the request"}));
      return true;
    }
    running.push_back(std::move(*transfer));
    return true;
  };
  // One pass of curl's loop; returns how many transfers it ended.
  const auto drive = [&] {
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    std::size_t ended = 0;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const Transfer* done = transfer_of(message->easy_handle);
      const auto found = std::ranges::find_if(running, [&](const auto& t) { return t.get() == done; });
      if (found != running.end()) {
        end(static_cast<std::size_t>(found - running.begin()), message->data.result);
        ++ended;
      }
    }
    return ended;
  };

  for (;;) {
    bool closing = false;
    bool abandon = false;
    Clock::time_point deadline;
    {
      std::lock_guard lock(mutex_);
      closing = closing_;
      abandon = abandon_;
      deadline = deadline_;
    }
    if (abandon || Clock::now() >= deadline) {
      abandon_all();
      return;
    }

    // Until a pass changes nothing: a transfer that ends frees a slot, and one whose request went out
    // lets the next start (a reused connection sends in the very pass that starts the transfer).
    for (;;) {
      const bool started = start_next();
      const Transfer* last = running.empty() ? nullptr : running.back().get();
      const bool last_was_sent = last && last->request_sent();
      if (drive() > 0 || started) continue;
      if (last && !last_was_sent && last->request_sent()) continue;
      break;
    }

    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    bool stalled = false;
    for (std::size_t i = running.size(); i-- > 0;) {
      const auto stall = running[i]->stall_deadline();
      if (stall && now >= *stall) {
        running[i]->abort(Abort::Stalled);
        end(i, CURLE_OK);
        stalled = true;
        continue;
      }
      next = earlier(next, stall);
    }
    if (stalled) continue;  // a slot is free: start the next one before waiting
    if (closing && running.empty()) {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return;
      continue;
    }
    if (deadline != Clock::time_point::max()) next = earlier(next, deadline);
    curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(next, now), nullptr);
  }
}

}  // namespace detail

}  // namespace orvo::http
