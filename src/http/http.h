// SPDX-License-Identifier: Apache-2.0
// The HTTP transport over libcurl: REST requests with bounded waits and sizes, an engine that runs a few
// of them at once on a thread of its own, a streaming GET for the event stream, and the checks and
// display forms of server addresses. Every transfer watches a stop token and ends promptly when it is
// triggered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

// What the miner warns of at start about a server's address; both false for one that does not parse.
// A user name or password in the address: every local user can read it on the command line.
bool has_credentials(const std::string& url);
// http:// to a host that is not this machine (localhost, 127.0.0.0/8, ::1): anyone on the path can read
// and rewrite the traffic, the wallet of every solution included.
bool is_plain_http_to_another_machine(const std::string& url);

// A server address as it may be shown (logged, kept in an error, served, used as a label): everything
// between the scheme's "://" (or the start) and the last '@' of the text, user name and password alike,
// reads "***". The last '@' anywhere, not only in the authority: a password may hold an unescaped '/',
// '?' or '#', and hiding a path with an '@' in it costs less than showing part of a secret. Works on
// any text, parsable or not; a text without '@' comes back unchanged.
std::string redact_url(std::string_view url);

// The server's address without the slashes at its end, ready for an endpoint's path to follow.
std::string normalize_server_url(std::string_view base);

// The limits a REST transfer runs under.
struct Limits {
  long connect_timeout_seconds = CONNECT_TIMEOUT_SECONDS;
  // A transfer fails once no byte has moved in either direction for this long; zero: never.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(STALL_TIMEOUT_SECONDS);
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  long max_redirects = MAX_REST_REDIRECTS;
};

// One GET on a connection of its own.
std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop);

// A long-lived GET with no timeouts. `on_open`, when given, is called once a 2xx head has arrived;
// `on_data` receives the body bytes as they arrive. Returns normally when the server ends the stream,
// an Error otherwise (HttpStatus before any byte of a non-2xx reply).
std::expected<void, Error> stream_get(const std::string& url, const std::vector<std::string>& headers,
                                      const std::function<void(std::string_view)>& on_data,
                                      std::stop_token stop, const std::function<void()>& on_open = {});

struct Request {
  std::string url;
  std::optional<std::string> json_body;  // a POST with this body when set, a GET otherwise
  BodyPolicy policy = BodyPolicy::Always;
  Limits limits{};
  std::uint64_t tag = 0;  // handed back with the result, for the caller to tell its requests apart
  // Requests of one group can be given up together (expire_group); "" is a group like any other.
  std::string group;
};

struct EngineLimits {
  std::size_t max_in_flight = 8;  // also the most connections the engine has open
  std::size_t max_queued = 4096;  // requests waiting for a free slot, in the order they came
  // In flight of one group at most (0: up to max_in_flight), so that a group whose requests hang holds
  // no slot another group needs.
  std::size_t max_in_flight_per_group = 0;
};

// A thread of its own that runs requests, at most `max_in_flight` at once, the rest waiting in a bounded
// queue. A POST goes out on a fresh connection, closed after it, so that nothing can send it twice.
// Requests of one group are written to the wire in the order start() took them: a request goes out only
// once the one of its group taken before it has been sent; another group's pending connect holds it up
// no more than a free slot does. Whatever has been queued, a pass of the engine's loop costs time in
// proportion to the requests in flight only.
class Engine {
 public:
  using Result = std::expected<Response, Error>;
  // Called on the engine's thread exactly once for every request start() took, with the request's tag:
  // its result, or Error{Cancelled} when the deadline or the destructor abandoned it.
  using Done = std::function<void(std::uint64_t tag, Result)>;
  // Called on the engine's thread at every pass of its loop (after poke() too); returns when it wants
  // to be called again at the latest, if ever.
  using Tick = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

  // Throws std::system_error when the thread or the curl handles cannot be created.
  Engine(EngineLimits limits, Done done, Tick tick = {});
  ~Engine();  // abandons whatever is still queued or running
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Never waits on the network. False, and the request is not taken, when the queue is full or
  // finish() has begun.
  bool start(Request request);
  // Refuses new requests, lets the queued and running ones go on until `deadline`, then abandons the
  // rest at once. Returns at once.
  void close(std::chrono::steady_clock::time_point deadline);
  // close(), then returns when the engine's thread has ended.
  void finish(std::chrono::steady_clock::time_point deadline);
  // Wakes the engine's thread for a pass of its loop, and so a call of the tick.
  void poke() { wake(); }
  // The queued and running requests of `group` go on until `deadline`, then end as Cancelled; later
  // ones too, until keep_group(group).
  void expire_group(const std::string& group, std::chrono::steady_clock::time_point deadline);
  void keep_group(const std::string& group);

 private:
  void run();
  void wake();

  const EngineLimits limits_;
  const Done done_;
  const Tick tick_;
  void* multi_ = nullptr;  // CURLM*, kept out of this header
  std::mutex mutex_;
  std::deque<Request> queued_;
  bool closing_ = false;
  bool abandon_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::map<std::string, std::chrono::steady_clock::time_point> expiring_;
  std::thread thread_;
};

}  // namespace orvo::http
