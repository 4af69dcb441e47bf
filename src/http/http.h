// SPDX-License-Identifier: Apache-2.0
// The HTTP transport over libcurl: REST requests with bounded waits and sizes, a client whose requests
// share kept-alive connections, and a streaming GET for the event stream. Every transfer watches a stop
// token and ends promptly when it is triggered.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::http {

inline constexpr long CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr long STALL_TIMEOUT_SECONDS = 30;  // a REST transfer that moves no byte for this long fails
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
inline constexpr long MAX_REST_REDIRECTS = 10;
inline constexpr long MAX_STREAM_REDIRECTS = 16;

enum class ErrorKind {
  Send,        // no reply head: bad address, name not resolved, refused, TLS failure, dropped, stalled
  Body,        // the head arrived but reading the body failed or stalled
  TooLarge,    // the body is larger than MAX_BODY_BYTES
  HttpStatus,  // stream_get only: the reply status is not 2xx (see `status`)
  Cancelled,   // the stop token ended the transfer; callers abandon it without a message
};

struct Error {
  ErrorKind kind = ErrorKind::Send;
  // Ready to show, e.g. "error sending request for url (http://127.0.0.1:8080/api/v1/status)".
  std::string message;
  long status = 0;  // HttpStatus only
  // Send only: no connection to the server was made (refused, name not resolved, connect timed out), so
  // no byte of the request can have reached it and sending it again cannot make it count twice.
  bool unsent = false;
  // Send only, when the message does not already say it: curl's own reason for a connection or TLS
  // handshake that failed ("SSL certificate problem: certificate has expired"), made inert (node_text),
  // and curl's code for that kind of failure.
  std::string reason = {};
  int code = 0;
};

struct Response {
  long status = 0;
  std::string body;  // empty when the policy skipped it
};

enum class BodyPolicy {
  Always,         // read the body whatever the status
  OnlyOnSuccess,  // for a status outside 200-299, return the status without reading the body
};

// A reply status of 200 to 299: the only ones whose body is the answer asked for.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(long status);

// Once, before any thread starts: initialises libcurl and ignores SIGPIPE.
void global_init();

// Files every transfer reads, set before the first transfer and before any thread starts.
struct ClientFiles {
  // The certificates trusted, instead of the system's store (neither its file nor its directory is then
  // read). Empty: the file SSL_CERT_FILE names when it is set, the system's store otherwise.
  std::string ca_file;
  // Credentials by host, in the netrc format curl reads; empty: none. Credentials in a server's address
  // are used instead of the file's for that server.
  std::string netrc_file;
};
void set_client_files(ClientFiles files);

// An address that no transfer could use (no scheme, a scheme other than http or https, unparsable) fails
// at once, before any connection, with a Send error "invalid URL ({url}): {reason}". This is that test
// alone, giving the reason.
std::expected<void, std::string> check_url(const std::string& url);

// One GET on a connection of its own.
std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop);

// A long-lived GET with no timeouts. `on_open`, when given, is called once a 2xx head has arrived;
// `on_data` receives the body bytes as they arrive. Returns normally when the server ends the stream,
// an Error otherwise (HttpStatus before any byte of a non-2xx reply).
std::expected<void, Error> stream_get(const std::string& url, const std::vector<std::string>& headers,
                                      const std::function<void(std::string_view)>& on_data,
                                      std::stop_token stop, const std::function<void()>& on_open = {});

}  // namespace orvo::http
