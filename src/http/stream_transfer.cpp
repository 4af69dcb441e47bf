// SPDX-License-Identifier: Apache-2.0
// A stream transfer: a long-lived GET whose body bytes go to a receiver as they arrive.
#include <exception>
#include <functional>
#include <string_view>

#include "http/transfer.h"

namespace orvo::http {

namespace detail {

namespace {

// The one text for a stream refused by its status.
Error unexpected_response(long status) {
  return Error{ErrorKind::HttpStatus, "unexpected response: " + status_text(status), status};
}

class StreamTransfer final : public Transfer {
 public:
  using Receiver = std::function<void(std::string_view)>;

  static std::expected<std::unique_ptr<StreamTransfer>, Error> create(TransferSettings settings,
                                                                      const Receiver& on_data,
                                                                      const std::function<void()>& on_open) {
    return make<StreamTransfer>(std::move(settings), on_data, on_open);
  }

  // What the receiver threw, to be thrown again on the caller's side of the transfer.
  std::exception_ptr receiver_exception() const { return receiver_exception_; }

  std::expected<void, Error> outcome(CURLcode code) const {
    switch (abort_) {
      case Abort::Cancelled:
        return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
      case Abort::HttpStatus:
        return std::unexpected(unexpected_response(status_));
      case Abort::CallbackFailed:
        return std::unexpected(Error{ErrorKind::Body, "the receiver of the stream failed"});
      case Abort::Stalled:
      case Abort::TooLarge:
      case Abort::StatusOnly:
      case Abort::None:
        break;
    }
    // curl takes a connection closed in the middle of the head for a complete reply without a body.
    if (code == CURLE_OK && !head_complete_) {
      return std::unexpected(Error{ErrorKind::Send, "connection closed before the reply head was complete"});
    }
    if (code != CURLE_OK) {
      return std::unexpected(Error{head_done_ ? ErrorKind::Body : ErrorKind::Send, failure_detail(code)});
    }
    long status = 0;
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) return std::unexpected(unexpected_response(status));
    return {};
  }

 private:
  friend class Transfer;
  StreamTransfer(TransferSettings settings, std::string display, const Receiver& on_data,
                 const std::function<void()>& on_open)
      : Transfer(std::move(settings), std::move(display)), on_data_(on_data), on_open_(on_open) {}

  bool configure_more() override {
    return set_option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }

  bool accept_head(long status) override {
    if (is_success(status)) {
      if (on_open_) on_open_();
      return true;
    }
    abort_ = Abort::HttpStatus;
    return false;
  }

  bool take_body(const char* data, std::size_t length) override {
    try {
      on_data_(std::string_view(data, length));
    } catch (...) {
      receiver_exception_ = std::current_exception();
      abort_ = Abort::CallbackFailed;
      return false;
    }
    return true;
  }

  const Receiver& on_data_;
  const std::function<void()>& on_open_;
  std::exception_ptr receiver_exception_;
};

}  // namespace

}  // namespace detail

std::expected<void, Error> stream_get(const std::string& url, const std::vector<std::string>& headers,
                                      const std::function<void(std::string_view)>& on_data,
                                      std::stop_token stop, const std::function<void()>& on_open) {
  // No timeouts and no size limit: the stream is meant to stay open, and its parser bounds what it keeps.
  detail::TransferSettings settings{
      .url = url,
      .limits = {.connect_timeout_seconds = 0,
                 .stall_timeout = std::chrono::milliseconds(0),
                 .max_body_bytes = 0,
                 .max_redirects = MAX_STREAM_REDIRECTS},
      .headers = headers,
      .json_body = std::nullopt,
  };
  auto transfer = detail::StreamTransfer::create(std::move(settings), on_data, on_open);
  if (!transfer) return std::unexpected(transfer.error());
  const auto code = detail::run_alone(**transfer, std::move(stop));
  if (auto failure = (*transfer)->receiver_exception()) std::rethrow_exception(failure);
  if (!code) return std::unexpected(code.error());
  return (*transfer)->outcome(*code);
}

}  // namespace orvo::http
