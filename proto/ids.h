// Identifiers of items, peers and IPC requests. Each is a distinct type around one owned text so
// that interfaces cannot confuse them; none checks the format of its text, the empty text included.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace yarvo::proto {

namespace detail {

// One text behind a distinct type; Tag only keeps the types apart.
template <class Tag>
class TextId {
 public:
  TextId() = default;
  explicit TextId(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  friend bool operator==(const TextId&, const TextId&) = default;
  friend std::strong_ordering operator<=>(const TextId&, const TextId&) = default;

 private:
  std::string text_;
};

}  // namespace detail

// The identifier of one item; a UUID version 7 when this machine created the item, otherwise the
// text its origin gave it.
using ItemId = detail::TextId<struct ItemIdTag>;
// The identifier of a peer machine: its identity fingerprint.
using PeerId = detail::TextId<struct PeerIdTag>;
// The "request_id" of an IPC request, echoed unchanged in the reply.
using RequestId = detail::TextId<struct RequestIdTag>;

// A text in double quotes with the escapes of a debug rendering: backslash before a quotation mark
// or a backslash; \t \r \n \0; other unprintable characters as \u{hex}; bytes that are not UTF-8
// as \x{hex}. Everything else, non-ASCII letters included, stays as it is.
std::string debug_quoted(std::string_view text);

// The longest item id that names a file of its own: "{id}.bin" within a 255-byte file name.
inline constexpr std::size_t kMaxFileNameItemIdBytes = 251;
// True when the id can name a file: 1 to 251 ASCII letters, digits, '-' and '_'.
bool names_a_file(std::string_view item_id);

// ItemId("…"), the rendering used inside the debug rendering of peer messages.
std::string debug_string(const ItemId& id);

}  // namespace yarvo::proto

template <class Tag>
struct std::hash<yarvo::proto::detail::TextId<Tag>> {
  size_t operator()(const yarvo::proto::detail::TextId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};
