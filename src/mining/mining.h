// Mining mode: the shared state, the workers, and the run from start to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace orvo::api {
class SubmissionClient;
}

namespace orvo::mining {

inline constexpr std::chrono::seconds CHALLENGE_REFRESH_INTERVAL{50};
inline constexpr std::chrono::seconds SYNC_WAIT_INTERVAL{5};
inline constexpr std::chrono::seconds SUBMISSION_GRACE{5};

struct SharedState {
  std::atomic<bool> running_flag{true};
  std::atomic<std::uint64_t> total_hashes{0};
  std::atomic<double> hash_rate{0.0};  // thousands of hashes per second, written by the monitor
  std::atomic<std::uint64_t> new_block_signal{0};
};

struct WorkerSetup {
  std::uint64_t index = 0;
  std::string wallet;
  std::string server;
  std::uint8_t intensity = 7;
  std::uint64_t first_nonce = 0;
};

// Mines until the stop: returns after Ctrl+C or SIGTERM and the stop sequence, or an error when the
// signals cannot be watched or the system refuses a thread.
std::expected<void, std::string> run_mining(const std::string& wallet, const std::string& server,
                                            std::size_t worker_count, std::uint8_t intensity, bool gpu);

void mining_thread(const WorkerSetup& setup, SharedState& state, api::SubmissionClient& submissions,
                   std::stop_token stop);

// Worker k of n starts at base + k * floor(2^64 / n), wrapping: the workers of a run split the nonce
// space evenly, and runs with different random bases do not overlap in practice.
std::uint64_t first_nonce(std::uint64_t base, std::uint64_t index, std::uint64_t worker_count);

// The shortest decimal that reads back as `value`, never in exponent form: 50, 12.5, 1000000000000000000000.
std::string format_reward(double value);

// Processors the calling thread may run on, ascending; empty when the query fails.
std::vector<int> allowed_processors();

}  // namespace orvo::mining
