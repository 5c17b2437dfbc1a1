// The chunker: sizes and numbering of the pieces, short reads, interruptions and read errors.
#include "net/chunk.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace yarvo::net {
namespace {

// Serves `total` bytes (byte i is i mod 251), at most `step` per read; can fail once at a given
// position and interrupt every other read.
class PatternReader : public Reader {
 public:
  PatternReader(size_t total, size_t step = SIZE_MAX) : total_(total), step_(step) {}
  std::expected<size_t, IoError> read(std::span<uint8_t> dst) override {
    ++reads;
    if (interrupt && (toggle_ = !toggle_)) return std::unexpected(IoError::from_errno(EINTR));
    if (fail_at && pos_ >= *fail_at) {
      fail_at.reset();
      return std::unexpected(IoError::from_errno(EIO));
    }
    size_t n = std::min({dst.size(), step_, total_ - pos_});
    if (fail_at) n = std::min(n, *fail_at - pos_);
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((pos_ + i) % 251);
    pos_ += n;
    return n;
  }
  std::optional<size_t> fail_at;
  bool interrupt = false;
  size_t reads = 0;

 private:
  size_t total_, step_, pos_ = 0;
  bool toggle_ = false;
};

// Runs a chunker to its end; returns (seq, size) of each chunk and checks the content.
std::vector<std::pair<uint64_t, size_t>> drain(Chunker& c) {
  std::vector<std::pair<uint64_t, size_t>> out;
  size_t offset = 0;
  while (auto item = c.next()) {
    EXPECT_TRUE(*item) << item->error().message();
    if (!*item) break;
    for (size_t i = 0; i < (*item)->bytes.size(); ++i) {
      EXPECT_EQ((*item)->bytes[i], (offset + i) % 251);
    }
    offset += (*item)->bytes.size();
    out.emplace_back((*item)->seq, (*item)->bytes.size());
  }
  return out;
}

TEST(Chunker, CutsContentIntoNumberedPieces) {
  using Pieces = std::vector<std::pair<uint64_t, size_t>>;
  struct Case {
    size_t total, step, chunk;
    uint64_t first;
    Pieces pieces;
  } cases[] = {
      {70000, SIZE_MAX, 32768, 0, {{0, 32768}, {1, 32768}, {2, 4464}}},
      {70000, 1000, 32768, 0, {{0, 32768}, {1, 32768}, {2, 4464}}},
      {65536, SIZE_MAX, 32768, 0, {{0, 32768}, {1, 32768}}},
      {0, SIZE_MAX, 32768, 0, {}},
      {10, SIZE_MAX, 32768, 2, {{2, 10}}},
      {5, 1, 2, 7, {{7, 2}, {8, 2}, {9, 1}}},
  };
  for (const auto& c : cases) {
    Chunker chunker(std::make_unique<PatternReader>(c.total, c.step), c.chunk, c.first);
    EXPECT_EQ(drain(chunker), c.pieces) << c.total << "/" << c.step;
    EXPECT_FALSE(chunker.next()) << "the end again";
  }
}

TEST(Chunker, ZeroChunkSizeEndsWithoutReading) {
  auto reader = std::make_unique<PatternReader>(100);
  PatternReader* r = reader.get();
  Chunker chunker(std::move(reader), 0, 0);
  EXPECT_FALSE(chunker.next());
  EXPECT_EQ(r->reads, 0u);
}

TEST(Chunker, InterruptedReadsAreRepeated) {
  auto reader = std::make_unique<PatternReader>(100, 7);
  reader->interrupt = true;
  Chunker chunker(std::move(reader), 64, 0);
  EXPECT_EQ(drain(chunker), (std::vector<std::pair<uint64_t, size_t>>{{0, 64}, {1, 36}}));
}

TEST(Chunker, ReadErrorKeepsTheNumberForTheNextChunk) {
  auto reader = std::make_unique<PatternReader>(100, 10);
  reader->fail_at = 45;  // inside the second chunk
  Chunker chunker(std::move(reader), 32, 0);
  auto first = chunker.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->seq, 0u);
  auto failed = chunker.next();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message(), "Input/output error");
  EXPECT_EQ(chunker.next_seq(), 1u);
  // The bytes taken before the failure are gone with it; numbering goes on from 1.
  auto after = chunker.next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->seq, 1u);
  EXPECT_EQ((*after)->bytes.size(), 32u);
  EXPECT_EQ((*after)->bytes[0], 45u);
}

}  // namespace
}  // namespace yarvo::net
