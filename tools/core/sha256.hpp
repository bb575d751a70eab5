// SPDX-License-Identifier: MIT
// SHA-256 digests, through OpenSSL's libcrypto opened on the first digest
// (lazy_library.hpp): a query or a listing hashes nothing, and does not
// load it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "result.hpp"

namespace vesk::tool {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of data given in pieces.
class Sha256 {
 public:
  // Fails when libcrypto cannot be loaded or the digest not begun.
  static Result<Sha256> start();
  Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  ~Sha256();

  void add(const std::uint8_t* data, std::size_t len);
  Sha256Digest finish();

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

Result<Sha256Digest> sha256(const std::uint8_t* data, std::size_t len);

}  // namespace vesk::tool
