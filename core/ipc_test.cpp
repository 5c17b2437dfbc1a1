// test-deps: yarvo_test_support
// The request dispatcher against the in-memory store: the version check, the inline handlers and
// their error mapping, status and identity, the refusals, and the short fingerprint.
#include "core/ipc.h"

#include <gtest/gtest.h>

#include "tests/support/ipc_requests.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"

namespace yarvo::core {
namespace {

using proto::ErrorCode;
using proto::IpcRequest;
using support::MemoryStore;

// These identity values reappear verbatim in the JSON that IdentityCopiesTheRuntimeIdentity
// expects. The brace order puts the data directory before port 47821 and ends with auto-accept
// off.
RuntimeStatus sample_status() {
  RuntimeStatus s;
  s.identity = {
      "0123456789abcdef", std::string(64, 'a'), "age1recipient", "laptop", "/data", 47821, false};
  return s;
}

// Hands its store and source to support::IpcRequests and fills that base's request_id_ and
// status_. Every response below is therefore expected to echo "req-1" and to draw its status and
// identity from sample_status.
class Dispatcher : public ::testing::Test, public support::IpcRequests {
 protected:
  Dispatcher() : IpcRequests(store_, source_) {
    request_id_ = "req-1";
    status_ = sample_status();
  }
  // Expects the request to succeed with an Ack result. A failed ASSERT here returns only from this
  // helper, so the calling test carries on.
  void ok(IpcRequest::Case request) {
    auto r = call(std::move(request));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(std::holds_alternative<proto::IpcResult::Ack>(r->value));
  }
  // Creates a 10-byte inbound file item from peer1 and sets its state directly. A test can then
  // start from Delivered or Transferring without walking through the transitions.
  void inbound(const std::string& id, TransferState state) {
    auto offer = support::offer_for(id, ItemKind::File, support::make_content(10));
    ASSERT_TRUE(store_.create_inbound(offer, "peer1", "peer1"));
    ASSERT_TRUE(store_.set_inbound_state(id, state));
  }

  MemoryStore store_;
  support::NoSource source_;
};

// Versions 0 and 2 lie on either side of the daemon's 1. A quit, a status read and a
// state-changing accept are all refused with the same code and a message naming both versions,
// while the request id is still echoed.
TEST_F(Dispatcher, OtherProtocolVersionsAreRefusedBeforeAnythingRuns) {
  inbound("in-1", TransferState::Offered);
  // Taken after setup, so the later comparison counts only writes made while dispatching.
  uint64_t writes = store_.write_count();
  for (uint16_t version : {0, 2}) {
    for (IpcRequest::Case request :
         {IpcRequest::Case{IpcRequest::Quit{}}, IpcRequest::Case{IpcRequest::Status{}},
          IpcRequest::Case{IpcRequest::InboxAccept{"in-1"}}}) {
      auto r = respond(request, version);
      EXPECT_EQ(r.request_id.text(), "req-1");
      ASSERT_FALSE(r.outcome.has_value());
      EXPECT_EQ(r.outcome.error().code, ErrorCode::ProtocolVersionMismatch);
      EXPECT_EQ(r.outcome.error().message,
                "client speaks IPC protocol " + std::to_string(version) + ", daemon speaks 1");
    }
  }
  // An unchanged write count and an item still Offered show that InboxAccept never reached its
  // handler.
  EXPECT_EQ(store_.write_count(), writes);
  EXPECT_EQ(store_.get_inbound_state("in-1").value(), TransferState::Offered);
  // On the wire an error outcome is tagged "err" and carries its code in snake case.
  EXPECT_EQ(respond(IpcRequest::Quit{}, 2).to_json(),
            R"({"request_id":"req-1","outcome":{"outcome":"err","error":{"code":)"
            R"("protocol_version_mismatch","message":"client speaks IPC protocol 2, daemon )"
            R"(speaks 1"}}})");
}

// Accept from Offered yields Accepted, and Reject from Transferring yields Failed. The refusal
// table depends on these results, because "offered" is already Accepted when it is accepted a
// second time.
TEST_F(Dispatcher, AcceptAndRejectFollowTheStateRule) {
  inbound("offered", TransferState::Offered);
  inbound("delivered", TransferState::Delivered);
  inbound("moving", TransferState::Transferring);

  ok(IpcRequest::InboxAccept{"offered"});
  EXPECT_EQ(store_.get_inbound_state("offered").value(), TransferState::Accepted);
  ok(IpcRequest::InboxReject{"moving"});
  EXPECT_EQ(store_.get_inbound_state("moving").value(), TransferState::Failed);

  struct Case {
    IpcRequest::Case request;
    ErrorCode code;
    std::string message;
  };
  // An illegal transition names both the current and the requested state. An unknown id gives
  // ItemNotFound for both accept and reject.
  const Case cases[] = {
      {IpcRequest::InboxAccept{"offered"}, ErrorCode::IllegalStateTransition,
       "illegal transition from Accepted to Accepted"},
      {IpcRequest::InboxReject{"delivered"}, ErrorCode::IllegalStateTransition,
       "illegal transition from Delivered to Failed"},
      {IpcRequest::InboxAccept{"ghost"}, ErrorCode::ItemNotFound, "no such inbox item: ghost"},
      {IpcRequest::InboxReject{"ghost"}, ErrorCode::ItemNotFound, "no such inbox item: ghost"},
  };
  for (const Case& c : cases) {
    auto e = error_of(c.request);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }

  // A store failure during the state lookup becomes Internal, with the storage-port text wrapped
  // once more in "storage error: ".
  store_.fail_operation("get_inbound_state", "disk on fire");
  auto e = error_of(IpcRequest::InboxAccept{"offered"});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "storage error: storage port error: disk on fire");
}

// Unlike the inbox handlers, abort and peer removal pass the store's refusal on as Internal with
// only the storage-port prefix; no "storage error: " is added in front.
TEST_F(Dispatcher, AbortAndPeerRemovalPassStoreRefusalsOn) {
  ASSERT_TRUE(store_.add_paired_peer({"peer1", "Alice", std::string(64, 'b'), "age1x"}));
  auto content = support::make_content(4);
  auto id = store_.create_and_enqueue_outbound(
      support::outbound_item("peer1", ItemKind::File, content, "/nowhere"), "local");
  ASSERT_TRUE(id);
  // Forcing the item to Delivered makes the store refuse the abort.
  ASSERT_TRUE(store_.set_outbound_state(*id, TransferState::Delivered));

  auto e = error_of(IpcRequest::SentAbort{*id});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message,
            "storage port error: item " + *id + " is Delivered and can no longer be aborted");

  e = error_of(IpcRequest::PeerRemove{"stranger"});
  EXPECT_EQ(e.code, ErrorCode::Internal);
  EXPECT_EQ(e.message, "storage port error: no such peer stranger");
  ok(IpcRequest::PeerRemove{"peer1"});
  EXPECT_EQ(store_.is_peer_authorized("peer1").value(), false);
}

// Without live_health, the transport flag comes from status_ and discovery reads false. Once
// live_health is set, its flags replace those, so transport_ok turns false even though
// status_.transport_ok is still true. store_ok follows is_healthy, and protocol_version is 2 while
// ipc_protocol_version is 1.
TEST_F(Dispatcher, StatusReportsLiveFlagsAndAnUnhealthyStore) {
  status_.transport_ok = true;  // fallback values, used only without live health
  // Each call dispatches a fresh Status request, so any change to status_ or to the store between
  // calls shows up in the next view.
  auto view = [&] {
    auto r = respond(IpcRequest::Status{});
    EXPECT_TRUE(r.outcome.has_value());
    return std::get<proto::DaemonStatus>(r.outcome->value);
  };
  auto s = view();
  EXPECT_EQ(s.protocol_version, 2);
  EXPECT_EQ(s.ipc_protocol_version, 1);
  EXPECT_TRUE(s.transport_ok);
  EXPECT_FALSE(s.discovery_ok);
  EXPECT_TRUE(s.store_ok);
  EXPECT_EQ(s.daemon_version, "1.0.1");

  status_.live_health = std::make_shared<LiveHealth>();
  status_.live_health->discovery_ok = true;
  // A failing is_healthy turns store_ok false instead of failing the Status request.
  store_.fail_operation("is_healthy", "database is locked");
  s = view();
  EXPECT_FALSE(s.transport_ok);
  EXPECT_TRUE(s.discovery_ok);
  EXPECT_FALSE(s.store_ok);
}

// The result copies every identity field of sample_status and adds protocol_version 2, which the
// identity initializer does not carry. The expected text also fixes the order of the JSON keys.
TEST_F(Dispatcher, IdentityCopiesTheRuntimeIdentity) {
  auto r = respond(IpcRequest::Identity{});
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_EQ(r.to_json(),
            R"({"request_id":"req-1","outcome":{"outcome":"ok","value":{"result":"identity",)"
            R"("value":{"fingerprint":"0123456789abcdef","signing_key_hex":")" +
                std::string(64, 'a') +
                R"(","sealing_key":"age1recipient","display_name":"laptop","listen_port":47821,)"
                R"("data_dir":"/data","protocol_version":2,"auto_accept_from_roster":false}}}})");
}

// Pairing, provider, config-writing and Subscribe requests are not handled by this dispatcher.
// Each comes back as Internal with a message naming the component that serves it.
TEST_F(Dispatcher, RequestsServedElsewhereAreRefused) {
  const std::string pairing =
      "pairing requests are handled by the daemon's pairing registry, not the request dispatcher";
  const std::string provider =
      "remote provider requests are handled by the daemon's provider registry, not the request "
      "dispatcher";
  struct Case {
    IpcRequest::Case request;
    std::string message;
  };
  const Case cases[] = {
      {IpcRequest::PairBegin{{proto::PairMode::Listen{"me"}}}, pairing},
      {IpcRequest::PairCancel{"p"}, pairing},
      {IpcRequest::ProviderStatus{}, provider},
      {IpcRequest::RemoteJobStatus{"j"}, provider},
      {IpcRequest::SetRemoteFeaturesEnabled{true},
       "config-writing requests are handled by the daemon's IPC server wrapper, not the request "
       "dispatcher"},
      {IpcRequest::Subscribe{},
       "Subscribe is handled by the IPC server's event stream, not the request dispatcher"},
  };
  for (const Case& c : cases) {
    auto e = error_of(c.request);
    EXPECT_EQ(e.code, ErrorCode::Internal);
    EXPECT_EQ(e.message, c.message);
  }
}

// The item id in each message comes from the first argument, "it-1", and not from the "other" held
// inside the error. AlreadyOpened maps to IllegalStateTransition, and a storage failure maps to
// Internal with both prefixes.
TEST(TransferErrorOutcome, MapsEachCaseToItsCode) {
  struct Case {
    TransferError error;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {{TransferError::AlreadyOpened{"other"}},
       ErrorCode::IllegalStateTransition,
       "item it-1 has already been opened and cannot be opened again"},
      {{TransferError::Expired{"other"}}, ErrorCode::ItemExpired, "item it-1 has expired"},
      {{TransferError::UnknownItem{"other"}}, ErrorCode::ItemNotFound, "no such inbox item: it-1"},
      {{TransferError::Storage{StoreError{"gone"}}},
       ErrorCode::Internal,
       "storage error: storage port error: gone"},
  };
  for (const Case& c : cases) {
    auto outcome = ipc::transfer_error_outcome("it-1", c.error);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
  }
}

// Hex digits are picked out, and the first eight are printed as two groups of four: "AB-cd:EF gh
// 12xyz" keeps A B c d E F 1 2 and gives "ABcd EF12". Inputs with only three or four hex digits
// fall back to their first nine characters. The accented case shows that these are counted as
// characters, not bytes, so no accented letter is split.
TEST(ShortFingerprint, PicksHexDigitsOrFallsBackToNineCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"0123456789abcdef", "0123 4567"},
      {"AB-cd:EF gh 12xyz", "ABcd EF12"},
      {"zzzz123", "zzzz123"},
      {"not-a-fingerprint", "not-a-fin"},
      {"", ""},
      {"\u00e9t\u00e9 \u00e0 1234", "\u00e9t\u00e9 \u00e0 123"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc::short_fingerprint(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yarvo::core
