// SPDX-License-Identifier: Apache-2.0
#include "telemetry/credits.h"

#include <algorithm>
#include <chrono>

namespace orvo::telemetry {

// Matches reward announcements with the node's answers by nonce and block height, whichever comes
// first. An accepted solution waits in awaiting_ until reward() takes it out or settle() moves it
// to the uncredited or undecided list, where a later reward can still find it and correct the
// count. An announcement without a match is kept in early_, which accepted() and given_up() search
// before they store anything. The public methods hold mutex_ for their whole run; the two static
// helpers take no lock and rely on that.
bool CreditLedger::take(std::deque<Entry>& entries, std::uint64_t nonce, std::uint64_t height, Entry* taken) {
  const auto found =
      std::ranges::find_if(entries, [&](const Entry& e) { return e.nonce == nonce && e.height == height; });
  if (found == entries.end()) return false;
  if (taken) *taken = *found;
  entries.erase(found);
  return true;
}

// Keeps a list at CREDIT_MEMORY entries by dropping its oldest. The counts are left alone, so a
// dropped uncredited solution stays counted but can no longer be matched.
void CreditLedger::remember(std::deque<Entry>& entries, Entry entry) {
  if (entries.size() >= CREDIT_MEMORY) entries.pop_front();
  entries.push_back(entry);
}

void CreditLedger::accepted(std::uint64_t nonce, std::uint64_t height, double now) {
  std::lock_guard lock(mutex_);
  // The node announces a reward as it credits it, which may be before its answer reaches us.
  if (take(early_, nonce, height)) {
    ++counts_.credited;
    return;
  }
  if (awaiting_.size() >= CREDIT_MEMORY) {
    // The oldest cannot be followed any longer: neither credited nor proved otherwise.
    awaiting_.pop_front();
    --counts_.awaiting;
    ++counts_.undecided;
  }
  // Accepted while the stream is down, an entry starts with heard_throughout false, so settle()
  // can only find it undecided.
  awaiting_.push_back(Entry{.nonce = nonce, .height = height, .since = now, .heard_throughout = connected_});
  ++counts_.awaiting;
}

std::optional<double> CreditLedger::given_up(std::uint64_t nonce, std::uint64_t height) {
  std::lock_guard lock(mutex_);
  if (Entry early; take(early_, nonce, height, &early)) {
    ++counts_.credited;
    ++counts_.credited_after_giving_up;
    return early.vlt;
  }
  // Nothing is counted yet: only a later reward() for this pair makes it a credited solution.
  remember(given_up_, Entry{.nonce = nonce, .height = height});
  return std::nullopt;
}

RewardMatch CreditLedger::reward(std::uint64_t nonce, std::uint64_t height, double vlt) {
  std::lock_guard lock(mutex_);
  if (take(awaiting_, nonce, height)) {
    --counts_.awaiting;
  } else if (take(uncredited_, nonce, height)) {
    // Late, but announced: the warning stands in the log, the count follows the truth.
    --counts_.uncredited;
  } else if (take(undecided_, nonce, height)) {
    --counts_.undecided;
  } else if (take(given_up_, nonce, height)) {
    ++counts_.credited;
    ++counts_.credited_after_giving_up;
    return RewardMatch::GivenUp;
  } else {
    remember(early_, Entry{.nonce = nonce, .height = height, .vlt = vlt});
    return RewardMatch::Unknown;
  }
  ++counts_.credited;
  return RewardMatch::Accepted;
}

void CreditLedger::stream(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
  if (!connected) {
    // Reconnecting does not set the flag again, since an announcement may have been missed during
    // the gap.
    for (Entry& e : awaiting_) e.heard_throughout = false;
  }
}

std::vector<std::uint64_t> CreditLedger::settle(double now) {
  std::vector<std::uint64_t> uncredited;
  std::lock_guard lock(mutex_);
  // `now` must come from the same clock as accepted()'s: with a wait of 60 s, an entry accepted at
  // 100 is decided from 160 on.
  const double wait = std::chrono::duration<double>(CREDIT_WAIT).count();
  // In the order accepted, so the oldest come first.
  while (!awaiting_.empty() && now - awaiting_.front().since >= wait) {
    const Entry e = awaiting_.front();
    awaiting_.pop_front();
    --counts_.awaiting;
    if (e.heard_throughout && connected_) {
      uncredited.push_back(e.height);
      remember(uncredited_, e);
      ++counts_.uncredited;
    } else {
      remember(undecided_, e);
      ++counts_.undecided;
    }
  }
  return uncredited;
}

CreditCounts CreditLedger::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace orvo::telemetry
