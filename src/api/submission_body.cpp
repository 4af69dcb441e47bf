// SPDX-License-Identifier: Apache-2.0
// A submission as the node reads it; when and where it goes out is mining's.
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "http/http.h"

namespace orvo::api {

std::string submission_body(const Solution& solution) {
  nlohmann::ordered_json body;
  body["miner_address"] = solution.wallet;
  body["nonce"] = solution.nonce;
  body["hash"] = to_hex(solution.hash);
  body["difficulty_target"] = to_hex(solution.target);
  body["challenge_hash"] = to_hex(solution.challenge);
  if (std::isfinite(solution.hash_rate)) {
    body["hash_rate"] = solution.hash_rate;
  } else {
    body["hash_rate"] = nullptr;
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string submission_url(const std::string& server) {
  return http::normalize_server_url(server) + "/api/v1/mining/submit";
}

}  // namespace orvo::api
