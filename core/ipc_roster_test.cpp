// test-deps: yarvo_test_support
// The roster and audit requests through the dispatcher, against the in-memory store: views built
// from the store's records, and store failures mapped to their codes with the store's text.
#include "core/ipc_roster.h"

#include <gtest/gtest.h>

#include "core/ipc.h"
#include "crypto/identity.h"
#include "proto/encoding.h"
#include "tests/support/ipc_requests.h"
#include "tests/support/memory_store.h"

namespace yarvo::core {
namespace {

using proto::ErrorCode;
using proto::IpcRequest;
using proto::IpcResult;
using support::MemoryStore;

// The in-memory store neither signs nor verifies rosters; this one answers with what a test sets.
class RosterStore : public MemoryStore {
 public:
  using MemoryStore::MemoryStore;
  // Resetting exported makes the export fail with a fixed store error, and the dispatcher reports
  // that failure as Internal.
  StoreResult<std::string> export_signed_roster() override {
    if (!exported) return std::unexpected(StoreError{"no identity"});
    return *exported;
  }
  StoreResult<RosterImportSummary> import_signed_roster(std::string_view json) override {
    // The text is recorded before the outcome is chosen, so a test can see what reached the store
    // even when the import fails.
    imported_text = std::string(json);
    if (!import_result) return std::unexpected(StoreError{"signature does not verify"});
    return *import_result;
  }
  // Each unset optional makes the method beside it fail.
  std::optional<std::string> exported;
  std::optional<RosterImportSummary> import_result;
  std::string imported_text;
};

// The store's clock reads this global, so each test that checks times sets it before pairing or
// recording. It is not reset between tests.
int64_t g_now = 1000;

// A pair_complete request for a machine under its own keys.
IpcRequest::PairComplete pairing_of(const crypto::Identity& id, const std::string& name) {
  // Uses the machine's fingerprint as its peer id and its sealing recipient as the sealing key,
  // which is the form check_peer_keys accepts.
  return {id.fingerprint(), name, proto::to_hex(id.signing_public_key()),
          id.public_identity().recipient};
}

class RosterRequests : public ::testing::Test, public support::IpcRequests {
 protected:
  // Base classes are built before members, so IpcRequests gets references to store_ and source_
  // before those objects exist. self_ is declared before store_, so its fingerprint is ready here,
  // and the store uses it to refuse pairing with this machine.
  RosterRequests()
      : IpcRequests(store_, source_),
        store_(MemoryStore::Options{self_.fingerprint(), {}, [] { return g_now; }}) {}

  // Pairs through the dispatcher, so the key check in pair_complete_outcome runs.
  void pair(const crypto::Identity& id, const std::string& name) {
    auto r = call(pairing_of(id, name));
    // An ASSERT inside a helper only leaves the helper, so the test body keeps running after a
    // failed pairing.
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  crypto::Identity self_ = crypto::Identity::generate();
  crypto::Identity desk_ = crypto::Identity::generate();
  RosterStore store_;
  support::NoSource source_;
};

TEST_F(RosterRequests, ListShowsPairedPeersWithShortFingerprintsAndReachability) {
  // With no peers paired yet, the list is empty rather than an error.
  EXPECT_TRUE(result_of<std::vector<proto::RosterPeerView>>(IpcRequest::RosterList{}).empty());

  // The desk's paired_at_millis is taken from the clock at this moment.
  g_now = 5000;
  const std::string desk_id = desk_.fingerprint();
  pair(desk_, "desk");
  // A stored peer id that is no fingerprint (pair_complete would refuse it) is still listed.
  ASSERT_TRUE(store_.add_paired_peer({"xyz-12", "phone", std::string(64, 'b'), "age1x"}));
  // Marks the desk reachable and gives it the last-seen time checked below.
  store_.set_reachable(desk_id, true, 4242);

  auto views = result_of<std::vector<proto::RosterPeerView>>(IpcRequest::RosterList{});
  ASSERT_EQ(views.size(), 2u);
  // The test does not depend on the store's order, so each view is picked out by its peer id.
  auto desk = views[0].peer_id == desk_id ? views[0] : views[1];
  auto phone = views[0].peer_id == "xyz-12" ? views[0] : views[1];
  EXPECT_EQ(desk.display_name, "desk");
  // The short form is the first eight characters split into two groups of four.
  EXPECT_EQ(desk.fingerprint_short, desk_id.substr(0, 4) + " " + desk_id.substr(4, 4));
  EXPECT_EQ(desk.paired_at_millis, 5000);
  EXPECT_TRUE(desk.reachable);
  EXPECT_EQ(desk.last_seen_millis, 4242);
  EXPECT_EQ(phone.fingerprint_short, "xyz-12");  // fewer than eight hex digits
  EXPECT_FALSE(phone.reachable);
  EXPECT_EQ(phone.last_seen_millis, std::nullopt);
}

TEST_F(RosterRequests, PairCompleteAddsRenamesAndPassesRefusalsOn) {
  pair(desk_, "desk");
  // The second pairing keeps a single entry and replaces its display name.
  pair(desk_, "renamed desk");  // same keys: a rename
  auto views = result_of<std::vector<proto::RosterPeerView>>(IpcRequest::RosterList{});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].display_name, "renamed desk");

  struct Case {
    IpcRequest::PairComplete request;
    std::string message;
  };
  // Same id and signing key but a new sealing key, which the store refuses as "different keys".
  IpcRequest::PairComplete other_sealing = pairing_of(desk_, "desk");
  other_sealing.sealing_key = crypto::Identity::generate().public_identity().recipient;
  // Both refusals come from the store, because each request passes the key check.
  const Case cases[] = {
      {pairing_of(self_, "me"), "storage port error: a machine cannot pair with itself"},
      {other_sealing, "storage port error: already paired with " + desk_.fingerprint() +
                          " under different keys \u2014 remove it first"},
  };
  for (const Case& c : cases) {
    auto r = call(c.request);
    ASSERT_FALSE(r.has_value());
    // Refused pairings are reported as Internal and not as a code of their own.
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(RosterRequests, ExportReturnsTheStoreTextUnchanged) {
  // Any text the store returns is passed through exactly.
  store_.exported = R"({"peers":[],"signature":"x"})";
  EXPECT_EQ(result_of<IpcResult::RosterExport>(IpcRequest::RosterExport{}).signed_roster_json,
            *store_.exported);

  store_.exported.reset();
  auto r = call(IpcRequest::RosterExport{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "storage port error: no identity");
}

TEST_F(RosterRequests, ImportReportsTheSummaryAndRefusesWithRosterInvalid) {
  // A peer_count and skipped_existing of 2^32 + 3 show that only the low 32 bits reach the view.
  store_.import_result = RosterImportSummary{"ab12", (1ull << 32) + 3, 0, (1ull << 32) + 3};
  auto view = result_of<proto::RosterImportSummaryView>(IpcRequest::RosterImport{"{doc}"});
  // The request's JSON reaches the store byte for byte.
  EXPECT_EQ(store_.imported_text, "{doc}");
  EXPECT_EQ(view.signer_verifying_key_hex, "ab12");
  EXPECT_EQ(view.peer_count, 3u);  // low 32 bits
  EXPECT_EQ(view.added, 0u);
  EXPECT_EQ(view.skipped_existing, 3u);

  store_.import_result.reset();
  // Any import failure, here a failed signature check, is reported as RosterInvalid.
  auto r = call(IpcRequest::RosterImport{"{bad}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::RosterInvalid);
  EXPECT_EQ(r.error().message, "storage port error: signature does not verify");
}

TEST_F(RosterRequests, AuditListIsNewestFirstWithLimitAndCutOff) {
  // Three events at times 100, 200 and 300, each with the outcome text "ok-" followed by its time.
  for (int64_t t : {100, 200, 300}) {
    g_now = t;
    ASSERT_TRUE(store_.record_provider_event("provider.connect", "ok-" + std::to_string(t)));
  }
  auto rows = result_of<std::vector<proto::AuditEventView>>(IpcRequest::AuditList{10, {}});
  ASSERT_EQ(rows.size(), 3u);
  // Newest first: the row recorded last comes first.
  EXPECT_EQ(rows[0].occurred_at_millis, 300);
  EXPECT_EQ(rows[0].actor, "local");
  EXPECT_EQ(rows[0].kind, "provider.connect");
  EXPECT_EQ(rows[0].outcome, "ok-300");
  EXPECT_EQ(rows[0].item_id, std::nullopt);
  EXPECT_FALSE(rows[0].id.empty());
  EXPECT_EQ(rows[2].occurred_at_millis, 100);

  struct Case {
    uint32_t limit;
    std::optional<int64_t> before;
    std::vector<int64_t> times;
  };
  // Each case gives a limit, an optional cut-off and the times expected back, newest first.
  const Case cases[] = {
      {0, {}, {300}},         // a limit of 0 still gives one row
      {2, {}, {300, 200}},    //
      {10, 300, {200, 100}},  // strictly older than the cut-off
      {10, 100, {}},          // the oldest row's time: nothing
  };
  for (const Case& c : cases) {
    auto got =
        result_of<std::vector<proto::AuditEventView>>(IpcRequest::AuditList{c.limit, c.before});
    std::vector<int64_t> times;
    for (const auto& row : got) times.push_back(row.occurred_at_millis);
    EXPECT_EQ(times, c.times) << "limit " << c.limit;
  }

  // From here on, list_audit fails with this text, and the dispatcher reports it as Internal.
  store_.fail_operation("list_audit", "disk I/O error");
  auto r = call(IpcRequest::AuditList{10, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "storage port error: disk I/O error");
}

TEST_F(RosterRequests, ListFailureIsInternalWithTheStoreText) {
  // Makes list_roster_peers fail, so the failure never reaches the building of any view.
  store_.fail_operation("list_roster_peers", "database is locked");
  auto r = call(IpcRequest::RosterList{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "storage port error: database is locked");
}

}  // namespace
}  // namespace yarvo::core
