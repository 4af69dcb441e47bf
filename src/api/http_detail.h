// Internals of the HTTP transport shared by the node client's files and its tests: the limits a REST
// transfer runs under, and the engine, a thread of its own that drives many transfers over one set of
// kept-alive connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"

namespace orvo::http::detail {

struct Limits {
  long connect_timeout_seconds = CONNECT_TIMEOUT_SECONDS;
  // A transfer fails once no byte has moved in either direction for this long; zero: never.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(STALL_TIMEOUT_SECONDS);
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  long max_redirects = MAX_REST_REDIRECTS;
};

struct Request {
  std::string url;
  std::optional<std::string> json_body;  // a POST with this body when set, a GET otherwise
  BodyPolicy policy = BodyPolicy::Always;
  Limits limits{};
};

// One GET on a connection of its own, under the given limits.
std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop,
                                   const Limits& limits);

// Transfers started here run on the engine's thread, all at once, reusing the connections that earlier
// ones left open. Every started transfer ends with exactly one call of its `done`, on that thread: its
// result, or Error{Cancelled} when it was cancelled or abandoned.
class Engine {
 public:
  using Result = std::expected<Response, Error>;
  using Done = std::function<void(Result)>;

  // Throws std::system_error when the thread or the curl handles cannot be created.
  Engine();
  ~Engine();  // abandons whatever is still queued or running
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Never waits on the network. Returns the transfer's id, or nothing once finish() has begun.
  std::optional<std::uint64_t> start(Request request, Done done);
  // Ends the transfer at once if it has not ended yet.
  void cancel(std::uint64_t id);
  // Refuses new transfers, lets the running ones end until `deadline`, then abandons the rest.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job {
    std::uint64_t id = 0;
    Request request;
    Done done;
  };

  void run();
  void wake();

  void* multi_ = nullptr;  // CURLM*, kept out of this header
  std::mutex mutex_;
  std::vector<Job> queued_;
  std::vector<std::uint64_t> cancelled_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
  bool abandon_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};

}  // namespace orvo::http::detail
