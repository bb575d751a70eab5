// SPDX-License-Identifier: MIT
// The service's write token: configured from the environment or a file
// (never built in, never logged) and checked in constant time.
#pragma once

#include <optional>
#include <string>

#include "result.hpp"

namespace vesk::cli {

class WriteToken {
 public:
  // From `file` when named, else from $VESK_SERVE_TOKEN; none when neither
  // is set. A file that cannot be read or an empty token is a failure.
  static Result<WriteToken> configure(const std::string& file);

  bool configured() const { return digest_.has_value(); }
  // Whether `given` is the token: their digests compared in a time that
  // depends on neither.
  bool matches(const std::string& given) const;

 private:
  std::optional<std::string> digest_;  // the token's SHA-256; the token itself is not kept
};

// The token of an "Authorization: Bearer TOKEN" header value, if it is one.
std::optional<std::string> bearer_token(const std::string& header);

}  // namespace vesk::cli
