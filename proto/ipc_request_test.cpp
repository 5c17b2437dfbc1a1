/*
 * Unit tests of the request reader, built on a few payload builders that wrap a request in a
 * version-1 envelope with id "r" and give it in three forms: method key first, params key first
 * (the buffered order) and as positional arrays. The tests check each method of the table against
 * a value it must read to, the table's numbering, names and servers against the reader, lenient
 * envelope forms, the exact refusal reason for each bad shape, the line and column a refusal
 * names, and the nesting limits. Refusals are compared through reason(), which drops the position,
 * except in the one test about positions.
 */
#include "proto/ipc_request.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proto/encoding.h"

namespace yarvo::proto {
namespace {

using Q = IpcRequest;

// Hands the text to the reader as bytes; each test builds its payload as a string.
std::expected<IpcEnvelope, json::Error> decode(std::string_view payload) {
  return IpcEnvelope::deserialize(as_bytes(payload));
}

// The refusal reason (without position) or "" when the payload is accepted.
std::string reason(std::string_view payload) {
  // Returning "" on acceptance lets a table hold accepted and refused payloads side by side, each
  // compared against its expected reason.
  auto e = decode(payload);
  return e ? "" : e.error().reason();
}

std::string envelope(std::string_view request) {
  // The request text is pasted in raw, so callers can hand in deliberately broken JSON and it
  // lands exactly where the request value belongs.
  return R"({"ipc_protocol_version":1,"request_id":"r","request":)" + std::string(request) + "}";
}

// The request with "method" first, with "params" first, and in the array form.
std::string method_first(std::string_view method, std::string_view params) {
  return envelope(R"({"method":")" + std::string(method) + R"(","params":)" + std::string(params) +
                  "}");
}
// Here params stand before method, so the reader must hold them until it knows which method's
// record to build. Some refusals and accepted forms differ in this order (see ParameterRefusals).
std::string params_first(std::string_view method, std::string_view params) {
  return envelope(R"({"params":)" + std::string(params) + R"(,"method":")" + std::string(method) +
                  "\"}");
}
std::string array_form(std::string_view method, std::string_view params) {
  // Positional form: [version, id, [method, params]], with no keys at all.
  return R"([1,"r",[")" + std::string(method) + "\"," + std::string(params) + "]]";
}

// The exact list an unknown-method refusal carries: every wire name in table order. A new method
// must be added here at its table position.
const std::string kAllMethods =
    "one of `status`, `quit`, `roster_list`, `roster_export`, `roster_import`, `send`, "
    "`pair_complete`, `pair_begin`, `pair_status`, `pair_confirm`, `pair_cancel`, "
    "`send_inline`, `inbox_list`, `inbox_accept`, `inbox_reject`, `open`, `save_to`, "
    "`confirm_opened`, `export_sealed`, `import_sealed`, `identity`, `sent_list`, `sent_abort`, "
    "`sent_retry`, `audit_list`, `peer_remove`, `message_threads`, `message_thread`, "
    "`provider_status`, `provider_connect`, `provider_connect_poll`, `provider_disconnect`, "
    "`gist_publish`, `roster_fetch`, `roster_apply_remote`, `remote_job_status`, "
    "`set_remote_features_enabled`, `subscribe`";

struct MethodCase {
  std::string method;
  std::string params;
  IpcRequest expected;
};

// One case per method, in table order, so case i must be Method i (checked below). Params "null"
// marks a method without parameters. Values sit at edges: ttl_secs 4294967295 is the largest u32,
// before_millis is negative, pair_complete gives its keys in reverse order, pairing_id is empty,
// and roster_import carries escaped JSON inside a string.
std::vector<MethodCase> all_methods() {
  return {
      {"status", "null", {Q::Status{}}},
      {"quit", "null", {Q::Quit{}}},
      {"roster_list", "null", {Q::RosterList{}}},
      {"roster_export", "null", {Q::RosterExport{}}},
      {"roster_import",
       R"({"signed_roster_json":"{\"entries\":[]}"})",
       {Q::RosterImport{R"({"entries":[]})"}}},
      {"send",
       R"({"peer_id":"p","source_path":"/tmp/a b","name":"n","ttl_secs":4294967295,)"
       R"("is_burn_after_read":true,"notify_on_open":false})",
       {Q::Send{"p", "/tmp/a b", "n", 4294967295u, true, false}}},
      {"pair_complete",
       R"({"sealing_key":"age1x","signing_key_hex":"00ff","display_name":"Bo","peer_id":"p"})",
       {Q::PairComplete{"p", "Bo", "00ff", "age1x"}}},
      {"pair_begin",
       R"({"mode":{"role":"listen","params":{"display_name":"me"}}})",
       {Q::PairBegin{PairMode{PairMode::Listen{"me"}}}}},
      {"pair_status", R"({"pairing_id":"x"})", {Q::PairStatus{"x"}}},
      {"pair_confirm", R"({"pairing_id":"x","accept":true})", {Q::PairConfirm{"x", true}}},
      {"pair_cancel", R"({"pairing_id":""})", {Q::PairCancel{""}}},
      {"send_inline",
       R"({"peer_id":"p","name":"n","kind":"secret","content_base64":"aGk=","ttl_secs":0,)"
       R"("is_burn_after_read":false,"notify_on_open":true})",
       {Q::SendInline{"p", "n", ItemKind::Secret, "aGk=", 0, false, true}}},
      {"inbox_list", "null", {Q::InboxList{}}},
      {"inbox_accept", R"({"item_id":"i"})", {Q::InboxAccept{"i"}}},
      {"inbox_reject", R"({"item_id":"i"})", {Q::InboxReject{"i"}}},
      {"open", R"({"item_id":"i"})", {Q::Open{"i"}}},
      {"save_to", R"({"item_id":"i","destination":"/d"})", {Q::SaveTo{"i", "/d"}}},
      {"confirm_opened", R"({"item_id":"i"})", {Q::ConfirmOpened{"i"}}},
      {"export_sealed", R"({"item_id":"i"})", {Q::ExportSealed{"i"}}},
      {"import_sealed", R"({"blob_base64":"AA=="})", {Q::ImportSealed{"AA=="}}},
      {"identity", "null", {Q::Identity{}}},
      {"sent_list", "null", {Q::SentList{}}},
      {"sent_abort", R"({"item_id":"i"})", {Q::SentAbort{"i"}}},
      {"sent_retry", R"({"item_id":"i"})", {Q::SentRetry{"i"}}},
      {"audit_list", R"({"limit":10,"before_millis":-5})", {Q::AuditList{10, -5}}},
      {"peer_remove", R"({"peer_id":"p"})", {Q::PeerRemove{"p"}}},
      {"message_threads", "null", {Q::MessageThreads{}}},
      {"message_thread", R"({"peer_id":"p"})", {Q::MessageThread{"p"}}},
      {"provider_status", "null", {Q::ProviderStatus{}}},
      {"provider_connect", R"({"pat":"ghp_x"})", {Q::ProviderConnect{"ghp_x"}}},
      {"provider_connect_poll", "null", {Q::ProviderConnectPoll{}}},
      {"provider_disconnect", "null", {Q::ProviderDisconnect{}}},
      {"gist_publish", R"({"item_id":"i"})", {Q::GistPublish{"i"}}},
      {"roster_fetch", R"({"locator":"o/r/f.json"})", {Q::RosterFetch{"o/r/f.json"}}},
      {"roster_apply_remote", R"({"locator":"l"})", {Q::RosterApplyRemote{"l"}}},
      {"remote_job_status", R"({"job_id":"j"})", {Q::RemoteJobStatus{"j"}}},
      {"set_remote_features_enabled", R"({"enabled":false})", {Q::SetRemoteFeaturesEnabled{false}}},
      {"subscribe", "null", {Q::Subscribe{}}},
  };
}

TEST(IpcRequestRead, EveryMethodInEveryForm) {
  const auto cases = all_methods();
  // Fails when a method is added to the table without a case here.
  ASSERT_EQ(cases.size(), kMethodCount);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.expected.method()), i);
    EXPECT_EQ(method_name(c.expected.method()), c.method);
    // A method has a parameter record exactly when its case here gives params other than "null".
    EXPECT_EQ(has_params(c.expected.method()), c.params != "null") << c.method;
    for (const std::string& payload :
         {method_first(c.method, c.params), params_first(c.method, c.params),
          array_form(c.method, c.params)}) {
      auto e = decode(payload);
      ASSERT_TRUE(e.has_value()) << payload << ": " << e.error().message();
      EXPECT_EQ(e->ipc_protocol_version, 1);
      EXPECT_EQ(e->request_id.text(), "r");
      EXPECT_EQ(e->request, c.expected) << payload;
      // clone() must equal the original.
      EXPECT_EQ(e->request.clone(), c.expected);
    }
    // Methods without parameters are also accepted with the params key left out.
    if (c.params == "null") {
      auto bare = decode(envelope(R"({"method":")" + c.method + "\"}"));
      ASSERT_TRUE(bare.has_value()) << c.method;
      EXPECT_EQ(bare->request, c.expected);
    }
  }
}

// The method table against the reader and against who served each method by number before the
// table existed: the pairing registry 7 to 10, the provider registry 28 to 35, the configuration
// writer 36, the event stream 37 and the dispatcher every other.
TEST(IpcMethodTable, CompleteAndConsistent) {
  struct Served {
    size_t first;
    size_t last;
    Server server;
  };
  const Served elsewhere[] = {{7, 10, Server::PairingRegistry},
                              {28, 35, Server::ProviderRegistry},
                              {36, 36, Server::ConfigWriter},
                              {37, 37, Server::EventStream}};
  // 38 methods: 4 pairing, 8 provider, 1 config, 1 event stream and 24 dispatcher.
  ASSERT_EQ(kMethodCount, 38u);
  std::set<std::string_view> wire_names;
  std::set<std::string_view> case_names;
  size_t with_params = 0;
  for (size_t i = 0; i < kMethodCount; ++i) {
    const MethodInfo& m = kMethods[i];
    const auto method = static_cast<Method>(i);
    SCOPED_TRACE(std::string(m.wire_name));
    // insert reports false on a repeat, so this proves every wire name and case name is unique.
    EXPECT_TRUE(wire_names.insert(m.wire_name).second);
    EXPECT_TRUE(case_names.insert(m.case_name).second);
    EXPECT_EQ(method_name(method), m.wire_name);

    // Dispatcher unless a range above claims the number.
    Server expected = Server::Dispatcher;
    for (const Served& s : elsewhere) {
      if (i >= s.first && i <= s.last) expected = s.server;
    }
    EXPECT_EQ(served_by(method), expected);

    // The name resolves to this method's own case: a unit case is built, a record case is refused
    // under its own case name.
    const std::string name(m.wire_name);
    const std::string bare = envelope(R"({"method":")" + name + "\"}");
    // A record method refuses absent params and refuses null params under its own case name, which
    // shows the wire name resolves to that case and no other.
    if (has_params(method)) {
      ++with_params;
      EXPECT_EQ(reason(bare), "missing field `params`");
      EXPECT_EQ(
          reason(method_first(name, "null")),
          "invalid type: null, expected struct variant IpcRequest::" + std::string(m.case_name));
    } else {
      // A method without parameters reads to case i both bare and with null params.
      for (const std::string& payload : {bare, method_first(name, "null")}) {
        auto e = decode(payload);
        ASSERT_TRUE(e.has_value()) << payload;
        EXPECT_EQ(e->request.value.index(), i);
        EXPECT_EQ(e->request.method(), method);
      }
      // Even an empty object is refused as params of a method without parameters.
      EXPECT_EQ(
          reason(method_first(name, "{}")),
          "invalid type: object, expected unit variant IpcRequest::" + std::string(m.case_name));
    }
  }
  // Matches the count promised by has_params.
  EXPECT_EQ(with_params, 26u);
}

TEST(IpcRequestRead, EnvelopeForms) {
  // Leading and trailing whitespace, unknown keys before and inside request, keys in any order,
  // the method given as a one-key map with a null value, an empty id and the largest u16 version
  // are all accepted.
  auto e = decode(
      " {\"x\":[{}],\"request\":{\"method\":{\"quit\":null},\"other\":1},\"request_id\":\"\","
      "\"ipc_protocol_version\":65535} \n\t\r");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->ipc_protocol_version, 65535);
  EXPECT_EQ(e->request_id.text(), "");
  EXPECT_EQ(e->request.method(), Method::Quit);

  e = decode(R"([0,"id \u00e9",{"method":"status"}])");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ipc_protocol_version, 0);
  EXPECT_EQ(e->request_id.text(), "id \xC3\xA9");

  // Optional fields: absent and null are the same, an empty text is present.
  e = decode(method_first("audit_list", R"({"limit":3,"before_millis":null})"));
  EXPECT_EQ(e->request, (IpcRequest{Q::AuditList{3, std::nullopt}}));
  e = decode(method_first("audit_list", R"({"limit":3})"));
  EXPECT_EQ(e->request, (IpcRequest{Q::AuditList{3, std::nullopt}}));
  e = decode(method_first("provider_connect", "{}"));
  EXPECT_EQ(e->request, IpcRequest{Q::ProviderConnect{std::nullopt}});
  e = decode(method_first("provider_connect", R"({"pat":null})"));
  EXPECT_EQ(e->request, IpcRequest{Q::ProviderConnect{std::nullopt}});
  e = decode(method_first("provider_connect", R"({"pat":""})"));
  EXPECT_EQ(e->request, IpcRequest{Q::ProviderConnect{""}});
  // Unknown keys are skipped whatever they hold; escaped keys match after unescaping.
  e = decode(params_first("open", R"({"x":[1,2,3],"\u0069tem_id":"a","x":{"y":null}})"));
  EXPECT_EQ(e->request, IpcRequest{Q::Open{"a"}});
  // An escaped kind string reads like the plain one.
  e = decode(method_first("send_inline",
                          R"({"peer_id":"p","name":"n","kind":"\u0066ile","content_base64":"",)"
                          R"("ttl_secs":1,"is_burn_after_read":false,"notify_on_open":false})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<Q::SendInline>(e->request.value).kind, ItemKind::File);
}

struct Refusal {
  std::string payload;
  std::string reason;
};

TEST(IpcRequestRead, EnvelopeAndRequestRefusals) {
  const std::string status = R"({"method":"status"})";
  // The groups below are: envelope type and length; trailing text; missing, miscased and repeated
  // envelope keys; the version range and number forms (a 1.0 or 1e0 is refused even though it is
  // integral); id type; a repeated key reported before its value is read; truncation, bad escapes
  // and bytes that are not valid UTF-8, even inside a skipped value; request type; method names
  // (case and spaces matter); method values that are neither a string nor a one-key map; params on
  // methods without parameters; array requests; and missing params.
  const Refusal cases[] = {
      {"5", "invalid type: integer `5`, expected struct IpcEnvelope"},
      {"null", "invalid type: null, expected struct IpcEnvelope"},
      {"\"x\"", "invalid type: string \"x\", expected struct IpcEnvelope"},
      {"[]", "invalid length 0, expected struct IpcEnvelope with 3 elements"},
      {R"([1,"r"])", "invalid length 2, expected struct IpcEnvelope with 3 elements"},
      {R"([1,"r",{"method":"status"},4])", "trailing characters"},
      {R"({"request_id":"r","request":{"method":"status"}})",
       "missing field `ipc_protocol_version`"},
      {R"({"request":{"method":"status"},"ipc_protocol_version":1})", "missing field `request_id`"},
      {R"({"ipc_protocol_version":1,"request_id":"r"})", "missing field `request`"},
      {R"({"Ipc_protocol_version":1,"request_id":"r","request":{"method":"status"}})",
       "missing field `ipc_protocol_version`"},
      {R"({"ipc_protocol_version":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"ipc_protocol_version":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"ipc_protocol_version":1.0})", "invalid type: number `1.0`, expected u16"},
      {R"({"ipc_protocol_version":1e0})", "invalid type: number `1e0`, expected u16"},
      {R"({"ipc_protocol_version":"1"})", "invalid type: string \"1\", expected u16"},
      {R"({"ipc_protocol_version":null})", "invalid type: null, expected u16"},
      {R"({"ipc_protocol_version":1,"request_id":null})", "invalid type: null, expected a string"},
      {R"({"ipc_protocol_version":1,"request_id":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"request_id":"r","request_id":"r"})", "duplicate field `request_id`"},
      // A bad value is reported before a missing key, a repeated key before its value.
      {R"({"request_id":"r","request":{"method":"status"},"request":{,}})",
       "duplicate field `request`"},
      {envelope(status) + " {}", "trailing characters"},
      {envelope(status) + "x", "trailing characters"},
      {envelope(status).substr(0, 40), "unexpected end of input"},
      {envelope(R"({"method":"st\x"})"), "invalid escape"},
      {envelope("{\"method\":\"st\xFFtus\"}"), "invalid UTF-8 in string"},
      {envelope("{\"x\":\"\xC0\x80\",\"method\":\"status\"}"), "invalid UTF-8 in string"},
      {envelope("null"), "invalid type: null, expected adjacently tagged enum IpcRequest"},
      {envelope("\"status\""),
       "invalid type: string \"status\", expected adjacently tagged enum IpcRequest"},
      {envelope("{}"), "missing field `method`"},
      {envelope(R"({"params":null})"), "missing field `method`"},
      {envelope(R"({"params":{},"params":{}})"), "duplicate field `params`"},
      {envelope(R"({"method":"status","method":"status"})"), "duplicate field `method`"},
      {envelope(R"({"method":"status","params":null,"params":null})"), "duplicate field `params`"},
      {envelope(R"({"params":null,"method":"status","method":"quit"})"),
       "duplicate field `method`"},
      {envelope(R"({"params":null,"method":"status","params":null})"), "duplicate field `params`"},
      {envelope(R"({"method":"Status"})"), "unknown variant `Status`, expected " + kAllMethods},
      {envelope(R"({"method":"status "})"), "unknown variant `status `, expected " + kAllMethods},
      {envelope(R"({"method":""})"), "unknown variant ``, expected " + kAllMethods},
      {envelope(R"({"method":5})"), "expected value"},
      {envelope(R"({"method":null})"), "expected value"},
      {envelope(R"({"method":["status"]})"), "expected value"},
      {envelope(R"({"method":{}})"), "expected value"},
      {envelope(R"({"method":{"status":null,"quit":null}})"), "expected value"},
      {envelope(R"({"method":{"quit":{}}})"), "invalid type: object, expected unit"},
      {envelope(R"({"method":{"quit":1}})"), "invalid type: integer `1`, expected unit"},
      {envelope(R"({"method":{"Quit":null}})"), "unknown variant `Quit`, expected " + kAllMethods},
      {envelope(R"({"method":"status","params":{}})"),
       "invalid type: object, expected unit variant IpcRequest::Status"},
      {envelope(R"({"method":"status","params":[]})"),
       "invalid type: array, expected unit variant IpcRequest::Status"},
      {envelope(R"({"params":false,"method":"subscribe"})"),
       "invalid type: boolean `false`, expected unit variant IpcRequest::Subscribe"},
      {envelope("[]"), "invalid length 0, expected adjacently tagged enum IpcRequest"},
      {envelope(R"(["quit"])"), "invalid length 1, expected adjacently tagged enum IpcRequest"},
      {envelope(R"(["open"])"), "invalid length 1, expected adjacently tagged enum IpcRequest"},
      {envelope(R"(["quit",null,1])"), "trailing characters"},
      {envelope(R"([{"quit":null},null])"), "invalid type: object, expected variant identifier"},
      {envelope(R"([0,null])"), "invalid type: integer `0`, expected variant identifier"},
      {envelope(R"(["quit",{}])"), "invalid type: object, expected unit variant IpcRequest::Quit"},
      {envelope(R"({"method":"provider_connect"})"), "missing field `params`"},
      {envelope(R"({"method":"audit_list"})"), "missing field `params`"},
      {envelope(R"({"method":"open","x":1})"), "missing field `params`"},
  };
  // Only the reason is compared; positions are covered by RefusalsNameWhereReadingStopped.
  for (const auto& c : cases) EXPECT_EQ(reason(c.payload), c.reason) << c.payload;
}

// Parameter refusals: the same in both key orders and in the array form, except where the
// buffered order (params before method) accepts a wider form of a kind or a pairing role.
struct ParamsCase {
  std::string method;
  std::string params;
  std::string straight;  // refusal reason, or "" when accepted
  // The refusal reason in the params-first order, or "" when that order accepts the payload.
  std::string buffered;
};

TEST(IpcRequestRead, ParameterRefusals) {
  // The first three send fields, so later cases get past them and reach ttl_secs and the flags.
  const std::string send_head = R"("peer_id":"p","source_path":"s","name":"n",)";
  const std::string inline_head = R"("peer_id":"p","name":"n","content_base64":"",)";
  const std::string inline_tail =
      R"(,"ttl_secs":1,"is_burn_after_read":true,"notify_on_open":true)";
  // Full send_inline params where only kind varies, so each case tests kind alone.
  auto kind = [&](std::string k) {
    return "{" + inline_head + "\"kind\":" + k + inline_tail + "}";
  };
  // Wraps a pairing mode value in pair_begin params.
  auto mode = [](std::string m) { return R"({"mode":)" + m + "}"; };
  // Kind names in the order the reader lists them in a refusal.
  const std::string kinds = "one of `file`, `secret`, `message`";
  const std::string connect = R"({"addr":"h:1","code":"123456","display_name":"n"})";
  // Numbers must be integers in range: u32 ttl_secs refuses 4294967296 and -1, and i64
  // before_millis accepts -9223372036854775808 but refuses 9223372036854775808. The straight and
  // buffered reasons differ only for kinds and pairing roles. In the buffered order a kind may be
  // a map whose value is an empty object, and any other non-string, non-map kind is refused as
  // "string or map" rather than "expected value". A mode may be [index, params] with index 0 or 1,
  // a role may be a map with an empty-object value, and index 2 is refused as out of range.
  const ParamsCase cases[] = {
      {"open", R"({"item_id":"a","x":[1,2,3]})", "", ""},
      {"open", R"({"item_id":"a","item_id":5})", "duplicate field `item_id`",
       "duplicate field `item_id`"},
      {"open", "{}", "missing field `item_id`", "missing field `item_id`"},
      {"open", R"({"Item_id":"a"})", "missing field `item_id`", "missing field `item_id`"},
      {"open", R"({"item_id":null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string"},
      {"open", R"({"item_id":""})", "", ""},
      {"open", R"(["a"])", "invalid type: array, expected struct variant IpcRequest::Open",
       "invalid type: array, expected struct variant IpcRequest::Open"},
      {"open", "null", "invalid type: null, expected struct variant IpcRequest::Open",
       "invalid type: null, expected struct variant IpcRequest::Open"},
      {"provider_connect", "null",
       "invalid type: null, expected struct variant IpcRequest::ProviderConnect",
       "invalid type: null, expected struct variant IpcRequest::ProviderConnect"},
      {"send", R"({"peer_id":"p"})", "missing field `source_path`", "missing field `source_path`"},
      {"send", "{" + send_head + R"("ttl_secs":1,"notify_on_open":true})",
       "missing field `is_burn_after_read`", "missing field `is_burn_after_read`"},
      {"send", "{" + send_head + R"("ttl_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"send", "{" + send_head + R"("ttl_secs":-1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {"send", "{" + send_head + R"("ttl_secs":60.0})", "invalid type: number `60.0`, expected u32",
       "invalid type: number `60.0`, expected u32"},
      {"send", "{" + send_head + R"("ttl_secs":6e1})", "invalid type: number `6e1`, expected u32",
       "invalid type: number `6e1`, expected u32"},
      {"send", "{" + send_head + R"("ttl_secs":"60"})", "invalid type: string \"60\", expected u32",
       "invalid type: string \"60\", expected u32"},
      {"send", R"({"ttl_secs":"60"})", "invalid type: string \"60\", expected u32",
       "invalid type: string \"60\", expected u32"},
      {"set_remote_features_enabled", R"({"enabled":1})",
       "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {"set_remote_features_enabled", R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {"audit_list", R"({"limit":1,"before_millis":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"audit_list", R"({"limit":1,"before_millis":-9223372036854775808})", "", ""},
      {"audit_list", R"({"before_millis":5})", "missing field `limit`", "missing field `limit`"},
      {"audit_list", R"({"limit":1,"before_millis":null,"before_millis":5})",
       "duplicate field `before_millis`", "duplicate field `before_millis`"},
      {"audit_list", R"({"limit":1,"before_millis":"5"})",
       "invalid type: string \"5\", expected i64", "invalid type: string \"5\", expected i64"},
      {"roster_import", R"({"signed_roster_json":{"entries":[]}})",
       "invalid type: object, expected a string", "invalid type: object, expected a string"},
      {"pair_confirm", R"({"pairing_id":"x","accept":null})",
       "invalid type: null, expected a boolean", "invalid type: null, expected a boolean"},
      // Item kinds.
      {"send_inline", kind(R"("message")"), "", ""},
      {"send_inline", kind(R"("Message")"), "unknown variant `Message`, expected " + kinds,
       "unknown variant `Message`, expected " + kinds},
      {"send_inline", kind(R"("")"), "unknown variant ``, expected " + kinds,
       "unknown variant ``, expected " + kinds},
      {"send_inline", kind(R"({"file":null})"), "", ""},
      {"send_inline", kind(R"( { "secret" : null } )"), "", ""},
      {"send_inline", kind(R"({"file":{}})"), "invalid type: object, expected unit", ""},
      {"send_inline", kind(R"({"file":{"a":1}})"), "invalid type: object, expected unit",
       "invalid type: object, expected unit"},
      {"send_inline", kind(R"({"file":1})"), "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit"},
      {"send_inline", kind(R"({"file":null,"x":1})"), "expected value",
       "invalid value: object, expected map with a single key"},
      {"send_inline", kind(R"({})"), "expected value",
       "invalid value: object, expected map with a single key"},
      {"send_inline", kind(R"({"File":null})"), "unknown variant `File`, expected " + kinds,
       "unknown variant `File`, expected " + kinds},
      {"send_inline", kind("0"), "expected value",
       "invalid type: integer `0`, expected string or map"},
      {"send_inline", kind("true"), "expected value",
       "invalid type: boolean `true`, expected string or map"},
      {"send_inline", kind("null"), "expected value", "invalid type: null, expected string or map"},
      {"send_inline", kind(R"(["file"])"), "expected value",
       "invalid type: array, expected string or map"},
      // Pairing modes.
      {"pair_begin", mode(R"({"params":)" + connect + R"(,"role":"connect"})"), "", ""},
      {"pair_begin", mode(R"(["listen",{"display_name":"n"}])"), "", ""},
      {"pair_begin", mode(R"({"role":{"listen":null},"x":[],"params":{"display_name":"n"}})"), "",
       ""},
      {"pair_begin", mode(R"({"role":"connect","params":{"display_name":"n","addr":"a"}})"),
       "missing field `code`", "missing field `code`"},
      {"pair_begin", mode(R"({"role":"connect","params":{"display_name":"n"}})"),
       "missing field `addr`", "missing field `addr`"},
      {"pair_begin", mode(R"([0,{"display_name":"n"}])"),
       "invalid type: integer `0`, expected variant identifier", ""},
      {"pair_begin", mode("[1," + connect + "]"),
       "invalid type: integer `1`, expected variant identifier", ""},
      {"pair_begin", mode("[2," + connect + "]"),
       "invalid type: integer `2`, expected variant identifier",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"pair_begin", mode(R"({"role":{"connect":{}},"params":)" + connect + "}"),
       "invalid type: object, expected unit", ""},
      {"pair_begin", mode(R"({"role":{"connect":{"a":1}},"params":)" + connect + "}"),
       "invalid type: object, expected unit", "invalid type: object, expected unit"},
      {"pair_begin", mode(R"({"role":{"connect":null,"listen":null},"params":{}})"),
       "expected value", "expected value"},
      {"pair_begin", mode(R"({"role":{},"params":{}})"), "expected value", "expected value"},
      {"pair_begin", mode(R"({"role":5,"params":{}})"), "expected value", "expected value"},
      {"pair_begin", mode(R"({"role":"listen","params":["n"]})"),
       "invalid type: array, expected struct variant PairMode::Listen",
       "invalid type: array, expected struct variant PairMode::Listen"},
      {"pair_begin", mode(R"({"params":["a","b","n"],"role":"connect"})"),
       "invalid type: array, expected struct variant PairMode::Connect",
       "invalid type: array, expected struct variant PairMode::Connect"},
      {"pair_begin", mode(R"("listen")"),
       "invalid type: string \"listen\", expected adjacently tagged enum PairMode",
       "invalid type: string \"listen\", expected adjacently tagged enum PairMode"},
      {"pair_begin", mode(R"(["listen"])"),
       "invalid length 1, expected adjacently tagged enum PairMode",
       "invalid length 1, expected adjacently tagged enum PairMode"},
      {"pair_begin", mode(R"([])"), "invalid length 0, expected adjacently tagged enum PairMode",
       "invalid length 0, expected adjacently tagged enum PairMode"},
      {"pair_begin", mode(R"(["listen",{"display_name":"n"},1])"), "trailing characters",
       "trailing characters"},
      {"pair_begin", mode(R"({"role":"listen"})"), "missing field `params`",
       "missing field `params`"},
      {"pair_begin", mode(R"({"params":{"display_name":"n"}})"), "missing field `role`",
       "missing field `role`"},
      {"pair_begin", mode(R"({"role":"listen","role":"listen"})"), "duplicate field `role`",
       "duplicate field `role`"},
      {"pair_begin", mode(R"({"params":{},"params":{}})"), "duplicate field `params`",
       "duplicate field `params`"},
      {"pair_begin", mode(R"({"role":"Listen","params":{}})"),
       "unknown variant `Listen`, expected `listen` or `connect`",
       "unknown variant `Listen`, expected `listen` or `connect`"},
  };
  for (const auto& c : cases) {
    // The array form shares the straight reason, because there too the method is known before its
    // params.
    EXPECT_EQ(reason(method_first(c.method, c.params)), c.straight) << c.method << " " << c.params;
    EXPECT_EQ(reason(array_form(c.method, c.params)), c.straight) << c.method << " " << c.params;
    EXPECT_EQ(reason(params_first(c.method, c.params)), c.buffered) << c.method << " " << c.params;
  }

  // The accepted wider forms give the same values as the plain ones.
  auto e = decode(params_first("pair_begin", mode("[1," + connect + "]")));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->request,
            (IpcRequest{Q::PairBegin{PairMode{PairMode::Connect{"h:1", "123456", "n"}}}}));
  // A kind given as a map with an empty-object value reads as that kind.
  e = decode(params_first("send_inline", kind(R"({"message":{}})")));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<Q::SendInline>(e->request.value).kind, ItemKind::Message);
}

TEST(IpcRequestRead, RefusalsNameWhereReadingStopped) {
  const std::string payload =
      "{\"ipc_protocol_version\": 1,\n \"request_id\": \"r\",\n \"request\": {\"method\": "
      "\"open\",\n   \"params\": {\"item_id\": 5}}}";
  EXPECT_EQ(decode(payload).error().message(),
            "invalid type: integer `5`, expected a string at line 4 column 26");
  // A buffered value keeps the positions of the payload.
  const std::string buffered =
      "{\"ipc_protocol_version\": 1,\n \"request_id\": \"r\",\n \"request\": {\"params\": "
      "{\"item_id\": 5},\n \"method\": \"open\"}}";
  EXPECT_EQ(decode(buffered).error().message(),
            "invalid type: integer `5`, expected a string at line 3 column 36");
  // A missing key is found at the closing brace.
  EXPECT_EQ(decode(R"({"ipc_protocol_version":1,"request_id":"r"})").error().message(),
            "missing field `request` at line 1 column 43");
}

TEST(IpcRequestRead, NestingLimit) {
  // levels nested empty arrays, for example nest(2) is "[[]]".
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The envelope, the request and params are levels 1 to 3; a buffered value counts in full.
  auto buffered = [&](int levels) {
    // The deep value sits under an unknown key x in params that stand before method, so the whole
    // buffered value counts toward the limit.
    return envelope(R"({"params":{"item_id":"a","x":)" + nest(levels) + R"(},"method":"open"})");
  };
  auto straight = [&](int levels) {
    return envelope(R"({"method":"open","params":{"item_id":"a","x":)" + nest(levels) + "}}");
  };
  // In the buffered order 124 levels are accepted and 125 are refused. In the straight order, 125
  // levels under the unknown key x are skipped and accepted.
  EXPECT_EQ(reason(buffered(124)), "");
  EXPECT_EQ(reason(buffered(125)), "recursion limit exceeded");
  EXPECT_EQ(reason(straight(125)), "");
  // A value nested 127 deep through the read path itself: the buffered pairing mode.
  auto mode_levels = [&](int levels) {
    return envelope(R"({"params":{"mode":{"role":"listen","params":{"display_name":"n","x":)" +
                    nest(levels) + R"(}}},"method":"pair_begin"})");
  };
  // The boundary here is 122 accepted, 123 refused.
  EXPECT_EQ(reason(mode_levels(122)), "");
  EXPECT_EQ(reason(mode_levels(123)), "recursion limit exceeded");

  // An unknown key may hold a 64 MiB payload of nesting; it is skipped without recursion.
  const size_t half = (64u << 20) / 2 - 64;
  std::string deep = R"({"ipc_protocol_version":1,"request_id":"r","junk":)";
  deep.append(half, '[');
  deep.append(half, ']');
  deep += R"(,"request":{"method":"status"}})";
  ASSERT_LE(deep.size(), 64u << 20);
  // The junk key is unknown at envelope level, so its nesting is skipped and the request still
  // reads.
  EXPECT_EQ(reason(deep), "");
  // The same depth placed in params before method is buffered and refused at the limit.
  std::string buffered_deep = envelope(R"({"params":)" + std::string(200000, '[') +
                                       std::string(200000, ']') + R"(,"method":"status"})");
  EXPECT_EQ(reason(buffered_deep), "recursion limit exceeded");
}

}  // namespace
}  // namespace yarvo::proto
