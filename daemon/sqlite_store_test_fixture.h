// A SqliteStore on a temporary data directory, for the record's own tests: two roster peers, and
// helpers that queue outbound items, receive inbound ones and reach the record's connection.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/identity.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_test_access.h"
#include "store/audit.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "store/outbound.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/items.h"

namespace yarvo::daemon {

inline SqliteStore open_record(const std::filesystem::path& dir, const crypto::Identity& identity) {
  auto conn = store::connection::open(dir / "yarvo.sqlite");
  EXPECT_TRUE(conn);
  return SqliteStore(std::move(*conn), dir / "payloads", identity);
}

// A store with two roster peers and helpers that queue outbound items in a chosen state.
class SqliteStorePort : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.emplace(open_record(dir_.path(), identity_));
    ASSERT_TRUE(store::roster::insert_peer(conn(), "p1", "Alice", "aa", "age1x"));
    ASSERT_TRUE(store::roster::insert_peer(conn(), "p2", "Bob", "bb", "age1y"));
  }
  store::Connection& conn() { return conn_of(*record_); }
  SqliteStore& port() { return *record_; }

  std::string queue(const std::string& peer, proto::TransferState state,
                    const std::string& source = "/tmp/user-file") {
    store::outbound::NewOutboundItem item;
    item.peer_id = peer;
    item.name = "n";
    item.hash_hex = "h";
    item.source = source;
    auto id = store::outbound::create_and_enqueue(conn(), item, "local");
    EXPECT_TRUE(id);
    EXPECT_TRUE(store::outbound::set_state(conn(), *id, state));
    return *id;
  }
  std::vector<std::string> audit_rows() {
    std::vector<std::string> out;
    auto events = store::audit::list(conn());
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<store::AuditEvent>{})) {
      out.push_back(e.actor + " " + e.kind + " " + e.item_id.value_or("-") + " " + e.outcome);
    }
    return out;
  }

  // Records an offer from p1 and writes the content in one chunk.
  proto::Offer receive(const std::string& id, proto::ItemKind kind, const core::Bytes& content,
                       const support::ItemOptions& options = {}) {
    auto offer = support::offer_for(id, kind, content, options);
    EXPECT_TRUE(port().create_inbound(offer, "p1", "p1"));
    EXPECT_TRUE(port().append_inbound_chunk(id, 0, content));
    return offer;
  }
  std::optional<std::string> wrapped_key(const std::string& id) {
    return store::inbox::get(conn(), id).value()->wrapped_dek;
  }
  std::filesystem::path payload_file(const std::string& id) {
    return dir_ / "payloads" / (id + ".bin");
  }
  // A new record in place of the old one, as after a restart; the old one records the count of
  // an item it was receiving as it goes.
  void reopen() {
    record_.reset();
    record_.emplace(open_record(dir_.path(), identity_));
  }
  void sql(const std::string& text) {
    auto r = conn().execute_batch(text);
    ASSERT_TRUE(r) << r.error().message();
  }

  store::testing::TempDir dir_;
  crypto::Identity identity_ = crypto::Identity::generate();
  std::optional<SqliteStore> record_;
};

}  // namespace yarvo::daemon
