// SPDX-License-Identifier: MIT
#include "sqlite_guard.hpp"

#include <sqlite3.h>

namespace vesk::tool {
namespace {

// Locks down a SQLite connection and meters the work its statements do. harden() switches the
// settings first and gives up at the first one refused, before any limit is lowered. StepBudget
// passes itself to SQLite as the handler's argument, so callbacks add to one counter until
// reset().
constexpr int kStepsPerCall = 1000;  // how often SQLite calls the handler

bool config(sqlite3* db, int op, int value) {
  // SQLite writes the resulting state here; -1 matches neither 0 nor 1, so a value left unwritten
  // counts as refused.
  int now = -1;
  return sqlite3_db_config(db, op, value, &now) == SQLITE_OK && now == value;
}

}  // namespace

bool harden(sqlite3* db) {
  const bool settings = config(db, SQLITE_DBCONFIG_DEFENSIVE, 1) && config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0) &&
                        config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0) && config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0) &&
                        config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0);
  if (!settings) return false;
  // Our own statements are short and shallow; nothing read from the file
  // needs more.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1 << 16);
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 64);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 64);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 4);
  sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 25000);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 8);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 32);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
  return true;
}

void StepBudget::attach(sqlite3* db) { sqlite3_progress_handler(db, kStepsPerCall, &StepBudget::on_progress, this); }

int StepBudget::on_progress(void* self) {
  auto* b = static_cast<StepBudget*>(self);
  b->used_ += kStepsPerCall;
  // Nonzero interrupts the statement. With a limit of 2500, the calls at 1000 and 2000 pass and
  // the one at 3000 stops it.
  return b->used_ > b->limit_ ? 1 : 0;
}

}  // namespace vesk::tool
