// SPDX-License-Identifier: Apache-2.0
#include "mining/node_ledger.h"

#include <utility>

namespace orvo::mining {

namespace {

telemetry::NodeRequest counted_as(NodeLedger::Request request) {
  switch (request) {
    case NodeLedger::Request::SyncStatus:
      return telemetry::NodeRequest::SyncStatus;
    case NodeLedger::Request::Challenge:
      return telemetry::NodeRequest::Challenge;
    case NodeLedger::Request::Submission:
      break;
  }
  return telemetry::NodeRequest::Submit;
}

}  // namespace

NodeLedger::Ticket NodeLedger::started(std::size_t node, Request request, Clock::time_point now) {
  const RequestKind kind = request == Request::Submission ? RequestKind::Submission : RequestKind::Work;
  return Ticket{.node = node, .request = request, .id = nodes_.request_started(node, kind, now)};
}

void NodeLedger::ended(const Ticket& ticket, Outcome outcome, Clock::time_point now, const std::string& error,
                       const std::string& detailed) {
  const std::string& kept = detailed.empty() ? error : detailed;
  switch (outcome) {
    case Outcome::Good:
      nodes_.answered(ticket.node, ticket.id, now);
      break;
    case Outcome::Unfit:
    case Outcome::Failed:
      nodes_.failed(ticket.node, ticket.id, now, error);
      break;
    case Outcome::Dropped:
      nodes_.dropped(ticket.node, ticket.id);
      return;
  }
  // An answer, even one that makes the node no use now, is a request that succeeded in the counts: they
  // say whether the node answers, the health rule whether it is worth mining on.
  const bool answered = outcome != Outcome::Failed;
  if (answered) {
    telemetry_.request_succeeded(counted_as(ticket.request));
  } else {
    telemetry_.request_failed(counted_as(ticket.request), kept);
  }
  if (ticket.request != Request::Submission) {
    telemetry_.server_request(ticket.node, answered, answered ? "" : kept);
  } else if (outcome != Outcome::Good) {
    // Submissions are not among a server's requests in the status, but their failure is its last error.
    telemetry_.server_error(ticket.node, kept);
  }
}

void NodeLedger::stream_opened(std::size_t node, Clock::time_point now) { nodes_.stream_opened(node, now); }

void NodeLedger::stream_event(std::size_t node, Clock::time_point now) { nodes_.answered(node, now); }

void NodeLedger::stream_ended(std::size_t node, Clock::time_point now) { nodes_.stream_ended(node, now); }

void NodeLedger::probed(std::size_t node, bool good, const std::string& error) {
  telemetry_.server_request(node, good, error);
}

NodeRequests NodeLedger::work_requests(std::size_t node) {
  NodeRequests plain = node_requests(nodes_.url(node));
  // A node that says it is syncing answered, but is no use for work; a request we abandoned says nothing.
  const auto finish = [this](const Ticket& ticket, const auto& result, bool syncing) {
    const auto now = Clock::now();
    if (result) {
      ended(ticket, syncing ? Outcome::Unfit : Outcome::Good, now, syncing ? "the node is syncing" : "");
    } else if (result.error().cancelled) {
      ended(ticket, Outcome::Dropped, now);
    } else {
      ended(ticket, Outcome::Failed, now, result.error().message, result.error().detailed());
    }
  };
  return NodeRequests{
      .sync_status =
          [this, node, finish, request = std::move(plain.sync_status)](std::stop_token stop) {
            const Ticket ticket = started(node, Request::SyncStatus, Clock::now());
            auto result = request(std::move(stop));
            finish(ticket, result, result && result->is_syncing);
            return result;
          },
      .challenge =
          [this, node, finish, request = std::move(plain.challenge)](std::stop_token stop) {
            const Ticket ticket = started(node, Request::Challenge, Clock::now());
            auto result = request(std::move(stop));
            finish(ticket, result, false);
            return result;
          },
  };
}

}  // namespace orvo::mining
