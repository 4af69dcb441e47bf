// SPDX-License-Identifier: Apache-2.0
// The submission engine: a thread of its own that runs a few REST requests at once.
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
#include <string>
#include <thread>

#include "api/http.h"
#include "api/http_detail.h"

namespace orvo::http::detail {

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
};

// A thread of its own that runs requests, at most `max_in_flight` at once (a GET may reuse a kept-alive
// connection, a POST never does), the rest waiting in a bounded queue. Requests of one group are written
// to the wire in the order start() took them: a request goes out only once the one of its group taken
// before it has been sent; another group's pending connect holds it up no more than a free slot does.
// Whatever has been queued, a pass of the engine's loop costs time in proportion to the requests in
// flight only.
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

}  // namespace orvo::http::detail
