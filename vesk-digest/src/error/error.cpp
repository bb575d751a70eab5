// SPDX-License-Identifier: MIT
#include "error/error.hpp"

namespace vesk::digest {
namespace {

// Gives an error its text by visiting the kind it holds. A kind added to the variant needs an
// overload here, or message() will not compile.
struct Prefix {
  const char* operator()(const Truncated&) const { return "truncated: "; }
  const char* operator()(const InvalidMagic&) const { return "invalid magic: "; }
  const char* operator()(const BadValue&) const { return "bad value: "; }
  const char* operator()(const Unsupported&) const { return "unsupported: "; }
  const char* operator()(const TooLarge&) const { return "too large: "; }
};

}  // namespace

const char* Error::what() const {
  // One generic lambda serves because every kind has a `what` field.
  return std::visit([](const auto& e) { return e.what; }, kind_);
}

std::string Error::message() const {
  std::string text = std::visit(Prefix{}, kind_);
  text += what();
  return text;
}

}  // namespace vesk::digest
