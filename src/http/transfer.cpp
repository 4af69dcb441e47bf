// SPDX-License-Identifier: Apache-2.0
#include "http/transfer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "text/text.h"

namespace orvo::http {

namespace detail {

namespace {

// An idle loop still looks at its clocks this often, whatever curl's own timers say.
constexpr int MAX_POLL_MS = 1000;

std::once_flag init_flag;

// Written once before any transfer exists (set_client_files), read by every transfer afterwards.
ClientFiles client_files;

// The file whose certificates alone are trusted, or nothing for the system's store.
const char* trusted_file() {
  if (!client_files.ca_file.empty()) return client_files.ca_file.c_str();
  // libcurl does not read SSL_CERT_FILE itself.
  const char* named = std::getenv("SSL_CERT_FILE");
  return named && *named ? named : nullptr;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

void ensure_init() {
  std::call_once(init_flag, [] {
    // A peer that closes its end must cost a failed transfer, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

Transfer::Transfer(TransferSettings settings, std::string display)
    : settings_(std::move(settings)), display_(std::move(display)), last_activity_(Clock::now()) {}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
}

std::optional<Clock::time_point> Transfer::stall_deadline() const {
  if (settings_.limits.stall_timeout.count() <= 0) return std::nullopt;
  return last_activity_ + settings_.limits.stall_timeout;
}

bool Transfer::configure() {
  easy_ = curl_easy_init();
  if (!easy_) return false;
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) { ok = ok && set_option(option, value); };
  set(CURLOPT_URL, settings_.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait for a name lookup that is still running.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // What went out encrypted must not be sent again in the clear because a reply said so.
  set(CURLOPT_REDIR_PROTOCOLS_STR,
      starts_with_ignoring_case(settings_.url, "https:") ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, settings_.limits.max_redirects);
  // The head of a proxy's CONNECT reply would otherwise look like the server's own.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A file of trusted certificates replaces the store: the build's certificate directory would
  // otherwise still be searched beside it. Verification stays on either way.
  if (const char* ca_file = trusted_file()) {
    set(CURLOPT_CAINFO, ca_file);
    set(CURLOPT_PROXY_CAINFO, ca_file);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!client_files.netrc_file.empty()) {
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    set(CURLOPT_NETRC_FILE, client_files.netrc_file.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // Called once the connection is ready, in the pass of curl's loop that writes the request.
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  if (settings_.limits.connect_timeout_seconds > 0)
    set(CURLOPT_CONNECTTIMEOUT, settings_.limits.connect_timeout_seconds);
  if (settings_.limits.stall_timeout.count() > 0) {
    // Every byte that moves restarts the stall clock: the request going out is seen through the
    // connection's readiness and the upload progress.
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  for (const std::string& header : settings_.headers) append_header(header);
  if (settings_.json_body) {
    // libcurl sends a request again on a new connection when a reused one turns out to have been closed
    // by the server, and it cannot know whether the first copy was taken: a POST (a solution) must
    // never go out twice, so it gets a connection of its own and leaves none behind.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    append_header("Content-Type: application/json");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(settings_.json_body->size()));
    set(CURLOPT_POSTFIELDS, settings_.json_body->c_str());
  }
  if (headers_) set(CURLOPT_HTTPHEADER, headers_);
  return ok && !header_failed_ && configure_more();
}

void Transfer::append_header(const std::string& header) {
  curl_slist* grown = curl_slist_append(headers_, header.c_str());
  if (!grown) {
    header_failed_ = true;
    return;
  }
  headers_ = grown;
}

bool Transfer::announced_too_large() {
  if (settings_.limits.max_body_bytes == 0) return false;
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<std::size_t>(length) > settings_.limits.max_body_bytes) {
    abort_ = Abort::TooLarge;
    return true;
  }
  return false;
}

std::string Transfer::failure_detail(CURLcode code) const {
  // curl's text quotes what the peer sent (a certificate's names, a reply's head): it is outside text.
  return text::node_text(error_buffer_[0] != '\0' ? std::string_view(error_buffer_)
                                                  : curl_easy_strerror(code));
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* context) {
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
  self.head_done_ = true;
  self.status_ = status;
  return self.accept_head(status) ? length : 0;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* context) {
  auto& self = *static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  self.touch();
  if (!self.head_done_) {
    // A redirect head that curl decided not to follow after all is the final one.
    long status = 0;
    curl_easy_getinfo(self.easy_, CURLINFO_RESPONSE_CODE, &status);
    self.head_done_ = true;
    self.status_ = status;
    if (!self.accept_head(status)) return 0;
  }
  const std::size_t limit = self.settings_.limits.max_body_bytes;
  if (limit > 0 && length > limit - std::min(limit, self.received_)) {
    self.abort_ = Abort::TooLarge;
    return 0;
  }
  self.received_ += length;
  return self.take_body(data, length) ? length : 0;
}

int Transfer::on_connected(void* context, char*, char*, int, int) {
  auto& self = *static_cast<Transfer*>(context);
  self.touch();
  self.request_sent_ = true;
  return CURL_PREREQFUNC_OK;
}

int Transfer::on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& self = *static_cast<Transfer*>(context);
  if (uploaded != self.uploaded_) {
    self.uploaded_ = uploaded;
    self.touch();
  }
  return 0;
}

curl_socket_t Transfer::on_open_socket(void* context, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) static_cast<Transfer*>(context)->socket_error_ = errno;
  return fd;
}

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

std::expected<CURLcode, Error> run_alone(Transfer& transfer, std::stop_token stop) {
  if (stop.stop_requested()) {
    transfer.abort(Abort::Cancelled);
    return CURLE_OK;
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
  return code;
}

}  // namespace detail

void global_init() { detail::ensure_init(); }

void set_client_files(ClientFiles files) { detail::client_files = std::move(files); }

}  // namespace orvo::http
