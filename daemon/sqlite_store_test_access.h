// Tests reach a SqliteStore's own connection through this, to arrange rows and check what the
// record wrote; the daemon itself goes through the record's operations.
#pragma once

#include "daemon/sqlite_store.h"

namespace yarvo::daemon {

struct SqliteStoreTestAccess {
  static store::Connection& conn(SqliteStore& store) { return store.conn_; }
};

inline store::Connection& conn_of(SqliteStore& store) { return SqliteStoreTestAccess::conn(store); }

}  // namespace yarvo::daemon
