// SPDX-License-Identifier: Apache-2.0
// A REST transfer: one request whose whole reply body, within its limit, is the result.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "http/transfer.h"

namespace orvo::http::detail {

class RestTransfer final : public Transfer {
 public:
  static std::expected<std::unique_ptr<RestTransfer>, Error> create(TransferSettings settings,
                                                                    BodyPolicy policy) {
    return make<RestTransfer>(std::move(settings), policy);
  }

  // The result, once curl has reported the transfer done with `code` or we have ended it.
  std::expected<Response, Error> outcome(CURLcode code);

 private:
  friend class Transfer;
  RestTransfer(TransferSettings settings, std::string display, BodyPolicy policy)
      : Transfer(std::move(settings), std::move(display)), policy_(policy) {}

  bool accept_head(long status) override;
  bool take_body(const char* data, std::size_t length) override;
  Error failure(CURLcode code) const;

  BodyPolicy policy_;
  std::string body_;
};

}  // namespace orvo::http::detail
