// SPDX-License-Identifier: Apache-2.0
// Whether the solutions the node accepted reached this wallet: a solution is credited once the event
// stream announces a reward for this wallet with its nonce and block height. A node, or anything on the
// path to it, that takes work for another wallet answers "accepted" all the same; only the stream for
// our wallet tells.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace orvo::telemetry {

// How long an accepted solution may wait for its reward while the stream is connected.
inline constexpr std::chrono::seconds CREDIT_WAIT{60};
// How many solutions of each kind the ledger remembers; the counts go on beyond it.
inline constexpr std::size_t CREDIT_MEMORY = 4096;

struct CreditCounts {
  std::uint64_t credited = 0;                  // every solution whose reward was announced
  std::uint64_t credited_after_giving_up = 0;  // of those, ones counted failed or unanswered
  std::uint64_t awaiting = 0;                  // accepted less than CREDIT_WAIT ago, no reward yet
  std::uint64_t uncredited = 0;                // waited CREDIT_WAIT with the stream connected throughout
  std::uint64_t undecided = 0;                 // waited CREDIT_WAIT across a stream outage
  bool operator==(const CreditCounts&) const = default;
};

// What a reward announcement was for.
enum class RewardMatch {
  Accepted,  // a solution the node accepted: its reward is already counted from the node's answer
  GivenUp,   // a solution counted failed or unanswered: the node took it after all
  Unknown,   // none yet: kept a while, for an answer that comes after the event
};

// Times are seconds on the monotonic clock. Every call is safe from any thread.
class CreditLedger {
 public:
  void accepted(std::uint64_t nonce, std::uint64_t height, double now);
  // A solution whose body may have reached the node but whose answer never came. The reward of an
  // announcement that came first, to be added to the total, if there was one.
  std::optional<double> given_up(std::uint64_t nonce, std::uint64_t height);
  RewardMatch reward(std::uint64_t nonce, std::uint64_t height, double vlt);
  // The event stream opened or ended: a solution accepted while it was down, or one that waits across
  // an outage, may have had its announcement sent to nobody.
  void stream(bool connected);
  // Decides the solutions that have waited CREDIT_WAIT by `now`; returns the block heights of those
  // newly uncredited, each once.
  std::vector<std::uint64_t> settle(double now);
  CreditCounts counts() const;

 private:
  struct Entry {
    std::uint64_t nonce = 0;
    std::uint64_t height = 0;
    double since = 0;
    bool heard_throughout = true;  // the stream was connected at acceptance and has not ended since
    double vlt = 0;                // for an announcement that came before its solution's answer
  };
  static bool take(std::deque<Entry>& entries, std::uint64_t nonce, std::uint64_t height,
                   Entry* taken = nullptr);
  static void remember(std::deque<Entry>& entries, Entry entry);

  mutable std::mutex mutex_;
  bool connected_ = false;
  std::deque<Entry> awaiting_;
  std::deque<Entry> uncredited_;
  std::deque<Entry> undecided_;
  std::deque<Entry> given_up_;
  std::deque<Entry> early_;  // announcements not matched yet
  CreditCounts counts_;
};

}  // namespace orvo::telemetry
