// SPDX-License-Identifier: Apache-2.0
#include "http/rest_transfer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace orvo::http {

namespace detail {

namespace {

// Decides what a REST transfer's reply amounts to, both while it arrives and after it ends.
// accept_head() may stop it before the body, take_body() collects the bytes, and outcome() then
// turns the recorded abort reason or curl's result code into a Response or an Error, with
// failure() wording curl's errors. Whether the head had arrived separates Body errors from Send
// errors throughout. The get() functions at the end run one transfer through all of this and
// return its outcome.
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{}", static_cast<double>(duration.count()) / 1000.0);
}

}  // namespace

// The policy is tested before the announced size, so a 404 with a huge body under OnlyOnSuccess
// still yields its status and not a TooLarge error. Returning false for the status alone is no
// failure: outcome() turns StatusOnly into a normal Response.
bool RestTransfer::accept_head(long status) {
  if (!is_success(status) && policy_ == BodyPolicy::OnlyOnSuccess) {
    abort_ = Abort::StatusOnly;
    return false;
  }
  return !announced_too_large();
}

bool RestTransfer::take_body(const char* data, std::size_t length) {
  body_.append(data, length);
  return true;
}

// Call it once, after the transfer has ended, because it moves the collected body out.
std::expected<Response, Error> RestTransfer::outcome(CURLcode code) {
  // The abort reason goes before curl's code: the engine passes CURLE_OK for transfers it
  // cancelled or found stalled, which would otherwise look like success.
  switch (abort_) {
    case Abort::Cancelled:
      return std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
    case Abort::StatusOnly:
      return Response{status_, {}};
    case Abort::TooLarge:
      return std::unexpected(Error{ErrorKind::TooLarge,
                                   fmt::format("error reading response body for url ({}): the body is larger "
                                               "than {} bytes",
                                               display_, settings_.limits.max_body_bytes)});
    case Abort::Stalled: {
      const std::string idle =
          fmt::format("no data received for {} seconds", seconds_text(settings_.limits.stall_timeout));
      if (head_done_) {
        return std::unexpected(Error{
            ErrorKind::Body, fmt::format("error reading response body for url ({}): {}", display_, idle)});
      }
      // The 0 fills the unused status field so that unsent can be set: a stall before the request
      // went out is marked as never sent.
      return std::unexpected(Error{ErrorKind::Send,
                                   fmt::format("error sending request for url ({}): {}", display_, idle), 0,
                                   !request_sent()});
    }
    // These reasons have no result of their own here; curl's code decides below.
    case Abort::HttpStatus:
    case Abort::CallbackFailed:
    case Abort::None:
      break;
  }
  // curl takes a connection closed in the middle of the head for a complete reply without a body.
  if (code == CURLE_OK && !head_complete_) {
    // unsent keeps its default of false, since the server may already have acted on the request.
    return std::unexpected(
        Error{ErrorKind::Send, fmt::format("error sending request for url ({})", display_)});
  }
  if (code != CURLE_OK) {
    Error error = failure(code);
    // failure() leaves unsent at false, so it is filled in here, and only for Send errors: once a
    // head has arrived, the request did reach the server.
    error.unsent = error.kind == ErrorKind::Send && !request_sent();
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
  // Applies the policy again for a transfer that ended without an abort, so a refused status comes
  // back with an empty body on this path too.
  if (!is_success(status) && policy_ == BodyPolicy::OnlyOnSuccess) return Response{status, {}};
  return Response{status, std::move(body_)};
}

// The order of the tests matters: an arrived head makes it a Body error whatever the code, and a
// lack of descriptors is reported before curl's code can make it look like a failed connection.
Error RestTransfer::failure(CURLcode code) const {
  if (head_done_) {
    return Error{ErrorKind::Body,
                 fmt::format("error reading response body for url ({}): {}", display_, failure_detail(code))};
  }
  // Out of descriptors is this process's trouble, not the node's: say so rather than that it is down.
  if (socket_error() == EMFILE || socket_error() == ENFILE) {
    return Error{ErrorKind::Send,
                 fmt::format("error sending request for url ({}): no file descriptor left ({})", display_,
                             std::strerror(socket_error()))};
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
      // For connection and TLS failures the message stays general, and curl's explanation goes
      // into reason and code. The default case below puts the explanation in the message instead
      // and leaves reason empty.
      return Error{.kind = ErrorKind::Send,
                   .message = fmt::format("error sending request for url ({})", display_),
                   .reason = failure_detail(code),
                   .code = static_cast<int>(code)};
    case CURLE_OPERATION_TIMEDOUT:
      // The only timer we set on a REST transfer besides our own stall clock.
      return Error{ErrorKind::Send,
                   fmt::format("error sending request for url ({}): no connection within {} seconds",
                               display_, settings_.limits.connect_timeout_seconds)};
    default:
      return Error{ErrorKind::Send,
                   fmt::format("error sending request for url ({}): {}", display_, failure_detail(code))};
  }
}

std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop,
                                   const Limits& limits) {
  TransferSettings settings;
  settings.url = url;
  settings.limits = limits;
  auto transfer = RestTransfer::create(std::move(settings), policy);
  // Failure can come at three stages: creating the transfer, running it, and judging its result.
  // Only the last goes through outcome().
  if (!transfer) return std::unexpected(transfer.error());
  const auto code = run_alone(**transfer, std::move(stop));
  if (!code) return std::unexpected(code.error());
  return (*transfer)->outcome(*code);
}

}  // namespace detail

// Runs under the default limits: 10 seconds to connect, 30 seconds without a byte moving, 4 MiB of
// body and 10 redirects.
std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop) {
  return detail::get(url, policy, std::move(stop), Limits{});
}

}  // namespace orvo::http
