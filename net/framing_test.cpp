// Frames over scripted streams and over real sockets: lengths at and over the maximum, end of
// input anywhere, short and interrupted reads, timeouts and closed peers.
#include "net/framing.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <deque>
#include <thread>

namespace yarvo::net {
namespace {

using framing::read_frame_with_max;
using framing::write_frame_with_max;

// Hands out its bytes at most `step` per read, with an interrupted read before each one when
// asked, and counts what it gave away.
class ScriptedReader : public Reader {
 public:
  // Each reader owns its bytes. step caps what one read returns (SIZE_MAX means no cap), and
  // interrupt makes every other call fail with EINTR, starting with the first.
  explicit ScriptedReader(std::vector<uint8_t> data, size_t step = SIZE_MAX, bool interrupt = false)
      : data_(std::move(data)), step_(step), interrupt_(interrupt) {}

  std::expected<size_t, IoError> read(std::span<uint8_t> dst) override {
    // toggle_ flips on each call, so with interrupt on the calls go EINTR, data, EINTR, data. A
    // 304-byte frame read one byte at a time therefore takes 608 calls.
    if (interrupt_ && (toggle_ = !toggle_)) return std::unexpected(IoError::from_errno(EINTR));
    size_t n = std::min({dst.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, dst.begin());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t step_;
  bool interrupt_;
  bool toggle_ = false;
};

// Keeps a copy of each write. fail_on_write names the 1-based write that fails with EPIPE after it
// has been recorded. 0 never matches, because at least one write is already recorded when the
// count is compared.
class RecordingWriter : public Writer {
 public:
  std::expected<void, IoError> write_all(std::span<const uint8_t> src) override {
    writes.emplace_back(src.begin(), src.end());
    if (fail_on_write == writes.size()) return std::unexpected(IoError::from_errno(EPIPE));
    return {};
  }
  std::vector<std::vector<uint8_t>> writes;
  size_t fail_on_write = 0;
};

// Builds the 4 big-endian bytes of declared, then payload_bytes filler bytes (i*7, truncated to a
// byte). The two counts are independent, so a frame can claim more than it carries:
// frame_bytes(10, 5) is 00 00 00 0A and then 5 bytes, so it ends inside the payload.
std::vector<uint8_t> frame_bytes(uint32_t declared, size_t payload_bytes) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(declared >> 24),
                              static_cast<uint8_t>(declared >> 16),
                              static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
  for (size_t i = 0; i < payload_bytes; ++i) out.push_back(static_cast<uint8_t>(i * 7));
  return out;
}

// The 0xAA after an empty frame must stay unread. Consuming exactly 4 bytes shows the reader never
// reads past the frame it was asked for.
TEST(Framing, EmptyFrameConsumesOnlyTheLength) {
  auto bytes = frame_bytes(0, 0);
  bytes.push_back(0xAA);
  ScriptedReader r(bytes);
  auto f = read_frame_with_max(r, 10);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->empty());
  EXPECT_EQ(r.consumed(), 4u);
}

TEST(Framing, LengthAtMaximumReadsAndOverMaximumIsRefusedUnread) {
  auto bytes = frame_bytes(65535, 65535);
  ScriptedReader r(bytes);
  auto f = read_frame_with_max(r, 65535);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));

  // 65536 is one over the maximum. consumed() staying at 4 shows the refusal comes after the
  // length and before any payload byte.
  ScriptedReader big(frame_bytes(65536, 100));
  auto e = read_frame_with_max(big, 65535);
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().is_too_large());
  EXPECT_EQ(e.error().length, 65536u);
  EXPECT_EQ(e.error().max, 65535u);
  EXPECT_EQ(e.error().message(), "frame length 65536 exceeds the maximum of 65535 bytes");
  EXPECT_EQ(big.consumed(), 4u);

  // A length near 2^32 is judged before anything is reserved.
  ScriptedReader huge(frame_bytes(0xFFFFFFFF, 0));
  // kMaxIpcFrameBytes is 64 * 1024 * 1024 = 67108864, the figure the message reports.
  auto h = read_frame_with_max(huge, kMaxIpcFrameBytes);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "frame length 4294967295 exceeds the maximum of 67108864 bytes");
}

// The three cases are no bytes, 2 of the 4 length bytes, and a length of 10 followed by only 5
// payload bytes. Each must give the same end-of-input error and never a timeout.
TEST(Framing, EndOfInputAnywhereIsAnEofIoError) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"before any byte", {}},
      {"inside the length", {0, 0}},
      {"inside the payload", frame_bytes(10, 5)},
  };
  for (const auto& c : cases) {
    ScriptedReader r(c.bytes);
    auto f = read_frame_with_max(r, 100);
    ASSERT_FALSE(f) << c.what;
    ASSERT_TRUE(f.error().is_io()) << c.what;
    EXPECT_TRUE(f.error().io.is_eof()) << c.what;
    EXPECT_FALSE(f.error().io.is_timeout()) << c.what;
    EXPECT_EQ(f.error().message(), "io error: failed to fill whole buffer") << c.what;
  }
}

// The same 304 bytes are read whole, and one byte per call with an EINTR before each byte. Both
// must yield the same payload, so short and interrupted reads are both resumed.
TEST(Framing, ByteAtATimeWithInterruptionsGivesTheSameFrame) {
  auto bytes = frame_bytes(300, 300);
  ScriptedReader whole(bytes);
  ScriptedReader trickle(bytes, 1, true);
  auto a = read_frame_with_max(whole, 300);
  auto b = read_frame_with_max(trickle, 300);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 300u);
}

TEST(Framing, OtherReadErrorsPassThrough) {
  struct Failing : Reader {
    std::expected<size_t, IoError> read(std::span<uint8_t>) override {
      return std::unexpected(IoError::from_errno(ECONNRESET));
    }
  } r;
  auto f = read_frame_with_max(r, 10);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().io.is_connection_reset());
  EXPECT_EQ(f.error().message(), "io error: Connection reset by peer");
}

TEST(Framing, WriteChecksTheMaximumAndWritesLengthThenPayload) {
  std::vector<uint8_t> payload(65536, 0x5A);
  RecordingWriter w;
  auto e = write_frame_with_max(w, payload, 65535);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "frame length 65536 exceeds the maximum of 65535 bytes");
  EXPECT_TRUE(w.writes.empty());

  // Removing one byte leaves 65535, exactly the maximum, so the frame goes out as the length 00 00
  // FF FF and then the payload.
  payload.pop_back();
  ASSERT_TRUE(write_frame_with_max(w, payload, 65535));
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[0], (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(w.writes[1], payload);

  // The second write, the payload, fails after the length has already been sent, and the writer's
  // EPIPE is passed through.
  RecordingWriter failing;
  failing.fail_on_write = 2;
  auto f = write_frame_with_max(failing, payload, 65535);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().io.is_broken_pipe());
}

// A connected socket pair; both ends are closed by the streams.
struct SocketPair {
  // EXPECT is used because a constructor cannot return early. The descriptors go to FdStream
  // objects, which close them.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = FdStream(fds[0]);
    b = FdStream(fds[1]);
  }
  FdStream a, b;
};

TEST(FramingOverSockets, RoundTripAndCleanEndOfInput) {
  SocketPair p;
  std::vector<uint8_t> payload(200000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  // The writer runs on its own thread so the 200000-byte frame can be drained while it is being
  // written. Closing after the empty frame makes the third read meet end of input before its first
  // byte.
  std::thread writer([&] {
    EXPECT_TRUE(write_frame_with_max(p.a, payload, kMaxIpcFrameBytes));
    EXPECT_TRUE(write_frame_with_max(p.a, {}, kMaxIpcFrameBytes));
    p.a.close();
  });
  auto first = read_frame_with_max(p.b, kMaxIpcFrameBytes);
  auto second = read_frame_with_max(p.b, kMaxIpcFrameBytes);
  auto third = read_frame_with_max(p.b, kMaxIpcFrameBytes);
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, payload);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().io.is_eof());
}

TEST(FramingOverSockets, ReadTimeoutIsDistinguishable) {
  SocketPair p;
  // A 50 ms receive timeout on a socket that nobody writes to must surface as a timeout, distinct
  // from end of input.
  timeval tv{0, 50'000};
  ASSERT_EQ(::setsockopt(p.b.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto f = read_frame_with_max(p.b, 10);
  ASSERT_FALSE(f);
  ASSERT_TRUE(f.error().is_io());
  EXPECT_TRUE(f.error().io.is_timeout());
  EXPECT_FALSE(f.error().io.is_eof());
  EXPECT_EQ(f.error().message(), "io error: Resource temporarily unavailable");
}

// The process must survive writing to a peer that has closed, and the failure must come back as
// EPIPE.
TEST(FramingOverSockets, WriteToAClosedPeerIsABrokenPipeNotASignal) {
  SocketPair p;
  p.b.close();
  auto f = write_frame_with_max(p.a, std::vector<uint8_t>(10), 10);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().io.is_broken_pipe()) << f.error().message();
}

TEST(FramingOverSockets, BorrowedStreamLeavesTheDescriptorOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The borrowed stream is destroyed at the end of this block. fcntl succeeding afterwards shows
    // the descriptor is still open, and the frame it wrote is still waiting in the pipe.
    FdStream w = FdStream::borrow(fds[1]);
    EXPECT_TRUE(write_frame_with_max(w, std::vector<uint8_t>{1, 2, 3}, 10));
  }
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
  FdStream r(fds[0]);
  FdStream w(fds[1]);
  auto f = read_frame_with_max(r, 10);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace yarvo::net
