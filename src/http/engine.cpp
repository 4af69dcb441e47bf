// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/rest_transfer.h"

namespace orvo::http {

using detail::Abort;
using detail::Clock;
using detail::earlier;
using detail::ensure_init;
using detail::poll_timeout_ms;
using detail::RestTransfer;
using detail::Transfer;
using detail::transfer_of;
using detail::TransferSettings;

Engine::Engine(EngineLimits limits, Done done, Tick tick)
    : limits_(limits), done_(std::move(done)), tick_(std::move(tick)) {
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

void Engine::expire_group(const std::string& group, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    expiring_[group] = deadline;
  }
  wake();
}

void Engine::keep_group(const std::string& group) {
  std::lock_guard lock(mutex_);
  expiring_.erase(group);
}

void Engine::run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  // In start order; the last one is the most recently started.
  struct Running {
    std::unique_ptr<RestTransfer> transfer;
    std::uint64_t tag = 0;
    std::string group;
    RestTransfer* operator->() const { return transfer.get(); }
    RestTransfer* get() const { return transfer.get(); }
  };
  std::vector<Running> running;
  running.reserve(limits_.max_in_flight);

  const auto end = [&](std::size_t index, CURLcode code) {
    Running ended = std::move(running[index]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
    curl_multi_remove_handle(multi, ended->easy());
    done_(ended.tag, ended->outcome(code));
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
    for (const Request& request : queued) {
      done_(request.tag, std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"}));
    }
  };
  // Starts the next queued request when a slot is free, its group has fewer than its share in flight,
  // and the one of its group started before it has gone out, so that the requests of a group (one node)
  // reach the wire in the order they were queued, and a node whose connect is pending, or whose requests
  // hang, holds up no other node's. True when it took a request.
  const auto start_next = [&] {
    if (running.size() >= limits_.max_in_flight) return false;
    // Each group's requests in flight, and whether its last one started has not gone out yet.
    struct Tally {
      std::size_t running = 0;
      bool unsent = false;
    };
    std::unordered_map<std::string, Tally> groups;
    for (const Running& r : running) {
      Tally& tally = groups[r.group];
      ++tally.running;
      tally.unsent = !r->request_sent();  // the later one started wins
    }
    const auto group_waits = [&](const std::string& group) {
      const auto found = groups.find(group);
      if (found == groups.end()) return false;
      return found->second.unsent || (limits_.max_in_flight_per_group > 0 &&
                                      found->second.running >= limits_.max_in_flight_per_group);
    };
    std::optional<Request> next;
    {
      std::lock_guard lock(mutex_);
      // A bounded look past the requests of groups that wait: a pass costs no more with a long queue.
      const std::size_t looked = std::min(queued_.size(), limits_.max_in_flight * 8);
      for (std::size_t i = 0; i < looked; ++i) {
        if (group_waits(queued_[i].group)) continue;
        next = std::move(queued_[i]);
        queued_.erase(queued_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      if (!next) return false;
    }
    std::string group = std::move(next->group);
    TransferSettings settings;
    settings.url = std::move(next->url);
    settings.limits = next->limits;
    settings.json_body = std::move(next->json_body);
    auto transfer = RestTransfer::create(std::move(settings), next->policy);
    if (!transfer) {
      done_(next->tag, std::unexpected(transfer.error()));
      return true;
    }
    if (curl_multi_add_handle(multi, (*transfer)->easy()) != CURLM_OK) {
      done_(next->tag,
            std::unexpected(Error{ErrorKind::Send, "the HTTP client could not start the request"}));
      return true;
    }
    running.push_back(Running{std::move(*transfer), next->tag, std::move(group)});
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
      const auto found = std::ranges::find_if(running, [&](const Running& r) { return r.get() == done; });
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
    std::map<std::string, Clock::time_point> expiring;
    std::vector<std::uint64_t> expired_queued;
    {
      std::lock_guard lock(mutex_);
      closing = closing_;
      abandon = abandon_;
      deadline = deadline_;
      expiring = expiring_;
      if (!expiring.empty()) {
        const auto now = Clock::now();
        std::erase_if(queued_, [&](const Request& request) {
          const auto found = expiring.find(request.group);
          const bool expired = found != expiring.end() && now >= found->second;
          if (expired) expired_queued.push_back(request.tag);
          return expired;
        });
      }
    }
    if (abandon || Clock::now() >= deadline) {
      abandon_all();
      return;
    }
    for (const std::uint64_t tag : expired_queued) {
      done_(tag, std::unexpected(Error{ErrorKind::Cancelled, "request cancelled"}));
    }

    // Until a pass changes nothing: a transfer that ends frees a slot, and one whose request went out
    // lets the next start (a reused connection sends in the very pass that starts the transfer).
    const auto sent_count = [&] {
      return std::ranges::count_if(running, [](const Running& r) { return r->request_sent(); });
    };
    for (;;) {
      const bool started = start_next();
      const auto sent_before = sent_count();
      if (drive() > 0 || started) continue;
      if (sent_count() > sent_before) continue;
      break;
    }

    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    bool stalled = false;
    for (std::size_t i = running.size(); i-- > 0;) {
      const auto expiry = expiring.find(running[i].group);
      if (expiry != expiring.end() && now >= expiry->second) {
        running[i]->abort(Abort::Cancelled);
        end(i, CURLE_OK);
        stalled = true;
        continue;
      }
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
    for (const auto& [group, expiry] : expiring) {
      if (expiry > now) next = earlier(next, expiry);
    }
    if (tick_) next = earlier(next, tick_());
    curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(next, now), nullptr);
  }
}

}  // namespace orvo::http
