/*
 * Encodes and decodes the item record of a sealed blob with RecordWriter and RecordReader, in a
 * fixed field order that serialize and deserialize both follow. encoded_size sizes the writer up
 * front, so serialize fills a buffer reserved to the exact length, and deserialize stops at the
 * first field that fails to read.
 */
#include "proto/blob.h"

namespace yarvo::proto {

// Sums each field's encoded width in write order. With every text and the content empty this is 58
// bytes, and the test example's texts of 36, 16, 9 and 64 bytes plus 3 content bytes bring it to
// 186.
size_t BlobManifest::encoded_size() const {
  return RecordWriter::counted_size(item_id.text().size()) +
         RecordWriter::counted_size(origin_peer_id.text().size()) + 4 +
         RecordWriter::counted_size(name.size()) + 8 + RecordWriter::counted_size(hash.size()) + 4 +
         1 + 1 + RecordWriter::counted_size(content.size());
}

std::vector<uint8_t> BlobManifest::serialize() const {
  // The writer is given the exact size, so the returned vector's capacity equals its length, as
  // the tests check.
  RecordWriter w(encoded_size());
  w.text(item_id.text());
  w.text(origin_peer_id.text());
  w.item_kind(kind);
  w.text(name);
  w.u64(size_bytes);
  w.text(hash);
  w.u32(ttl_secs);
  w.boolean(burn_after_read);
  w.boolean(notify_on_open);
  // The content is written last, so nothing in the record depends on bytes that follow it.
  w.bytes(content);
  return std::move(w).finish();
}

// Reads the fields in the order serialize wrote them and returns the first error met. Bytes left
// after the content are not looked at, so a longer buffer still decodes.
std::expected<BlobManifest, DecodeError> BlobManifest::deserialize(std::span<const uint8_t> bytes) {
  RecordReader r(bytes);
  BlobManifest m;
  auto item_id = r.text();
  if (!item_id) return std::unexpected(item_id.error());
  m.item_id = ItemId(std::move(*item_id));
  auto origin = r.text();
  if (!origin) return std::unexpected(origin.error());
  m.origin_peer_id = PeerId(std::move(*origin));
  auto kind = r.item_kind();
  if (!kind) return std::unexpected(kind.error());
  m.kind = *kind;
  auto name = r.text();
  if (!name) return std::unexpected(name.error());
  m.name = std::move(*name);
  auto size = r.u64();
  if (!size) return std::unexpected(size.error());
  m.size_bytes = *size;
  auto hash = r.text();
  if (!hash) return std::unexpected(hash.error());
  m.hash = std::move(*hash);
  auto ttl = r.u32();
  if (!ttl) return std::unexpected(ttl.error());
  m.ttl_secs = *ttl;
  auto burn = r.boolean();
  if (!burn) return std::unexpected(burn.error());
  m.burn_after_read = *burn;
  auto notify = r.boolean();
  if (!notify) return std::unexpected(notify.error());
  m.notify_on_open = *notify;
  auto content = r.bytes();
  if (!content) return std::unexpected(content.error());
  m.content = std::move(*content);
  return m;
}

}  // namespace yarvo::proto
