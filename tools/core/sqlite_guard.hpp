// SPDX-License-Identifier: MIT
// A SQLite connection made safe for a database file from anywhere: SQLite's
// defensive mode, no trust in functions named by the schema, no triggers or
// views, tight limits on what one value or statement may hold, and a budget
// of virtual-machine steps that ends any statement running past it.
#pragma once

#include <cstdint>

struct sqlite3;

namespace vesk::tool {

// The longest string or blob a connection reads or writes: a stored
// signature of 64 MiB is over fifty hours of audio.
inline constexpr int kMaxValueBytes = 64 << 20;

// Applies every setting above except the budget; false when SQLite refused
// one (the connection must then not be used).
bool harden(sqlite3* db);

// Ends any statement of the connection once `limit` virtual-machine steps
// have run since the last reset(); the statement then fails with
// SQLITE_INTERRUPT. Must outlive the connection's use of it.
class StepBudget {
 public:
  explicit StepBudget(std::uint64_t limit) : limit_(limit) {}
  void attach(sqlite3* db);
  void reset(std::uint64_t limit) {
    limit_ = limit;
    used_ = 0;
  }
  bool exhausted() const { return used_ > limit_; }

 private:
  static int on_progress(void* self);
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

}  // namespace vesk::tool
