/*
 * Turns the bytes of one client request into an IpcEnvelope: the protocol version, the request id
 * and the request itself, given either as a three-element array or as an object. The request is
 * adjacently tagged, with "method" naming the variant and "params" holding its record. Both may
 * come as a two-element array or as object keys in either order. Params that stand before their
 * method are buffered in a copied Reader and read once the method is known, with Source::buffered
 * set; that flag widens the forms accepted for an item kind and a pairing role. Parameter readers
 * are tables of function pointers built at compile time and indexed by the method's position in
 * kMethods.
 */
#include "proto/ipc_request.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>

namespace yarvo::proto {
namespace {

using json::Error;
using json::Reader;
// Every reader here either returns its value or the json::Error that the Reader built for the
// first failure.
template <class T>
using Result = std::expected<T, Error>;

// The wire names alone, as an unknown method's refusal lists them.
constexpr auto kMethodNames = [] {
  // Built at compile time from kMethods, so position i here is method index i; resolve returns
  // that position, which then selects the IpcRequest alternative.
  std::array<std::string_view, kMethodCount> names;
  for (size_t i = 0; i < kMethodCount; ++i) names[i] = kMethods[i].wire_name;
  return names;
}();

// Position 0 is Listen and 1 is Connect; read_mode_params relies on 0 meaning Listen.
constexpr std::array<std::string_view, 2> kRoleNames = {"listen", "connect"};
// read_item_kind casts the position to ItemKind, so this order must follow the enumerators of
// ItemKind.
constexpr std::array<std::string_view, 3> kKindNames = {"file", "secret", "message"};

// Type names quoted in refusals such as "invalid length 0, expected adjacently tagged enum
// IpcRequest".
constexpr std::string_view kEnvelopeType = "struct IpcEnvelope";
constexpr std::string_view kRequestType = "adjacently tagged enum IpcRequest";
constexpr std::string_view kPairModeType = "adjacently tagged enum PairMode";

// "one of `a`, `b`, `c`" for a list of names.
std::string one_of(std::span<const std::string_view> names) {
  // For {"a","b"} this gives "one of `a`, `b`"; an empty list gives just "one of ".
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The index of name among names, or the refusal "unknown variant `{}`, expected {}".
Result<size_t> resolve(const Reader& r, const std::string& name,
                       std::span<const std::string_view> names, std::string_view expected) {
  // Exact, case-sensitive comparison; the first match gives the index.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(r.fail(fmt::format("unknown variant `{}`, expected {}", name, expected)));
}

Result<size_t> resolve_method(const Reader& r, const std::string& name) {
  // The full method list is formatted once, on the first call, and reused afterwards.
  static const std::string expected = one_of(kMethodNames);
  return resolve(r, name, kMethodNames, expected);
}

Result<size_t> resolve_role(const Reader& r, const std::string& name) {
  return resolve(r, name, kRoleNames, "`listen` or `connect`");
}

Error invalid_length(const Reader& r, size_t found, std::string_view expected) {
  return r.fail(fmt::format("invalid length {}, expected {}", found, expected));
}

// The value of a one-key variant object: null, or with allow_empty_object also {}. Anything else
// is "invalid type: {}, expected unit".
Result<void> read_unit(Reader& r, bool allow_empty_object) {
  // peek looks at the next value's type without consuming it.
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (allow_empty_object && *type == json::Type::Object) {
    // A copy lets the check look inside the object without moving r. Only an empty object is
    // committed back into r; for example {"a":1} is refused with r still at the object's start.
    Reader probe = r;
    if (auto begun = probe.begin_object("unit"); !begun) return begun;
    auto key = probe.next_key();
    if (!key) return std::unexpected(key.error());
    if (*key) return std::unexpected(r.invalid_type("unit"));
    r = probe;
    return {};
  }
  // Every other shape must be null.
  return r.read_null("unit");
}

// A variant name read straight from the document: a string, or an object with exactly one key
// (the name) whose value is null. Other shapes are "expected value".
Result<size_t> read_variant_name(Reader& r,
                                 Result<size_t> (*resolve_name)(const Reader&, const std::string&),
                                 bool allow_empty_object) {
  // Peeking first lets the string form and the object form take different paths.
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (*type == json::Type::String) {
    auto name = r.read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    return resolve_name(r, *name);
  }
  // Arrays, numbers, booleans and null are all refused here.
  if (*type != json::Type::Object) return std::unexpected(r.fail("expected value"));
  if (auto begun = r.begin_object("variant identifier"); !begun) {
    return std::unexpected(begun.error());
  }
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object {} has no name to resolve, so it is refused.
  if (!*key) return std::unexpected(r.fail("expected value"));
  // The name is resolved before its value is read, so an unknown name is reported ahead of a bad
  // value.
  auto index = resolve_name(r, **key);
  if (!index) return index;
  if (auto unit = read_unit(r, allow_empty_object); !unit) return std::unexpected(unit.error());
  // The object may hold only one key; {"a":null,"b":null} fails here.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.fail("expected value"));
  return index;
}

// Where the fields of one parameter record are read from, and whether the value was buffered
// (it stood before its method), which widens the accepted forms of a kind and a pairing role.
struct Source {
  // A reference, so each read advances the caller's reader; a buffered read points at the pending
  // copy instead.
  Reader& r;
  bool buffered;
};

// Declared ahead of use: the PairMode overload of read_member needs it, while the function itself
// is defined only after read_tagged.
Result<PairMode> read_pair_mode(Source& s);

// read_record picks one overload per field type. Each reads a single value and assigns out only on
// success.
Result<void> read_member(Source& s, std::string& out) {
  auto v = s.r.read_string("a string");
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Result<void> read_member(Source& s, bool& out) {
  auto v = s.r.read_bool("a boolean");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Result<void> read_member(Source& s, uint32_t& out) {
  auto v = s.r.read_integer<uint32_t>("u32");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// Reads an optional integer into the field as a whole, so a value that read_optional_integer
// reports as absent leaves the field as nullopt.
Result<void> read_member(Source& s, std::optional<int64_t>& out) {
  auto v = s.r.read_optional_integer<int64_t>("i64");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Result<void> read_member(Source& s, std::optional<std::string>& out) {
  auto v = s.r.read_optional_string("a string");
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Forwards the buffered flag, so a kind read from buffered params accepts the wider forms of
// read_item_kind.
Result<void> read_member(Source& s, ItemKind& out) {
  auto v = read_item_kind(s.r, s.buffered);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// A PairMode member is itself an adjacently tagged value, so this nests a second read_tagged
// inside the record being read.
Result<void> read_member(Source& s, PairMode& out) {
  auto v = read_pair_mode(s);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Optional members are given to read_object as not required; every other member is marked
// required.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Pairs a wire key with the pointer to the record field it fills.
template <class R, class M>
struct Member {
  std::string_view key;
  M R::*field;
};
template <class R, class M>
Member<R, M> member(std::string_view key, M R::*field) {
  return {key, field};
}

// Reads one record by its members in declaration order; see json::read_object for the rules.
template <class R, class... M>
Result<R> read_record(Source& s, std::string_view expected, Member<R, M>... members) {
  // The record is value-initialised, so an optional key that never appears leaves its field as
  // nullopt.
  R out{};
  // fields follows the same order as members, so the index read_object passes back also picks the
  // member.
  const json::Field fields[] = {{members.key, !kIsOptional<M>}...};
  auto done = json::read_object(s.r, expected, fields, [&](size_t index) -> Result<void> {
    Result<void> result;
    size_t i = 0;
    ((i++ == index ? (void)(result = read_member(s, out.*(members.field))) : void()), ...);
    return result;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

using Q = IpcRequest;

// The members of each parameter record, in declaration order.
auto members_of(std::type_identity<Q::RosterImport>) {
  // The order of each tuple sets the index that read_object reports for a key, so it must match
  // the order given to read_record.
  return std::tuple{member("signed_roster_json", &Q::RosterImport::signed_roster_json)};
}
auto members_of(std::type_identity<Q::Send>) {
  return std::tuple{member("peer_id", &Q::Send::peer_id),
                    member("source_path", &Q::Send::source_path),
                    member("name", &Q::Send::name),
                    member("ttl_secs", &Q::Send::ttl_secs),
                    member("is_burn_after_read", &Q::Send::is_burn_after_read),
                    member("notify_on_open", &Q::Send::notify_on_open)};
}
auto members_of(std::type_identity<Q::PairComplete>) {
  return std::tuple{member("peer_id", &Q::PairComplete::peer_id),
                    member("display_name", &Q::PairComplete::display_name),
                    member("signing_key_hex", &Q::PairComplete::signing_key_hex),
                    member("sealing_key", &Q::PairComplete::sealing_key)};
}
// The mode member resolves to the PairMode overload of read_member, which starts the nested tagged
// read.
auto members_of(std::type_identity<Q::PairBegin>) {
  return std::tuple{member("mode", &Q::PairBegin::mode)};
}
auto members_of(std::type_identity<Q::PairStatus>) {
  return std::tuple{member("pairing_id", &Q::PairStatus::pairing_id)};
}
auto members_of(std::type_identity<Q::PairConfirm>) {
  return std::tuple{member("pairing_id", &Q::PairConfirm::pairing_id),
                    member("accept", &Q::PairConfirm::accept)};
}
auto members_of(std::type_identity<Q::PairCancel>) {
  return std::tuple{member("pairing_id", &Q::PairCancel::pairing_id)};
}
auto members_of(std::type_identity<Q::SendInline>) {
  return std::tuple{member("peer_id", &Q::SendInline::peer_id),
                    member("name", &Q::SendInline::name),
                    member("kind", &Q::SendInline::kind),
                    member("content_base64", &Q::SendInline::content_base64),
                    member("ttl_secs", &Q::SendInline::ttl_secs),
                    member("is_burn_after_read", &Q::SendInline::is_burn_after_read),
                    member("notify_on_open", &Q::SendInline::notify_on_open)};
}
auto members_of(std::type_identity<Q::InboxAccept>) {
  return std::tuple{member("item_id", &Q::InboxAccept::item_id)};
}
auto members_of(std::type_identity<Q::InboxReject>) {
  return std::tuple{member("item_id", &Q::InboxReject::item_id)};
}
auto members_of(std::type_identity<Q::Open>) {
  return std::tuple{member("item_id", &Q::Open::item_id)};
}
auto members_of(std::type_identity<Q::SaveTo>) {
  return std::tuple{member("item_id", &Q::SaveTo::item_id),
                    member("destination", &Q::SaveTo::destination)};
}
auto members_of(std::type_identity<Q::ConfirmOpened>) {
  return std::tuple{member("item_id", &Q::ConfirmOpened::item_id)};
}
auto members_of(std::type_identity<Q::ExportSealed>) {
  return std::tuple{member("item_id", &Q::ExportSealed::item_id)};
}
auto members_of(std::type_identity<Q::ImportSealed>) {
  return std::tuple{member("blob_base64", &Q::ImportSealed::blob_base64)};
}
auto members_of(std::type_identity<Q::SentAbort>) {
  return std::tuple{member("item_id", &Q::SentAbort::item_id)};
}
auto members_of(std::type_identity<Q::SentRetry>) {
  return std::tuple{member("item_id", &Q::SentRetry::item_id)};
}
auto members_of(std::type_identity<Q::AuditList>) {
  // limit is read as u32 and before_millis as an optional i64.
  return std::tuple{member("limit", &Q::AuditList::limit),
                    member("before_millis", &Q::AuditList::before_millis)};
}
auto members_of(std::type_identity<Q::PeerRemove>) {
  return std::tuple{member("peer_id", &Q::PeerRemove::peer_id)};
}
auto members_of(std::type_identity<Q::MessageThread>) {
  return std::tuple{member("peer_id", &Q::MessageThread::peer_id)};
}
auto members_of(std::type_identity<Q::ProviderConnect>) {
  return std::tuple{member("pat", &Q::ProviderConnect::pat)};
}
auto members_of(std::type_identity<Q::GistPublish>) {
  return std::tuple{member("item_id", &Q::GistPublish::item_id)};
}
auto members_of(std::type_identity<Q::RosterFetch>) {
  return std::tuple{member("locator", &Q::RosterFetch::locator)};
}
auto members_of(std::type_identity<Q::RosterApplyRemote>) {
  return std::tuple{member("locator", &Q::RosterApplyRemote::locator)};
}
auto members_of(std::type_identity<Q::RemoteJobStatus>) {
  return std::tuple{member("job_id", &Q::RemoteJobStatus::job_id)};
}
auto members_of(std::type_identity<Q::SetRemoteFeaturesEnabled>) {
  return std::tuple{member("enabled", &Q::SetRemoteFeaturesEnabled::enabled)};
}
// The records inside a PairMode: Listen with one field and Connect with three.
auto members_of(std::type_identity<PairMode::Listen>) {
  return std::tuple{member("display_name", &PairMode::Listen::display_name)};
}
auto members_of(std::type_identity<PairMode::Connect>) {
  return std::tuple{member("addr", &PairMode::Connect::addr),
                    member("code", &PairMode::Connect::code),
                    member("display_name", &PairMode::Connect::display_name)};
}

template <class R>
Result<R> read_members(Source& s, std::string_view expected) {
  // std::apply unpacks the member tuple into read_record's parameter pack.
  return std::apply([&](auto... members) { return read_record<R>(s, expected, members...); },
                    members_of(std::type_identity<R>{}));
}

// The parameters of method I: null for a method without parameters, its record otherwise.
template <size_t I>
Result<IpcRequest> read_params_of(Source& s) {
  using T = std::variant_alternative_t<I, IpcRequest::Case>;
  // An empty alternative is a method without parameters; here its params must be exactly null, and
  // {} is not accepted.
  if constexpr (std::is_empty_v<T>) {
    if (auto null =
            s.r.read_null(fmt::format("unit variant IpcRequest::{}", kMethods[I].case_name));
        !null) {
      return std::unexpected(null.error());
    }
    return IpcRequest{T{}};
  } else {
    // The type name in refusals names the method case, for example "struct variant
    // IpcRequest::Send".
    auto record =
        read_members<T>(s, fmt::format("struct variant IpcRequest::{}", kMethods[I].case_name));
    if (!record) return std::unexpected(record.error());
    return IpcRequest{std::move(*record)};
  }
}

// Builds the request for a method without parameters, and nullopt for a method that needs a
// record.
template <size_t I>
std::optional<IpcRequest> without_params() {
  using T = std::variant_alternative_t<I, IpcRequest::Case>;
  if constexpr (std::is_empty_v<T>) {
    return IpcRequest{T{}};
  } else {
    return std::nullopt;
  }
}

Result<IpcRequest> read_params(Source& s, size_t method) {
  // One instantiation per method index, collected at compile time; the index is always a value
  // that resolve_method or read_array_tag has already checked against kMethodCount.
  static constexpr auto kReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Result<IpcRequest> (*)(Source&), kMethodCount>{&read_params_of<I>...};
  }
  (std::make_index_sequence<kMethodCount>{});
  return kReaders[method](s);
}

// The request of a method whose "params" key is absent: complete for a method without
// parameters, nothing otherwise.
std::optional<IpcRequest> request_without_params(size_t method) {
  // A parallel table for the case where the params key never appears.
  static constexpr auto kBuilders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::optional<IpcRequest> (*)(), kMethodCount>{&without_params<I>...};
  }
  (std::make_index_sequence<kMethodCount>{});
  return kBuilders[method]();
}

// A name in the array form of an adjacently tagged value: a string; for a buffered role also its
// number.
Result<size_t> read_array_tag(Reader& r,
                              Result<size_t> (*resolve_name)(const Reader&, const std::string&),
                              bool allow_index, size_t count) {
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  // The numeric form is accepted only when allow_index is set; the number must be below count, so
  // with count 2 the value 1 passes and 2 is refused as an invalid value.
  if (allow_index && *type == json::Type::Number) {
    auto index = r.read_integer<uint64_t>("variant index 0 <= i < 2");
    if (!index) return std::unexpected(index.error());
    if (*index >= count) return std::unexpected(r.invalid_value("variant index 0 <= i < 2"));
    return static_cast<size_t>(*index);
  }
  // Only strings remain acceptable as a tag once the numeric case is ruled out.
  if (*type != json::Type::String) return std::unexpected(r.invalid_type("variant identifier"));
  auto name = r.read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  return resolve_name(r, *name);
}

Result<PairMode> read_mode_params(Source& s, size_t role) {
  // Role 0 is Listen; any other role index is Connect.
  if (role == 0) {
    auto listen = read_members<PairMode::Listen>(s, "struct variant PairMode::Listen");
    if (!listen) return std::unexpected(listen.error());
    return PairMode{std::move(*listen)};
  }
  auto connect = read_members<PairMode::Connect>(s, "struct variant PairMode::Connect");
  if (!connect) return std::unexpected(connect.error());
  return PairMode{std::move(*connect)};
}

// How one adjacently tagged value is read: the key naming its variant, the key holding the
// variant's content, the type name refusals use, how a variant name resolves, how the content of
// a variant is read and what an absent content key leaves (nothing when it is required).
template <class T>
struct Tagged {
  std::string_view type;
  std::string_view tag_key;
  std::string_view content_key;
  size_t count;
  Result<size_t> (*resolve_name)(const Reader&, const std::string&);
  Result<T> (*read_content)(Source&, size_t);
  // A null pointer means the content is always required.
  std::optional<T> (*without_content)(size_t);
};

// An adjacently tagged value: the array [tag, content], or an object with the tag and content
// keys in either order; a content standing before its tag is buffered and read once the tag is
// known.
template <class T>
Result<T> read_tagged(Source& s, const Tagged<T>& t) {
  Reader& r = s.r;
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  // The array form must hold exactly [tag, content]: [] fails with length 0, [tag] with length 1,
  // and a third element is refused as trailing characters.
  if (*type == json::Type::Array) {
    if (auto begun = r.begin_array(t.type); !begun) return std::unexpected(begun.error());
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(invalid_length(r, 0, t.type));
    auto tag = read_array_tag(r, t.resolve_name, s.buffered, t.count);
    if (!tag) return std::unexpected(tag.error());
    more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(invalid_length(r, 1, t.type));
    auto value = t.read_content(s, *tag);
    if (!value) return value;
    more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.fail("trailing characters"));
    return value;
  }
  if (*type != json::Type::Object) return std::unexpected(r.invalid_type(t.type));
  if (auto begun = r.begin_object(t.type); !begun) return std::unexpected(begun.error());
  // State carried across the keys of the object form.
  std::optional<size_t> tag;
  // A saved reader over content that arrived before its tag.
  std::optional<Reader> pending;
  std::optional<T> value;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == t.tag_key) {
      // A repeated tag is refused even if it names the same variant.
      if (tag) return std::unexpected(r.fail(fmt::format("duplicate field `{}`", t.tag_key)));
      // The buffered flag of the caller, not of the content, decides whether {"name":{}} is
      // accepted here.
      auto index = read_variant_name(r, t.resolve_name, s.buffered);
      if (!index) return std::unexpected(index.error());
      tag = *index;
      // Content seen earlier is now read from its saved copy, with buffered set to true.
      if (pending) {
        Source buffered{*pending, true};
        auto read = t.read_content(buffered, *tag);
        if (!read) return read;
        value = std::move(*read);
      }
    } else if (**key == t.content_key) {
      // A second content key is refused whether the first one was already read or only buffered.
      if (value || pending) {
        return std::unexpected(r.fail(fmt::format("duplicate field `{}`", t.content_key)));
      }
      if (tag) {
        auto read = t.read_content(s, *tag);
        if (!read) return read;
        value = std::move(*read);
      } else {
        // Consumes the value from r and keeps a reader over it for the later read.
        auto buffered = r.buffer_value();
        if (!buffered) return std::unexpected(buffered.error());
        pending.emplace(std::move(*buffered));
      }
    } else if (auto skipped = r.skip_value(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  if (!tag) return std::unexpected(r.fail(fmt::format("missing field `{}`", t.tag_key)));
  // Without content, {"method":"status"} still builds its request; for a method that needs params,
  // without_content returns nullopt and the read fails as missing `params`.
  if (!value && t.without_content) value = t.without_content(*tag);
  if (!value) return std::unexpected(r.fail(fmt::format("missing field `{}`", t.content_key)));
  return std::move(*value);
}

Result<PairMode> read_pair_mode(Source& s) {
  // Pairing params are required, so a role with no params is refused.
  static constexpr Tagged<PairMode> kPairMode = {
      kPairModeType, "role", "params", kRoleNames.size(), resolve_role, read_mode_params, nullptr};
  return read_tagged(s, kPairMode);
}

Result<IpcRequest> read_request(Reader& r) {
  static constexpr Tagged<IpcRequest> kRequest = {
      kRequestType,          "method", "params", kMethodCount, resolve_method, read_params,
      request_without_params};
  // The top level is never buffered; only content that stands before its tag is.
  Source straight{r, false};
  return read_tagged(straight, kRequest);
}

Result<IpcEnvelope> read_envelope(Reader& r) {
  IpcEnvelope envelope;
  // Fields are read by position, 0 version, 1 id and anything else the request, so the array and
  // object forms share one reader.
  auto read_field = [&](size_t index) -> Result<void> {
    switch (index) {
      case 0: {
        auto version = r.read_integer<uint16_t>("u16");
        if (!version) return std::unexpected(version.error());
        envelope.ipc_protocol_version = *version;
        return {};
      }
      case 1: {
        auto id = r.read_string("a string");
        if (!id) return std::unexpected(id.error());
        envelope.request_id = RequestId(std::move(*id));
        return {};
      }
      default: {
        auto request = read_request(r);
        if (!request) return std::unexpected(request.error());
        envelope.request = std::move(*request);
        return {};
      }
    }
  };
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (*type == json::Type::Array) {
    // Used in the invalid-length refusal; for example, a two-element array gives "invalid length
    // 2, expected struct IpcEnvelope with 3 elements".
    constexpr std::string_view kLength = "struct IpcEnvelope with 3 elements";
    if (auto begun = r.begin_array(kEnvelopeType); !begun) return std::unexpected(begun.error());
    for (size_t i = 0; i < 3; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(invalid_length(r, i, kLength));
      if (auto read = read_field(i); !read) return std::unexpected(read.error());
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // A fourth element is refused.
    if (*more) return std::unexpected(r.fail("trailing characters"));
    return envelope;
  }
  static constexpr json::Field kFields[] = {{"ipc_protocol_version"}, {"request_id"}, {"request"}};
  // The object form hands key matching to read_object, which calls read_field with each key's
  // position in kFields.
  if (auto read = json::read_object(r, kEnvelopeType, kFields, read_field); !read) {
    return std::unexpected(read.error());
  }
  return envelope;
}

}  // namespace

bool has_params(Method method) {
  // A method has params exactly when it cannot be built without them, so this reuses the same
  // table that read_tagged consults.
  return !request_without_params(static_cast<size_t>(method)).has_value();
}

std::expected<IpcEnvelope, json::Error> IpcEnvelope::deserialize(std::span<const uint8_t> payload) {
  // The payload bytes are viewed as characters without copying; the span must outlive the reader.
  Reader r(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  auto envelope = read_envelope(r);
  if (!envelope) return envelope;
  // The reader's finish step must also succeed before the envelope is returned.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return envelope;
}

// An item kind is either its name as a string or a one-key object like {"file":null}. A buffered
// read also accepts {} as the key's value and changes which refusals are given.
std::expected<ItemKind, json::Error> read_item_kind(json::Reader& r, bool buffered) {
  static const std::string expected = one_of(kKindNames);
  auto resolve_kind = [&](const std::string& name) -> Result<ItemKind> {
    auto index = resolve(r, name, kKindNames, expected);
    if (!index) return std::unexpected(index.error());
    // The position in kKindNames becomes the enumerator, so "secret" at position 1 gives ItemKind
    // value 1.
    return static_cast<ItemKind>(*index);
  };
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (*type == json::Type::String) {
    auto name = r.read_string("a string");
    if (!name) return std::unexpected(name.error());
    return resolve_kind(*name);
  }
  if (*type != json::Type::Object) {
    // Buffered reads report a plain type error; straight reads report "expected value".
    return std::unexpected(buffered ? r.invalid_type("string or map") : r.fail("expected value"));
  }
  // For example, {"file":null,"x":1} is refused here as an invalid value "map with a single key"
  // before its name is looked up, because the probe counts keys first.
  if (buffered) {
    // The number of members is judged before the name.
    Reader probe = r;
    if (auto begun = probe.begin_object("string or map"); !begun) {
      return std::unexpected(begun.error());
    }
    auto first = probe.next_key();
    if (!first) return std::unexpected(first.error());
    bool single = first->has_value();
    if (single) {
      // The first key's value is skipped so that the probe can check whether a second key follows.
      if (auto skipped = probe.skip_value(); !skipped) return std::unexpected(skipped.error());
      auto second = probe.next_key();
      if (!second) return std::unexpected(second.error());
      single = !second->has_value();
    }
    if (!single) return std::unexpected(r.invalid_value("map with a single key"));
  }
  if (auto begun = r.begin_object("string or map"); !begun) return std::unexpected(begun.error());
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.fail("expected value"));
  auto kind = resolve_kind(**key);
  if (!kind) return kind;
  // The key's value must be null, or {} when buffered.
  if (auto unit = read_unit(r, buffered); !unit) return std::unexpected(unit.error());
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  // A second key is refused for straight reads; buffered reads never reach this point with one,
  // since the probe above already refused it.
  if (*end) return std::unexpected(r.fail("expected value"));
  return kind;
}

}  // namespace yarvo::proto
