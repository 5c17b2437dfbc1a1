// test-deps: yarvo_test_support
// The sending side against scripted receiver answers: positioning, numbering, cancellation,
// refusals and the chunk pause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "core/transfer.h"
#include "tests/support/channel_pair.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"
#include "tests/support/recording_channel.h"

namespace yarvo::core {
namespace {

using support::Bytes;
using enum proto::TransferState;

// The tests assume this equals the sender's chunk size; an offset of 2 * kChunk must number the
// first chunk 2.
constexpr uint64_t kChunk = 32'768;

class Sender : public ::testing::Test {
 protected:
  // Replaces the content, item and id. The store keeps earlier items, so each call in a loop
  // queues a new item.
  void queue(Bytes content, ItemKind kind = ItemKind::File) {
    content_ = std::move(content);
    item_ = support::outbound_item("bob", kind, content_, "src");
    id_ = *store_.create_and_enqueue_outbound(item_, "local");
  }

  // Queues the receiver's answers, runs the sender, and collects what it sent.
  transfer::Result<void> send(const std::vector<proto::WireMessage>& answers,
                              std::unique_ptr<ContentReader> reader = nullptr) {
    pair_ = support::make_channel_pair(std::chrono::milliseconds(500));
    for (const auto& a : answers) EXPECT_TRUE(transfer::send_message(*pair_.b, a));
    support::RecordingChannel end(*pair_.a);
    end.before_recv = before_recv_;
    if (!reader) reader = std::make_unique<support::MemoryReader>(content_);
    auto r = transfer::send_item_reporting(
        end, store_, id_, item_, std::move(reader),
        [&](std::string_view, uint64_t done, uint64_t total) {
          // Total is always the full content size, even when the transfer resumes at an offset.
          EXPECT_EQ(total, content_.size());
          progress_.push_back(done);
          if (on_progress_) on_progress_(done);
        },
        chunk_pause_);
    sent_ = end.sent;
    return r;
  }

  std::vector<proto::Chunk> chunks() const {
    std::vector<proto::Chunk> out;
    for (const auto& m : sent_)
      if (const auto* c = std::get_if<proto::Chunk>(&m)) out.push_back(*c);
    return out;
  }

  proto::Accept accept(uint64_t offset) const { return {proto::ItemId(id_), offset}; }
  proto::Delivered delivered() const { return {proto::ItemId(id_)}; }
  TransferState state() { return **store_.get_outbound_state(id_); }

  support::MemoryStore store_;
  Bytes content_;
  NewOutboundItem item_;
  std::string id_;
  support::ChannelPair pair_;
  std::vector<proto::WireMessage> sent_;
  std::vector<uint64_t> progress_;
  std::function<void(uint64_t)> on_progress_;
  std::function<void(int)> before_recv_;
  std::optional<std::chrono::milliseconds> chunk_pause_;
};

// 100 bytes fit in one chunk, so exactly Offer, Chunk and Done are sent, and the Offer carries
// every field of the item.
TEST_F(Sender, OfferCarriesTheItem) {
  queue(support::make_content(100), ItemKind::Message);
  item_.ttl_secs = 77;
  item_.burn_after_read = true;
  item_.notify_on_open = true;
  item_.name = "note";
  ASSERT_TRUE(send({accept(0), delivered()}));
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(std::get<proto::Offer>(sent_[0]),
            (proto::Offer{proto::ItemId(id_), ItemKind::Message, "note", 100, item_.hash_hex, 77,
                          true, true}));
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(std::get<proto::Done>(sent_[2]).hash, item_.hash_hex);
  EXPECT_EQ(state(), Delivered);
}

// With size 131,082, offset 0 gives chunks 0 to 4. Offset 65,536 gives chunks 2 to 4. Offset
// 32,868 starts inside chunk 1, so chunks 1 to 3 are sent. Offset equal to size gives no chunk at
// all.
TEST_F(Sender, AcceptedOffsetPositionsTheReaderAndNumbersTheChunks) {
  const uint64_t size = 4 * kChunk + 10;
  struct Case {
    uint64_t offset;
    uint64_t first_seq;
    size_t chunks;
  };
  const Case cases[] = {
      {0, 0, 5},
      {2 * kChunk, 2, 3},  // 65,536: first chunk numbered 2
      {kChunk + 100, 1, 3},
      {size, 0, 0},  // everything held: Done at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    queue(support::make_content(size));
    progress_.clear();
    ASSERT_TRUE(send({accept(c.offset), delivered()}));
    auto got = chunks();
    ASSERT_EQ(got.size(), c.chunks);
    Bytes joined;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, c.first_seq + i);
      joined.insert(joined.end(), got[i].bytes.begin(), got[i].bytes.end());
    }
    // The joined chunks must equal the content from the offset on, with no byte repeated or
    // skipped.
    EXPECT_EQ(joined, Bytes(content_.begin() + static_cast<ptrdiff_t>(c.offset), content_.end()));
    // Progress is called only when a chunk was sent.
    if (!progress_.empty()) {
      EXPECT_EQ(progress_.back(), size);
    }
    EXPECT_TRUE(std::holds_alternative<proto::Done>(sent_.back()));
    EXPECT_EQ(state(), Delivered);
  }
}

// No chunk and no progress call, but Done still follows the Offer.
TEST_F(Sender, EmptyItemSendsOfferThenDone) {
  queue({});
  ASSERT_TRUE(send({accept(0), delivered()}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::Offer>(sent_[0]));
  EXPECT_TRUE(std::holds_alternative<proto::Done>(sent_[1]));
  EXPECT_TRUE(progress_.empty());
}

// Finished items succeed without sending, cancelled ones fail without sending, and items in
// progress are offered again and end Delivered.
TEST_F(Sender, StartingState) {
  struct Case {
    TransferState state;
    bool ok;
    bool sends;
  };
  const Case cases[] = {
      {Delivered, true, false},   {Opened, true, false}, {Expired, false, false},
      {Failed, false, false},     {Offered, true, true}, {Accepted, true, true},
      {Transferring, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(proto::debug_name(c.state));
    queue(support::make_content(10));
    ASSERT_TRUE(store_.set_outbound_state(id_, c.state));
    auto r = send({accept(0), delivered()});
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(!sent_.empty(), c.sends);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "item " + id_ + " was cancelled locally");
    }
    if (c.sends) {
      EXPECT_EQ(state(), Delivered);
    }
  }
  // With no queued answers, the failure comes from the state lookup, before anything is sent.
  id_ = "missing";
  EXPECT_EQ(send({}).error().message(), "unknown item: missing");
}

// Answers naming another item are unexpected. After a wrong Accept or Reject the item stays
// Offered; after a right Accept and a wrong Delivered it stays Transferring.
TEST_F(Sender, AnswersForAnotherItemAreUnexpected) {
  queue(support::make_content(10));
  auto r = send({proto::Accept{proto::ItemId("other"), 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "received an unexpected message: Accept(Accept { item_id: ItemId(\"other\"), offset: "
            "0 })");
  EXPECT_EQ(state(), Offered);

  EXPECT_TRUE(
      send({proto::Reject{proto::ItemId("other")}}).error().is<TransferError::UnexpectedMessage>());
  EXPECT_EQ(state(), Offered);

  auto late = send({accept(0), proto::Delivered{proto::ItemId("other")}});
  EXPECT_TRUE(late.error().is<TransferError::UnexpectedMessage>());
  EXPECT_EQ(state(), Transferring);
}

// The answer is written as a raw envelope with version 3, so the version check against the local
// version 2 fails first.
TEST_F(Sender, ProtocolVersionOfTheAnswer) {
  queue(support::make_content(10));
  pair_ = support::make_channel_pair(std::chrono::milliseconds(500));
  ASSERT_TRUE(pair_.b->send(support::envelope_bytes(accept(0), 3)));
  auto r = transfer::send_item_reporting(*pair_.a, store_, id_, item_,
                                         std::make_unique<support::MemoryReader>(content_), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol version mismatch: local=2, remote=3");
}

TEST_F(Sender, RejectFailsTheItem) {
  queue(support::make_content(10));
  auto r = send({proto::Reject{proto::ItemId(id_)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the receiver declined item " + id_);
  EXPECT_EQ(state(), Failed);
}

// Content of 40 chunks. The abort comes once chunk 20 is sent, but sending goes on until the next
// cancel check, and the item ends Failed.
TEST_F(Sender, AbortDuringTheTransferStopsAtTheNextCancelCheck) {
  queue(support::make_content(40 * kChunk));
  on_progress_ = [&](uint64_t done) {
    if (done == 21 * kChunk) {  // chunk 20 sent
      ASSERT_TRUE(store_.abort_outbound(id_, "local"));
    }
  };
  auto r = send({accept(0), delivered()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "item " + id_ + " was cancelled locally");
  EXPECT_EQ(chunks().size(), 32u);  // chunks 0..31; the check before chunk 32 stops it
  EXPECT_EQ(state(), Failed);
}

// An abort before the Accept is read is caught by stream_accepted's Failed case. An abort before
// Delivered is caught by the check after it, so Delivered is never recorded.
TEST_F(Sender, AbortNoticedWhenAcceptOrDeliveredArrives) {
  for (int at_recv : {0, 1}) {
    SCOPED_TRACE(at_recv == 0 ? "before Accept" : "before Delivered");
    queue(support::make_content(100));
    before_recv_ = [&](int n) {
      if (n == at_recv) {
        ASSERT_TRUE(store_.abort_outbound(id_, "local"));
      }
    };
    auto r = send({accept(0), delivered()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TransferError::Cancelled>());
    EXPECT_EQ(state(), Failed);
  }
}

// With fail_seek false, read fails twice with EINTR and then for good; the test expects only the
// last message to be reported.
class FailingReader : public ContentReader {
 public:
  explicit FailingReader(bool fail_seek) : fail_seek_(fail_seek) {}
  std::expected<size_t, base::IoError> read(std::span<uint8_t>) override {
    if (interrupted_++ < 2) return std::unexpected(base::IoError::from_errno(EINTR));
    return std::unexpected(base::IoError{{}, "disk went away"});
  }
  std::expected<uint64_t, base::IoError> seek(uint64_t offset) override {
    if (fail_seek_) return std::unexpected(base::IoError{{}, "cannot seek"});
    return offset;
  }
  // Not used by these tests; it always reports 0.
  std::expected<uint64_t, base::IoError> seek_end() override { return 0; }

 private:
  bool fail_seek_;
  int interrupted_ = 0;
};

// Both failures come after the move to Transferring and before any chunk is sent.
TEST_F(Sender, ReaderFailuresAreLocalIoErrors) {
  queue(support::make_content(100));
  auto seek = send({accept(0)}, std::make_unique<FailingReader>(true));
  EXPECT_EQ(seek.error().message(), "local I/O error: cannot seek");
  auto read = send({accept(0)}, std::make_unique<FailingReader>(false));
  EXPECT_EQ(read.error().message(), "local I/O error: disk went away");
  EXPECT_TRUE(chunks().empty());
  EXPECT_EQ(state(), Transferring);
}

// The first state write, Queued to Offered, fails, so no Offer is sent and the item stays Queued.
TEST_F(Sender, StoreFailureKeepsTheStateReached) {
  queue(support::make_content(100));
  store_.fail_operation("set_outbound_state", "database is locked");
  auto r = send({accept(0), delivered()});
  EXPECT_EQ(r.error().message(), "storage error: storage port error: database is locked");
  EXPECT_TRUE(sent_.empty());
  store_.clear_failures();
  EXPECT_EQ(state(), Queued);
}

// Signs other than one leading '+', whitespace, suffixes, zero and values out of range are all
// refused.
TEST(ChunkDelay, ParsesOnlyPositiveDecimals) {
  using std::chrono::milliseconds;
  const std::pair<std::optional<std::string_view>, std::optional<milliseconds>> cases[] = {
      {"250", milliseconds(250)},
      {"+7", milliseconds(7)},
      {"0007", milliseconds(7)},
      {std::nullopt, std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"++5", std::nullopt},
      {"5ms", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(transfer::test_chunk_delay(text), want) << (text ? *text : "(unset)");
  }
}

// The pause follows every chunk including the last, so three chunks take at least 3 × 40 = 120 ms.
TEST_F(Sender, PausesAfterEachChunkWhenAsked) {
  queue(support::make_content(3 * kChunk));
  chunk_pause_ = std::chrono::milliseconds(40);
  auto start = std::chrono::steady_clock::now();
  auto r = send({accept(0), delivered()});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace yarvo::core
