// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
  using Answer = std::expected<api::MiningChallenge, api::Error>;
  explicit ScriptedNode(std::vector<Answer> answers, bool status_fails = false)
      : answers_(answers.begin(), answers.end()), status_fails_(status_fails) {}

  NodeRequests requests() {
    return NodeRequests{
        .sync_status = [this](std::stop_token) -> std::expected<api::SyncStatus, api::Error> {
          if (status_fails_) return std::unexpected(api::Error{"status down"});
          return api::SyncStatus{};
        },
        .challenge = [this](std::stop_token) {
          std::lock_guard lock(mutex_);
          ++asked_;
          Answer answer = answers_.front();
          if (answers_.size() > 1) answers_.pop_front();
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
    previous_ = spdlog::default_logger();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    sink_->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
  }
  void TearDown() override {
    source_ = {};
    spdlog::set_default_logger(previous_);
  }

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

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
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
  EXPECT_EQ(sink_->last_formatted(),
            std::vector<std::string>{"⚠️  Still no work unit from http://node/: refused - trying again every "
                                     "0 seconds\n"});
  EXPECT_EQ(telemetry_.block_height(), 6u);
  EXPECT_EQ(telemetry_.requests(telemetry::NodeRequest::Challenge, false), 2u);
}

// A new block is fetched at once; a failed refresh is tried again soon, and still answers the new block
// when it succeeds; a field that no longer decodes keeps its previous bytes.
TEST_F(WorkSource, RefreshesOnANewBlockAndRetriesAFailedRefresh) {
  ScriptedNode node({challenge(1), std::unexpected(failure("busy")), challenge(2, "zz"), challenge(3)});
  start(node, {.refresh_interval = 1h, .refresh_retry = 1ms});
  ASSERT_EQ(kinds(wait_for_items(1)), std::vector<Kind>{Kind::Work});
  signal_.fetch_add(1);
  alarm_.ring();
  const auto items = wait_for_items(3);
  ASSERT_EQ(kinds(items), (std::vector<Kind>{Kind::Work, Kind::RefreshFailed, Kind::Work}));
  EXPECT_EQ(items[1].error, "busy");
  EXPECT_TRUE(items[2].new_block);
  EXPECT_EQ(items[2].work->challenge.block_height, 2u);
  EXPECT_EQ(items[2].work->challenge_hash, items[0].work->challenge_hash);
  // Nothing more without a new block or the interval: no request in a loop.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node.asked(), 3);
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
