// SPDX-License-Identifier: MIT
// Shared libraries opened on their first use rather than when the process
// starts. Every library linked at start is loaded and relocated by every
// run; those that only some commands need (a decoder, the resampler, the
// content hash) would cost a WAV query or a listing milliseconds of CPU
// each. A library that cannot be opened is a failure of the call that
// needed it, in words, not a process that does not start.
#pragma once

#include <string>
#include <utility>

namespace vesk::tool {

class LazyLibraries {
 public:
  // `what` names the libraries in failures: "cannot load `what`: ...".
  explicit LazyLibraries(std::string what) : what_(std::move(what)) {}

  // Opens `soname` (local to this use: its symbols resolve nothing else);
  // null, and failure() says why, when it cannot be.
  void* open(const char* soname);

  // Sets `fn` to the function `name` of `lib`; false, and failure() says
  // why, when there is none.
  template <class Fn>
  bool take(void* lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(symbol(lib, name));
    return fn != nullptr;
  }

  // The first failure; empty while every open and take has succeeded.
  const std::string& failure() const { return failure_; }

 private:
  void* symbol(void* lib, const char* name);
  std::string what_, failure_;
};

}  // namespace vesk::tool
