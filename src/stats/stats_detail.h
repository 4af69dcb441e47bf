// The seams through which the tests of this module control thread creation. Nothing but this module
// and its tests includes this header.
#pragma once

#include <functional>
#include <thread>

#include "stats/stats.h"

namespace orvo::stats {

// Starts one thread running `body` with the thread's own stop token; throws std::system_error when
// the system refuses it, as the std::jthread constructor does.
using ThreadBody = std::function<void(std::stop_token)>;
using ThreadStarter = std::function<std::jthread(ThreadBody body)>;

void run_benchmark(std::size_t workers, std::uint64_t duration_seconds, std::uint8_t intensity,
                   const ThreadStarter& start_thread);

}  // namespace orvo::stats
