// SPDX-License-Identifier: Apache-2.0
// What every transfer has in common: one curl easy handle, its callbacks, the head of the reply, the
// stall clock and the size limit. A REST transfer and a stream transfer decide the rest: what a final
// head means, where body bytes go and how a failure reads.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/http_detail.h"
#include "http/url_check.h"

namespace orvo::http::detail {

using Clock = std::chrono::steady_clock;

// Initialises libcurl once and ignores SIGPIPE.
void ensure_init();

// Why a transfer was ended by us rather than by curl.
enum class Abort { None, Cancelled, Stalled, TooLarge, StatusOnly, HttpStatus, CallbackFailed };

struct TransferSettings {
  std::string url;
  Limits limits{};
  std::vector<std::string> headers;
  std::optional<std::string> json_body;  // a POST with this body when set, a GET otherwise
};

// Lives on the thread that drives it.
class Transfer {
 public:
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // The connection was ready and curl has begun writing the request (all of it, for a small body).
  bool request_sent() const { return request_sent_; }
  void abort(Abort why) { abort_ = why; }
  std::optional<Clock::time_point> stall_deadline() const;

 protected:
  Transfer(TransferSettings settings, std::string display);

  // A transfer of type Derived for `settings`, or the error of an address no transfer could use or of
  // a handle that could not be set up.
  template <typename Derived, typename... Args>
  static std::expected<std::unique_ptr<Derived>, Error> make(TransferSettings settings, Args&&... args) {
    ensure_init();
    auto display = display_url(settings.url);
    if (!display) {
      return std::unexpected(Error{
          ErrorKind::Send, fmt::format("invalid URL ({}): {}", redact_url(settings.url), display.error())});
    }
    std::unique_ptr<Derived> transfer(
        new Derived(std::move(settings), std::move(*display), std::forward<Args>(args)...));
    if (!transfer->configure()) {
      return std::unexpected(
          Error{ErrorKind::Send,
                fmt::format("error sending request for url ({}): the HTTP client could not be set up",
                            transfer->display_)});
    }
    return transfer;
  }

  // The options every transfer has, then configure_more().
  bool configure();
  virtual bool configure_more() { return true; }
  template <typename Value>
  bool set_option(CURLoption option, Value value) {
    return curl_easy_setopt(easy_, option, value) == CURLE_OK;
  }

  // The final head is complete: judge its status before any body byte is taken. False ends the transfer.
  virtual bool accept_head(long status) = 0;
  // Body bytes within the size limit. False ends the transfer.
  virtual bool take_body(const char* data, std::size_t length) = 0;

  // The head's announced length is over the limit (the transfer is then marked TooLarge).
  bool announced_too_large();
  // curl's own description of the failure, made inert (node_text): it may quote the peer.
  std::string failure_detail(CURLcode code) const;
  // The error number of a socket the system refused (EMFILE when out of descriptors), or 0: curl itself
  // reports only that it could not connect.
  int socket_error() const { return socket_error_; }

  TransferSettings settings_;
  std::string display_;
  Abort abort_ = Abort::None;
  bool head_complete_ = false;  // an empty line ended some head
  bool head_done_ = false;      // the final head was accepted or judged
  long status_ = 0;

 private:
  void append_header(const std::string& header);
  void touch() { last_activity_ = Clock::now(); }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* context);
  static int on_connected(void* context, char*, char*, int, int);
  static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
  static curl_socket_t on_open_socket(void* context, curlsocktype purpose, curl_sockaddr* address);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool header_failed_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Clock::time_point last_activity_;
  curl_off_t uploaded_ = 0;
  bool request_sent_ = false;
  bool location_seen_ = false;
  std::size_t received_ = 0;
  int socket_error_ = 0;
};

Transfer* transfer_of(CURL* easy);

// Drives one transfer on the calling thread, over a connection of its own, until curl reports it done
// (its code) or we end it (CURLE_OK, with the reason marked on the transfer).
std::expected<CURLcode, Error> run_alone(Transfer& transfer, std::stop_token stop);

int poll_timeout_ms(std::optional<Clock::time_point> next, Clock::time_point now);
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b);

}  // namespace orvo::http::detail
