// The in-memory store against the store conformance suite, and its test hooks.
#include "tests/support/memory_store.h"

#include <gtest/gtest.h>

#include "tests/support/store_conformance.h"

namespace yarvo::support {
namespace {

// Factory used by the conformance suite. Each store is a default MemoryStore, and peer n gets the
// id "peerN" and a 64-character signing key of 63 zeros followed by the last digit of n. For
// example, n = 12 gives id "peer12" and a key ending in "2". Only peers 1, 2 and 3 are used, so
// their keys differ.
struct MemoryStoreFactory {
  std::unique_ptr<core::Store> make() { return std::make_unique<MemoryStore>(); }
  core::NewRosterPeer peer(int n) {
    std::string id = "peer" + std::to_string(n);
    return {id, "Peer " + std::to_string(n), std::string(63, '0') + std::to_string(n % 10),
            "age1peer" + std::to_string(n)};
  }
  // Read from a default Options so the id matches the one a default-made store refuses to pair
  // with.
  std::string self_peer_id() { return MemoryStore::Options{}.self_peer_id; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StoreConformance, MemoryStoreFactory);

// In Discard mode the byte count and running hash still follow the content, but no unit is stored.
// An injected failure surfaces its text behind the "storage port error: " prefix until
// clear_failures is called.
TEST(MemoryStore, InjectedFailuresAndDiscardedPayload) {
  MemoryStore::Options options;
  options.payload = MemoryStore::Payload::Discard;
  MemoryStore store(options);
  auto content = make_content(1'000);
  ASSERT_TRUE(store.create_inbound(offer_for("x", core::ItemKind::File, content), "p", "p"));
  ASSERT_TRUE(store.append_inbound_chunk("x", 0, content));
  EXPECT_EQ(*store.inbound_bytes_received("x"), 1'000u);
  EXPECT_EQ(*store.inbound_full_hash_so_far("x"), base::sha256_hex(content));
  EXPECT_TRUE(store.stored_units("x").empty());

  store.fail_operation("get_inbound_state", "disk on fire");
  EXPECT_EQ(store.get_inbound_state("x").error().message(), "storage port error: disk on fire");
  store.clear_failures();
  EXPECT_TRUE(store.get_inbound_state("x"));
}

}  // namespace
}  // namespace yarvo::support
