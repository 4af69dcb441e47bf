// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../support/log_capture.h"
#include "mining/work_source.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = News::Kind;

api::MiningChallenge challenge(std::uint64_t height, std::string hash = std::string(64, 'a')) {
  api::MiningChallenge c;
  c.challenge_hash = std::move(hash);
  c.difficulty_target = std::string(64, '0');
  c.block_height = height;
  return c;
}

// A node whose answers the test lines up: each challenge request takes the next one, and the last one
// repeats.
class ScriptedNode {
 public:
  static constexpr std::string_view HANG = "(hang)";
  using Answer = std::expected<api::MiningChallenge, api::Error>;
  explicit ScriptedNode(std::vector<Answer> answers, bool status_fails = false)
      : answers_(answers.begin(), answers.end()), status_fails_(status_fails) {}

  NodeRequests requests() {
    return NodeRequests{
        .sync_status = [this](std::stop_token) -> std::expected<api::SyncStatus, api::Error> {
          if (status_fails_) return std::unexpected(api::Error{"status down"});
          return api::SyncStatus{};
        },
        .challenge =
            [this](std::stop_token stop) {
              Answer answer;
              {
                std::lock_guard lock(mutex_);
                ++asked_;
                answer = answers_.front();
                if (answers_.size() > 1) answers_.pop_front();
              }
              if (!answer && answer.error().message == HANG) {
                // Until the request is abandoned, as a node that never answers.
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                never.wait(lock, stop, [] { return false; });
                return Answer(std::unexpected(api::Error{"request cancelled", true}));
              }
              return answer;
            },
    };
  }
  int asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  bool status_fails_;
  int asked_ = 0;
};

api::Error failure(std::string message) { return api::Error{std::move(message)}; }

class WorkSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event stream is up unless a test says otherwise: refreshes then wait for the interval.
    alarm_.stream_connected(true);
  }
  void TearDown() override { source_ = {}; }

  void start(ScriptedNode& node, const WorkSourceTiming& timing) {
    source_ = std::jthread([this, requests = node.requests(), timing](std::stop_token stop) {
      run_work_source("http://node/", requests, feed_, alarm_, telemetry_, stop, timing);
    });
  }

  // Bounded: the items published so far once there are at least `count`.
  std::vector<News> wait_for_items(std::size_t count) {
    const auto give_up = Clock::now() + 10s;
    while (feed_.latest() < count && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return feed_.take_since(0).items;
  }

  static std::vector<Kind> kinds(const std::vector<News>& items) {
    std::vector<Kind> out;
    for (const News& news : items) out.push_back(news.kind);
    return out;
  }

  test_support::LogCapture log_;
  NewsFeed feed_;
  std::atomic<std::uint64_t> signal_{0};
  RefreshAlarm alarm_{signal_};
  telemetry::Telemetry telemetry_{1};
  std::jthread source_;
};

// Failures of the first request are told once each, however often they repeat; the source says alone,
// and not every time, that it goes on trying; the work unit ends the wait.
TEST_F(WorkSource, AsksForTheFirstWorkUnitUntilItComes) {
  ScriptedNode node({std::unexpected(failure("refused")), std::unexpected(failure("refused")),
                     challenge(5, "abc"), challenge(5, "abc"), challenge(6)},
                    /*status_fails=*/true);
  start(node, {.first_work_retry = 1ms, .no_work_warning = 1h});
  const auto items = wait_for_items(4);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::SyncCheckFailed, Kind::FirstFetchFailed,
                                             Kind::FirstDecodeFailed, Kind::Work}));
  EXPECT_EQ(items[0].error, "status down");
  EXPECT_EQ(items[1].error, "refused");
  EXPECT_EQ(items[2].field, "challenge hash");
  EXPECT_EQ(items[2].error, "Odd number of digits");
  EXPECT_EQ(items[3].work->challenge.block_height, 6u);
  EXPECT_EQ(node.asked(), 5);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "⚠️  Still no work unit from http://node/: refused - trying again every "
                              "0 seconds\n"});
  EXPECT_EQ(telemetry_.block_height(), 6u);
  // Counting requests is for whoever hands the source its node: counted here too, each would count twice.
  for (const auto request : {telemetry::NodeRequest::SyncStatus, telemetry::NodeRequest::Challenge}) {
    EXPECT_EQ(telemetry_.requests(request, true) + telemetry_.requests(request, false), 0u);
  }
}

// A new block is fetched at once; a failed refresh is tried again soon, and still answers the new block
// when it succeeds; a refreshed unit whose hash does not decode is a failed refresh that keeps the whole
// previous unit, height included.
TEST_F(WorkSource, RefreshesOnANewBlockAndRetriesAFailedRefresh) {
  ScriptedNode node({challenge(1), std::unexpected(failure("busy")), challenge(2, "zz"), challenge(3)});
  start(node, {.refresh_interval = 1h, .refresh_retry = 1ms, .refresh_failure_news = 0ms});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  signal_.fetch_add(1);
  alarm_.ring(2);
  const auto items = wait_for_items(4);
  ASSERT_EQ(kinds(items),
            (std::vector<Kind>{Kind::Work, Kind::RefreshFailed, Kind::RefreshUndecodable, Kind::Work}));
  EXPECT_EQ(items[1].error, "busy");
  EXPECT_EQ(items[2].field, "challenge hash");
  EXPECT_EQ(items[2].error, "Invalid character 'z' at position 0");
  EXPECT_TRUE(items[3].new_block);
  EXPECT_EQ(items[3].work->challenge.block_height, 3u);
  // Nothing more without a new block or the interval: no request in a loop.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node.asked(), 4);
}

// While refreshes keep failing the workers hear of it once per interval, and the source asks less and
// less often: with a 10 ms first retry doubling up to 40 ms, 300 ms hold about nine requests, not thirty.
TEST_F(WorkSource, FailingRefreshesAreToldOncePerIntervalAndAskedLessOften) {
  ScriptedNode node({challenge(1), std::unexpected(failure("busy"))});
  start(node, {.refresh_interval = 1h,
               .refresh_retry = 10ms,
               .refresh_retry_limit = 40ms,
               .refresh_failure_news = 1h});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  alarm_.request_refresh();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kinds(feed_.take_since(0).items), (std::vector<Kind>{Kind::Work, Kind::RefreshFailed}));
  EXPECT_GE(node.asked(), 5);
  EXPECT_LE(node.asked(), 13);
}

// What a new block or an accepted solution is answered by. The node serves the same unit for a while,
// then the next one: a block announced beyond the unit in hand, or the end of that unit's block, is
// asked for again until the node serves it; an announcement of the block in hand costs one request.
TEST_F(WorkSource, ANewBlockIsAnsweredOnlyByADifferentUnit) {
  struct Case {
    const char* name;
    std::function<void(std::atomic<std::uint64_t>&, RefreshAlarm&)> signal;
    int same_answers;  // the node still serves block 1 for this many requests after the first
    int expected_requests;
    std::uint64_t expected_height;
  };
  const std::vector<Case> cases = {
      {"block announced ahead of the node",
       [](auto& counter, auto& alarm) {
         counter.fetch_add(1);
         alarm.ring(2);
       },
       3, 1 + 4, 2},
      {"solution of the current unit accepted",
       [](auto&, auto& alarm) { alarm.block_solved(pow::Bytes32{}); }, 3, 1 + 4, 2},
      {"announcement of the block in hand",
       [](auto& counter, auto& alarm) {
         counter.fetch_add(1);
         alarm.ring(1);
       },
       3, 1 + 1, 1},
      {"solution of an older unit", [](auto&, auto& alarm) { alarm.block_solved(pow::Bytes32{1}); }, 3, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<ScriptedNode::Answer> answers(1 + c.same_answers, challenge(1, std::string(64, '0')));
    answers.push_back(challenge(2));
    ScriptedNode node(answers);
    NewsFeed feed;
    std::atomic<std::uint64_t> counter{0};
    RefreshAlarm alarm(counter);
    alarm.stream_connected(true);
    std::jthread source([&](std::stop_token stop) {
      run_work_source("http://node/", node.requests(), feed, alarm, telemetry_, stop,
                      {.refresh_interval = 1h, .new_work_retry = 5ms, .new_work_window = 10s});
    });
    const auto give_up = Clock::now() + 10s;
    while (feed.latest() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    c.signal(counter, alarm);
    // 5 + 10 + 20 ms of retries, then nothing more is owed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(node.asked(), c.expected_requests) << c.name;
    const auto taken = feed.take_since(0);
    ASSERT_TRUE(taken.current) << c.name;
    EXPECT_EQ(taken.current->challenge.block_height, c.expected_height) << c.name;
    if (c.expected_height == 2) {
      EXPECT_TRUE(taken.items.back().new_block) << c.name;
    }
  }
}

// A node that takes several solutions of one block and keeps serving it: each accepted solution asks
// for its word at once, even while a different unit is still owed (the unit's next solution waits for
// that word), not at the owed unit's next retry.
TEST_F(WorkSource, EachSolvedBlockAsksAtOnceWhileANewUnitIsOwed) {
  ScriptedNode node({challenge(1, std::string(64, '0'))});
  start(node, {.refresh_interval = 1h, .new_work_retry = 1h, .new_work_window = 1h});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  for (int solved = 1; solved <= 3; ++solved) {
    alarm_.block_solved(pow::Bytes32{});
    const auto give_up = Clock::now() + 10s;
    while (node.asked() < 1 + solved && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(node.asked(), 1 + solved);
  }
}

// Two blocks announced while the node still serves the first of them: a unit that moved, but not as far
// as the announced height, is not the answer; the node is asked again until it serves that height.
TEST_F(WorkSource, AnAnnouncedBlockIsAskedForUntilTheNodeServesIt) {
  ScriptedNode node({challenge(1), challenge(2), challenge(3)});
  start(node, {.refresh_interval = 1h, .new_work_retry = 5ms});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  signal_.fetch_add(1);
  alarm_.ring(3);
  const auto items = wait_for_items(3);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::Work, Kind::Work}));
  EXPECT_EQ(items[2].work->challenge.block_height, 3u);
  EXPECT_TRUE(items[2].new_block);
}

// The submission pipeline wants the node's word: one request at once, without a new block.
TEST_F(WorkSource, AWordWantedIsOneRequestAtOnce) {
  ScriptedNode node({challenge(1)});
  start(node, {.refresh_interval = 1h});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  alarm_.want_word();
  const auto give_up = Clock::now() + 10s;
  while (node.asked() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(node.asked(), 2);
}

// A request that hangs is abandoned by a new block and asked again at once; a block the node announces
// and never serves is asked for only within the window, then the periodic refresh takes over.
TEST_F(WorkSource, ANewBlockAbandonsAHangingRefresh) {
  ScriptedNode node({challenge(1), std::unexpected(failure(std::string(ScriptedNode::HANG))), challenge(2)});
  start(node, {.refresh_interval = 1h});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  alarm_.request_refresh();
  const auto give_up = Clock::now() + 10s;
  while (node.asked() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  signal_.fetch_add(1);
  alarm_.ring(2);
  const auto items = wait_for_items(2);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::Work}));
  EXPECT_EQ(items[1].work->challenge.block_height, 2u);
  EXPECT_TRUE(items[1].new_block);
  EXPECT_EQ(node.asked(), 3);
  EXPECT_EQ(feed_.latest(), 2u);  // abandoned, not failed: no news of it, then or since
}

// Blocks announced faster than the node answers: each request would be abandoned by the next block and
// none ever finish. After two abandoned in a row the next is let finish, and its answer, newer than the
// unit in hand, reaches the workers.
TEST_F(WorkSource, BlocksFasterThanTheNodeAnswersStillBringNewWork) {
  std::atomic<std::uint64_t> height{1};
  std::atomic<int> asked{0};
  const NodeRequests slow{
      .sync_status = [](std::stop_token) -> std::expected<api::SyncStatus, api::Error> {
        return api::SyncStatus{};
      },
      .challenge = [&](std::stop_token stop) -> std::expected<api::MiningChallenge, api::Error> {
        // The first unit at once; every later answer takes three times the blocks' interval.
        if (asked++ > 0) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          if (never.wait_for(lock, stop, 150ms, [] { return false; }), stop.stop_requested())
            return std::unexpected(api::Error{"request cancelled", true});
        }
        const std::uint64_t now = height.load();
        return challenge(now, std::string(63, 'a') + static_cast<char>('0' + now % 10));
      },
  };
  source_ = std::jthread([this, slow](std::stop_token stop) {
    run_work_source("http://node/", slow, feed_, alarm_, telemetry_, stop, {.refresh_interval = 1h});
  });
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  std::jthread blocks([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(50ms);
      signal_.fetch_add(1);
      alarm_.ring(++height);
    }
  });
  const auto items = wait_for_items(2);
  blocks = {};
  ASSERT_EQ(kinds(items).size(), 2u) << "no work unit came while blocks kept coming";
  EXPECT_EQ(items[1].kind, Kind::Work);
  EXPECT_GT(items[1].work->challenge.block_height, 1u);
}

// A block announced and then a request that hangs, with no further event: the request is abandoned at
// its limit and made again, not left to the transport's 30 seconds.
TEST_F(WorkSource, AHangingRequestForANewBlockIsMadeAgainAtItsLimit) {
  ScriptedNode node({challenge(1), std::unexpected(failure(std::string(ScriptedNode::HANG))), challenge(2)});
  start(node, {.refresh_interval = 1h, .new_work_retry = 5ms, .new_work_request_limit = 50ms});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  signal_.fetch_add(1);
  alarm_.ring(2);
  const auto items = wait_for_items(2);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::Work}));
  EXPECT_EQ(items[1].work->challenge.block_height, 2u);
  EXPECT_EQ(node.asked(), 3);
}

TEST_F(WorkSource, AsksEveryFewSecondsWhileTheEventStreamIsDown) {
  ScriptedNode node({challenge(1)});
  alarm_.stream_connected(false);
  start(node, {.refresh_interval = 1h, .stream_down_refresh = 20ms});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(node.asked(), 4);
  alarm_.stream_connected(true);
  std::this_thread::sleep_for(50ms);
  const int asked = node.asked();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node.asked(), asked);
}

// A node that went away: failed refreshes are asked again every few seconds while the stream is down,
// whatever the backoff has grown to.
TEST_F(WorkSource, FailedRefreshesAreAskedEveryFewSecondsWhileTheStreamIsDown) {
  const auto busy = std::unexpected(failure("busy"));
  ScriptedNode node({challenge(1), busy, busy, challenge(2)});
  alarm_.stream_connected(false);
  start(node, {.refresh_interval = 1h, .refresh_retry = 1h, .stream_down_refresh = 20ms});
  EXPECT_EQ(kinds(wait_for_items(3)), (std::vector<Kind>{Kind::Work, Kind::RefreshFailed, Kind::Work}));
}

// The stream's return starts the backoff over: a node that comes back answering errors for a moment is
// asked again soon, not when the backoff grown during its absence says.
TEST_F(WorkSource, TheStreamsReturnStartsTheRefreshBackoffOver) {
  const auto busy = std::unexpected(failure("busy"));
  ScriptedNode node({challenge(1), busy, busy, busy, busy, busy, challenge(3)});
  start(node, {.refresh_interval = 1h, .refresh_retry = 20ms, .refresh_retry_limit = 1h});
  ASSERT_EQ(wait_for_items(1).size(), 1u);
  alarm_.request_refresh();
  // Failures at 0, 20, 60 and 140 ms; the next would come 160 ms after the last.
  const auto give_up = Clock::now() + 10s;
  while (node.asked() < 5 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const auto returned = Clock::now();
  alarm_.request_refresh();  // fails once more; 20 ms later the node serves the next unit
  const auto items = wait_for_items(3);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::RefreshFailed, Kind::Work}));
  EXPECT_EQ(items.back().work->challenge.block_height, 3u);
  EXPECT_LT(Clock::now() - returned, 120ms);
}

// A request for fresh work (the event stream came back) is a refresh at once, worded as no new block.
TEST_F(WorkSource, RefreshesOnRequestWithoutANewBlock) {
  ScriptedNode node({challenge(1), challenge(2)});
  start(node, {.refresh_interval = 1h});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  alarm_.request_refresh();
  const auto items = wait_for_items(2);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::Work}));
  EXPECT_FALSE(items[1].new_block);
  EXPECT_EQ(node.asked(), 2);
}

TEST_F(WorkSource, RefreshesAfterTheIntervalWithoutANewBlock) {
  ScriptedNode node({challenge(1), challenge(2)});
  start(node, {.refresh_interval = 20ms});
  const auto items = wait_for_items(2);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::Work}));
  EXPECT_FALSE(items[1].new_block);
}

// Whoever watches what the node serves hears of each unit, with its node, before any worker can act on
// it: the submission pipeline must know the unit a solution will come from.
TEST_F(WorkSource, TheWatcherHearsOfEachUnitBeforeTheWorkers) {
  struct Heard {
    std::uint64_t height;
    std::string server;
    std::uint64_t news_before;
  };
  class Recorder final : public UnitWatcher {
   public:
    explicit Recorder(const NewsFeed& feed) : feed_(feed) {}
    void served(const WorkUnit& unit) override {
      std::lock_guard lock(mutex_);
      heard_.push_back({unit.challenge.block_height, unit.server, feed_.latest()});
    }
    std::vector<Heard> heard() const {
      std::lock_guard lock(mutex_);
      return heard_;
    }

   private:
    const NewsFeed& feed_;
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
  };
  ScriptedNode node({challenge(1), challenge(2)});
  Recorder recorder(feed_);
  source_ = std::jthread([this, requests = node.requests(), &recorder](std::stop_token stop) {
    run_work_source("http://node/", requests, feed_, alarm_, telemetry_, stop, {.refresh_interval = 1h},
                    &recorder);
  });
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  alarm_.request_refresh();
  ASSERT_EQ(kinds(wait_for_items(2)), (std::vector<Kind>{Kind::Work, Kind::Work}));
  source_ = {};
  const auto heard = recorder.heard();
  ASSERT_EQ(heard.size(), 2u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].height, i + 1);
    EXPECT_EQ(heard[i].server, "http://node/");
    EXPECT_EQ(heard[i].news_before, i) << "the workers heard of unit " << i + 1 << " first";
  }
}

TEST(NewsFeed, AReaderTooFarBehindSkipsToTheCurrentWork) {
  NewsFeed feed;
  auto unit = std::make_shared<WorkUnit>();
  feed.publish(News::of_work(unit, false));
  for (std::size_t i = 0; i < NEWS_KEPT + 10; ++i) feed.publish(News::failure(Kind::RefreshFailed, "busy"));
  const NewsFeed::Taken taken = feed.take_since(0);
  EXPECT_TRUE(taken.skipped);
  EXPECT_EQ(taken.items.size(), NEWS_KEPT);
  EXPECT_EQ(taken.current, unit);
  EXPECT_EQ(taken.last, NEWS_KEPT + 11);
  EXPECT_TRUE(feed.take_since(taken.last).items.empty());
}

}  // namespace
}  // namespace orvo::mining
