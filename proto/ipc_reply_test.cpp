/*
 * Checks that replies and pushed events come out as exact compact JSON strings, compared byte for
 * byte. The tests cover every result kind, escaped and invalid text in errors, transfer states
 * written as names, each event shape and the escaping of control and non-ASCII characters.
 * EveryResultKind marks the variant index each case produces and fails for any index left
 * unmarked. Adding an alternative to IpcResult::Case therefore fails that test until a case for it
 * is added here.
 */
#include "proto/ipc_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yarvo::proto {
namespace {

// The result converts implicitly into the success side of IpcOutcome, so a test can pass any
// result alternative straight in.
std::string ok(const std::string& id, IpcResult result) {
  return IpcResponse{RequestId(id), std::move(result)}.to_json();
}

// The reply around a result, as the tests below spell it out.
std::string reply(std::string_view result_json) {
  // Fixes the request id to "1", the id EveryResultKind passes to ok, so both sides of each
  // comparison wrap the same result in the same envelope.
  return R"({"request_id":"1","outcome":{"outcome":"ok","value":)" + std::string(result_json) +
         "}}";
}

TEST(IpcReplyWrite, ExactDocuments) {
  // Ack carries no fields, so its result object has only the "result" key and no "value" key;
  // provider_auth_pending below is written the same way, and an empty request id is still written
  // as "".
  EXPECT_EQ(ok("7", {IpcResult::Ack{}}),
            R"({"request_id":"7","outcome":{"outcome":"ok","value":{"result":"ack"}}})");
  EXPECT_EQ(ok("", {IpcResult::ProviderAuthPending{}}),
            R"({"request_id":"","outcome":{"outcome":"ok","value":)"
            R"({"result":"provider_auth_pending"}}})");
  // A quotation mark in the request id and a quotation mark plus newline in the message check that
  // both strings are escaped, as \" and \n.
  const IpcResponse failed{RequestId("x\"y"),
                           std::unexpected(YarvoError{ErrorCode::ItemNotFound, "no \"item\"\n"})};
  EXPECT_EQ(failed.to_json(), R"({"request_id":"x\"y","outcome":{"outcome":"err","error":)"
                              R"({"code":"item_not_found","message":"no \"item\"\n"}}})");
  // The lone byte 0xFF is not valid UTF-8; the expected output has EF BF BD in its place, the
  // UTF-8 encoding of U+FFFD, so a bad message still yields a valid document.
  const IpcResponse invalid_utf8{RequestId("r"),
                                 std::unexpected(YarvoError{ErrorCode::Internal, "bad \xFF"})};
  EXPECT_EQ(invalid_utf8.to_json(),
            "{\"request_id\":\"r\",\"outcome\":{\"outcome\":\"err\",\"error\":"
            "{\"code\":\"internal\",\"message\":\"bad \xEF\xBF\xBD\"}}}");
}

// Each row pairs one result with its exact "result"/"value" JSON; kinds with optional fields
// appear more than once so that both the present and the absent form are checked.
TEST(IpcReplyWrite, EveryResultKind) {
  struct Case {
    IpcResult result;
    std::string json;
  };
  // List elements are kept as shared fragments; an empty optional is written as an explicit null,
  // never left out.
  const std::string roster_peer =
      R"({"peer_id":"p","display_name":"Bo","paired_at_millis":5,"fingerprint_short":"ab",)"
      R"("reachable":true,"last_seen_millis":null})";
  // UINT64_MAX must come out as the full decimal 18446744073709551615, and a negative millisecond
  // time such as -1 stays signed.
  const std::string inbox_item =
      R"({"item_id":"i","peer_id":"p","origin_display_name":"Bo","kind":"secret","name":"n",)"
      R"("state":"transferring","size_bytes":18446744073709551615,"is_burn_after_read":true,)"
      R"("hash_hex":null,"received_at_millis":-1,"expires_at_millis":null})";
  const std::string sent_item =
      R"({"item_id":"i","peer_id":"p","peer_display_name":"Bo","name":"n","hash_hex":"00",)"
      R"("kind":"message","state":"queued","size_bytes":0,"queued_at_millis":3,)"
      R"("last_attempt_at_millis":null,"last_error":null})";
  const Case cases[] = {
      {{DaemonStatus{2, 1, true, false, true, "1.0.1"}},
       R"({"result":"status","value":{"protocol_version":2,"ipc_protocol_version":1,)"
       R"("discovery_ok":true,"transport_ok":false,"store_ok":true,"daemon_version":"1.0.1"}})"},
      {{IpcResult::Ack{}}, R"({"result":"ack"})"},
      {{std::vector<RosterPeerView>{{"p", "Bo", 5, "ab", true, std::nullopt}}},
       R"({"result":"roster_list","value":[)" + roster_peer + "]}"},
      {{IpcResult::RosterExport{R"({"entries":[]})"}},
       R"({"result":"roster_export","value":{"signed_roster_json":"{\"entries\":[]}"}})"},
      {{RosterImportSummaryView{"ff", 3, 2, 1}},
       R"({"result":"roster_import","value":{"signer_verifying_key_hex":"ff","peer_count":3,)"
       R"("added":2,"skipped_existing":1}})"},
      {{IpcResult::Send{"0190-x"}}, R"({"result":"send","value":{"item_id":"0190-x"}})"},
      {{std::vector<InboxItemView>{}}, R"({"result":"inbox_list","value":[]})"},
      {{std::vector<InboxItemView>{{"i", "p", "Bo", ItemKind::Secret, "n",
                                    TransferState::Transferring, UINT64_MAX, true, std::nullopt, -1,
                                    std::nullopt}}},
       R"({"result":"inbox_list","value":[)" + inbox_item + "]}"},
      {{IpcResult::Open{"aGk="}}, R"({"result":"open","value":{"content_base64":"aGk="}})"},
      {{IpcResult::Saved{UINT64_MAX}},
       R"({"result":"saved","value":{"size_bytes":18446744073709551615}})"},
      {{IpcResult::ExportSealed{"AA=="}},
       R"({"result":"export_sealed","value":{"blob_base64":"AA=="}})"},
      {{SealedImportView{"i", "o", ItemKind::File, "f.txt", 12}},
       R"({"result":"import_sealed","value":{"item_id":"i","origin_peer_id":"o","kind":"file",)"
       R"("name":"f.txt","size_bytes":12}})"},
      {{IdentityView{"fp", "aa", "age1", "me", 47821, "/d", 2, true}},
       R"({"result":"identity","value":{"fingerprint":"fp","signing_key_hex":"aa",)"
       R"("sealing_key":"age1","display_name":"me","listen_port":47821,"data_dir":"/d",)"
       R"("protocol_version":2,"auto_accept_from_roster":true}})"},
      {{std::vector<SentItemView>{{"i", "p", "Bo", "n", "00", ItemKind::Message,
                                   TransferState::Queued, 0, 3, std::nullopt, std::nullopt}}},
       R"({"result":"sent_list","value":[)" + sent_item + "]}"},
      {{std::vector<AuditEventView>{{"a1", "local", "item.queued", std::nullopt, INT64_MIN, "ok"},
                                    {"a2", "peer", "item.opened", "i", INT64_MAX, "done"}}},
       R"({"result":"audit_list","value":[{"id":"a1","actor":"local","kind":"item.queued",)"
       R"("item_id":null,"occurred_at_millis":-9223372036854775808,"outcome":"ok"},)"
       R"({"id":"a2","actor":"peer","kind":"item.opened","item_id":"i",)"
       R"("occurred_at_millis":9223372036854775807,"outcome":"done"}]})"},
      {{PairBeginView{"pid", std::nullopt, std::nullopt}},
       R"({"result":"pair_begin","value":{"pairing_id":"pid","listen_addr":null,"code":null}})"},
      {{PairBeginView{"pid", "10.0.0.1:5000", "123456"}},
       R"({"result":"pair_begin","value":{"pairing_id":"pid","listen_addr":"10.0.0.1:5000",)"
       R"("code":"123456"}})"},
      {{PairStatusView{}},
       R"({"result":"pair_status","value":{"phase":"awaiting_peer","phrase":null,)"
       R"("peer_fingerprint":null,"peer_display_name":null,"error":null}})"},
      {{PairStatusView{PairPhase::AwaitingConfirmation, "a b c d", "fp", "Bo", std::nullopt}},
       R"({"result":"pair_status","value":{"phase":"awaiting_confirmation","phrase":"a b c d",)"
       R"("peer_fingerprint":"fp","peer_display_name":"Bo","error":null}})"},
      {{PairStatusView{PairPhase::Done, {}, {}, {}, {}}},
       R"({"result":"pair_status","value":{"phase":"done","phrase":null,)"
       R"("peer_fingerprint":null,"peer_display_name":null,"error":null}})"},
      {{PairStatusView{PairPhase::Failed, {}, {}, {}, "timed out"}},
       R"({"result":"pair_status","value":{"phase":"failed","phrase":null,)"
       R"("peer_fingerprint":null,"peer_display_name":null,"error":"timed out"}})"},
      {{std::vector<MessageThreadView>{{"p", "Bo", false, "hi", 9, 4}}},
       R"({"result":"message_threads","value":[{"peer_id":"p","display_name":"Bo",)"
       R"("reachable":false,"last_body":"hi","last_at_millis":9,"count":4}]})"},
      {{std::vector<MessageView>{{"i", "p", true, "hi", TransferState::Opened, -1}}},
       R"({"result":"message_thread","value":[{"item_id":"i","peer_id":"p","outbound":true,)"
       R"("body":"hi","state":"opened","at_millis":-1}]})"},
      {{ProviderStatusView{"github", true, false, "octo"}},
       R"({"result":"provider_status","value":{"provider":"github","connected":true,)"
       R"("enabled":false,"login":"octo"}})"},
      {{ProviderAuthView{"ABCD-1234", "https://github.com/login/device", 5, 900}},
       R"({"result":"provider_auth","value":{"user_code":"ABCD-1234",)"
       R"("verification_uri":"https://github.com/login/device","interval_secs":5,)"
       R"("expires_in_secs":900}})"},
      {{IpcResult::ProviderAuthPending{}}, R"({"result":"provider_auth_pending"})"},
      {{GistPublishedView{"https://gist.github.com/x", "x"}},
       R"({"result":"gist_published","value":{"url":"https://gist.github.com/x","id":"x"}})"},
      {{RosterFetchPreviewView{"ff", false, 0, 0, {}}},
       R"({"result":"roster_fetch_preview","value":{"signer_verifying_key_hex":"ff",)"
       R"("known_signer":false,"adds":0,"already_present":0,"entries":[]}})"},
      {{RosterFetchPreviewView{"ff", true, 1, 1, {{"p", "Bo", true}, {"q", "Al", false}}}},
       R"({"result":"roster_fetch_preview","value":{"signer_verifying_key_hex":"ff",)"
       R"("known_signer":true,"adds":1,"already_present":1,"entries":[)"
       R"({"peer_id":"p","display_name":"Bo","already_present":true},)"
       R"({"peer_id":"q","display_name":"Al","already_present":false}]}})"},
      {{RemoteJobView{"j"}}, R"({"result":"remote_job","value":{"job_id":"j"}})"},
      {{RemoteJobStatusView{"j", "queued", std::nullopt, std::nullopt, std::nullopt}},
       R"({"result":"remote_job_status","value":{"job_id":"j","phase":"queued",)"
       R"("result_url":null,"result_summary":null,"error":null}})"},
      {{RemoteJobStatusView{"j", "done", "u", "s", "e"}},
       R"({"result":"remote_job_status","value":{"job_id":"j","phase":"done",)"
       R"("result_url":"u","result_summary":"s","error":"e"}})"},
  };
  // One flag per variant alternative, sized from the variant itself so that a new alternative adds
  // a flag that starts false.
  std::vector<bool> covered(std::variant_size_v<IpcResult::Case>, false);
  for (const auto& c : cases) {
    EXPECT_EQ(ok("1", c.result), reply(c.json));
    // The variant index of the result names the kind that this row covered.
    covered[c.result.value.index()] = true;
  }
  // The streamed index tells which result kind has no row in the table.
  for (size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "result kind " << i;
}

// The names are listed in enumerator order, because the loop casts the array position i to
// TransferState; for example, position 3 must be written as "transferring".
TEST(IpcReplyWrite, TransferStatesAndKindsAsText) {
  const char* states[] = {"queued",    "offered", "accepted", "transferring",
                          "delivered", "opened",  "expired",  "failed"};
  for (size_t i = 0; i < std::size(states); ++i) {
    json::Writer w;
    // MessageView serves only as a carrier: it has a single state field and little else to write.
    write_json(w, MessageView{"", "", false, "", static_cast<TransferState>(i), 0});
    EXPECT_EQ(w.str(), std::string(R"({"item_id":"","peer_id":"","outbound":false,"body":"",)") +
                           R"("state":")" + states[i] + R"(","at_millis":0})");
  }
}

// Events are written as {"event":…,"params":…}. An absent id becomes null, while an empty id stays
// "", so the two cases differ on the wire.
TEST(IpcEventWrite, ExactDocuments) {
  struct Case {
    IpcEvent event;
    std::string json;
  };
  const Case cases[] = {
      {{IpcEvent::Changed{IpcResource::Roster, std::nullopt}},
       R"({"event":"changed","params":{"resource":"roster","id":null}})"},
      {{IpcEvent::Changed{IpcResource::Transfer, "i"}},
       R"({"event":"changed","params":{"resource":"transfer","id":"i"}})"},
      {{IpcEvent::Changed{IpcResource::Message, ""}},
       R"({"event":"changed","params":{"resource":"message","id":""}})"},
      {{IpcEvent::Changed{IpcResource::Peer, std::nullopt}},
       R"({"event":"changed","params":{"resource":"peer","id":null}})"},
      {{IpcEvent::Changed{IpcResource::Audit, std::nullopt}},
       R"({"event":"changed","params":{"resource":"audit","id":null}})"},
      {{IpcEvent::Changed{IpcResource::Provider, std::nullopt}},
       R"({"event":"changed","params":{"resource":"provider","id":null}})"},
      {{IpcEvent::Progress{"i", 0, 0}},
       R"({"event":"progress","params":{"item_id":"i","bytes":0,"total":0}})"},
      {{IpcEvent::Progress{"i", 32768, UINT64_MAX}},
       R"({"event":"progress","params":{"item_id":"i","bytes":32768,)"
       R"("total":18446744073709551615}})"},
  };
  // Events have no request id or outcome around them, so to_json is compared against the table
  // directly.
  for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);
}

TEST(IpcReplyWrite, TextEscaping) {
  // A tab, U+0001, a quotation mark, a solidus, U+007F and a non-ASCII letter.
  const IpcEvent e{IpcEvent::Changed{IpcResource::Transfer, "\t\x01\"/\x7f\xC3\xA9"}};
  EXPECT_EQ(e.to_json(),
            "{\"event\":\"changed\",\"params\":{\"resource\":\"transfer\","
            "\"id\":\"\\t\\u0001\\\"/\x7f\xC3\xA9\"}}");
}

}  // namespace
}  // namespace yarvo::proto
