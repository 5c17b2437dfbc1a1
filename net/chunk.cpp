/*
 * Fills one chunk-sized buffer per call from the reader, retrying interrupted reads, and numbers
 * each non-empty piece.
 */
#include "net/chunk.h"

namespace yarvo::net {

std::optional<std::expected<ContentChunk, IoError>> Chunker::next() {
  if (chunk_size_ == 0) return std::nullopt;
  std::vector<uint8_t> buffer(chunk_size_);
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader_->read(std::span(buffer).subspan(filled));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      // Returning before the increment leaves the number for the next call; the bytes already read
      // are lost.
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) break;
    filled += *n;
  }
  if (filled == 0) return std::nullopt;
  buffer.resize(filled);
  return ContentChunk{next_seq_++, std::move(buffer)};
}

}  // namespace yarvo::net
