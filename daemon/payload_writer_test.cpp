// test-deps: yarvo_test_support
// The payload writer: chunks land in order from the starting offset and are hashed in the same
// order on its thread, drain and release wait for the hashing, and a failed write is reported by
// that call and every later one.
#include "daemon/payload_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/sha256.h"
#include "store/payload.h"
#include "store/test_util.h"
#include "tests/support/items.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

// A payload file that holds `prefix`, opened for writing.
int open_with(const store::testing::TempDir& dir, const core::Bytes& prefix) {
  auto fd = store::payload::open_for_writing(dir.path(), "f1");
  EXPECT_TRUE(fd);
  EXPECT_TRUE(store::payload::write_at(*fd, dir.path(), "f1", prefix, 0));
  return *fd;
}

TEST(PayloadWriter, WritesAndHashesInOrderBehindTheCaller) {
  store::testing::TempDir dir;
  const auto prefix = support::make_content(100, 7);
  const auto content = support::make_content(3 * PayloadWriter::kGatherBytes + 123);
  for (bool drain_first : {true, false}) {
    SCOPED_TRACE(drain_first ? "drained" : "released");
    int fd = open_with(dir, prefix);
    base::Sha256 hash;
    {
      PayloadWriter writer(fd, dir.path(), "f1", prefix.size(), hash);
      // Chunks of uneven sizes, more than the writer gathers, and one larger than all of it.
      size_t first = PayloadWriter::kGatherBytes + 1;
      for (size_t at = 0, n = first; at < content.size(); at += n, n = n * 3 % 9'973 + 1) {
        auto piece = std::span(content).subspan(at, std::min(n, content.size() - at));
        ASSERT_TRUE(writer.submit(piece));
      }
      if (drain_first) {
        ASSERT_TRUE(writer.drain());
      }
    }
    ::close(fd);
    core::Bytes expected = prefix;
    expected.insert(expected.end(), content.begin(), content.end());
    EXPECT_EQ(store::payload::read_all(dir.path(), "f1").value(), expected);
    EXPECT_EQ(hash.finish_hex(), base::sha256_hex(content));
    ASSERT_TRUE(store::payload::remove(dir.path(), "f1"));
  }
}

TEST(PayloadWriter, AFailedWriteIsReportedAndStopsTheWriting) {
  store::testing::TempDir dir;
  ::close(open_with(dir, {}));
  const fs::path path = store::payload::path_for(dir.path(), "f1").value();
  int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  base::Sha256 hash;
  {
    PayloadWriter writer(read_only, dir.path(), "f1", 0, hash);
    const auto chunk = support::make_content(1'000);
    auto r = writer.submit(chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error at " + path.string() + ": Bad file descriptor");
    EXPECT_FALSE(writer.submit(chunk));
    EXPECT_FALSE(writer.drain());
  }
  ::close(read_only);
  EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace yarvo::daemon
