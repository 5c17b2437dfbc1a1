// Cuts an item's content into numbered pieces of a fixed size for sending. Each piece is one
// buffer of the chunk size, filled from the reader until it is full or the input ends; only the
// last piece can be shorter, and an empty piece is never produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "net/stream.h"

namespace yarvo::net {

struct ContentChunk {
  uint64_t seq = 0;
  std::vector<uint8_t> bytes;
};

class Chunker {
 public:
  // A chunk size of 0 yields the end at once. To resume at a byte offset, start the numbering at
  // the offset divided by the chunk size.
  Chunker(std::unique_ptr<Reader> reader, size_t chunk_size, uint64_t next_seq)
      : reader_(std::move(reader)), chunk_size_(chunk_size), next_seq_(next_seq) {}

  // The next chunk, a read error (the number is then not used up), or nullopt at the end of the
  // content. After the end a further call reads again.
  std::optional<std::expected<ContentChunk, IoError>> next();

  uint64_t next_seq() const { return next_seq_; }

 private:
  std::unique_ptr<Reader> reader_;
  size_t chunk_size_;
  uint64_t next_seq_;
};

}  // namespace yarvo::net
