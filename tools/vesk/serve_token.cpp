// SPDX-License-Identifier: MIT
#include "serve_token.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "library_db.hpp"

namespace vesk::cli {
namespace {

Result<std::string> digest_of(const std::string& text) {
  return tool::content_hash_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

Result<WriteToken> WriteToken::configure(const std::string& file) {
  WriteToken t;
  std::string token;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Failure{file + ": cannot read the token file"};
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A token file written by `echo` ends in a newline that is not the token's.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.empty()) return Failure{file + ": the token file is empty"};
  } else if (const char* env = std::getenv("VESK_SERVE_TOKEN"); env != nullptr) {
    token = env;
    if (token.empty()) return Failure{"VESK_SERVE_TOKEN is set but empty"};
  } else {
    return t;
  }
  Result<std::string> digest = digest_of(token);
  if (!digest) return digest.error();
  t.digest_ = std::move(digest).value();
  return t;
}

bool WriteToken::matches(const std::string& given) const {
  if (!digest_) return false;
  // Both digests have the same length whatever was given, and every byte is
  // looked at.
  const Result<std::string> digest = digest_of(given);
  if (!digest) return false;  // refused: the two cannot be compared
  const std::string& other = digest.value();
  unsigned char diff = 0;
  for (std::size_t i = 0; i < digest_->size(); ++i)
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>((*digest_)[i]) ^ static_cast<unsigned char>(other[i])));
  return diff == 0;
}

std::optional<std::string> bearer_token(const std::string& header) {
  static const std::string kScheme = "Bearer ";
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  return header.substr(kScheme.size());
}

}  // namespace vesk::cli
