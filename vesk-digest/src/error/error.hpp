// SPDX-License-Identifier: MIT
// The error value of the RIFF/WAVE reader: one of five kinds, each with its
// own fields, returned as a value and never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vesk::digest {

// A structure needs more bytes than the input holds.
struct Truncated {
  std::uint64_t needed;
  std::uint64_t available;
  const char* what;
};

// An identifier field did not match.
struct InvalidMagic {
  const char* what;
};

// A field holds a value that cannot be right, or a required part is missing.
struct BadValue {
  const char* what;
};

// Well-formed, but not something this library reads.
struct Unsupported {
  const char* what;
};

// A number beyond what can be handled.
struct TooLarge {
  std::uint64_t value;
  const char* what;
};

class Error {
 public:
  using Kind = std::variant<Truncated, InvalidMagic, BadValue, Unsupported, TooLarge>;

  Error(Truncated e) : kind_(e) {}     // NOLINT: implicit by design
  Error(InvalidMagic e) : kind_(e) {}  // NOLINT: implicit by design
  Error(BadValue e) : kind_(e) {}      // NOLINT: implicit by design
  Error(Unsupported e) : kind_(e) {}   // NOLINT: implicit by design
  Error(TooLarge e) : kind_(e) {}      // NOLINT: implicit by design

  const Kind& kind() const { return kind_; }

  // The kind with its fields, or null when the error is of another kind.
  template <class K>
  const K* as() const {
    return std::get_if<K>(&kind_);
  }

  // The static text naming the structure or value concerned.
  const char* what() const;

  // One line: the kind's lower-case prefix followed by `what`. The numeric
  // fields never appear in it.
  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace vesk::digest
