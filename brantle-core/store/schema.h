#pragma once
// The schema of workspace.db: the database's file format.

namespace brantle::store {

// Run whole at every open: creates what is missing, leaves the rest alone.
extern const char* const kSchemaScript;

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* declaration;
};
// Columns that databases made before they existed lack, in order.
extern const ColumnMigration kColumnMigrations[2];

}  // namespace brantle::store
