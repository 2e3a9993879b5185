#pragma once
// Writes to a workspace file through a second SQLite connection, as another
// process (the sqlite3 shell, a second copy of the program) would.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "brantle-core/store/store_internal.h"

namespace brantle::testing {

inline void write_from_outside(const std::filesystem::path& db, const std::string& statement) {
  auto other = store::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_EQ(sqlite3_busy_timeout(other->handle(), 5000), SQLITE_OK);
  auto r = other->exec_batch(statement);
  ASSERT_TRUE(r) << statement << ": " << r.error().text();
}

}  // namespace brantle::testing
