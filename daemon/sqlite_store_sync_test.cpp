// test-deps: yarvo_test_support
// What reaches stable storage before the receiver answers Delivered. The sender forgets an item
// once it is acknowledged, so the payload file and the commit that records the delivery must both
// be flushed before that answer leaves, while the commits of a running transfer are not. The test
// executable defines fsync and fdatasync itself, which every caller in the process (SQLite
// included) then reaches; each flush is logged with the path it named, beside each message the
// receiver sends.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/expiry.h"
#include "core/transfer.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_test_access.h"
#include "proto/envelope.h"
#include "store/connection.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/channel_pair.h"
#include "tests/support/items.h"

namespace {

std::mutex log_mutex;
std::vector<std::string> event_log;

void log_event(std::string event) {
  std::lock_guard lock(log_mutex);
  event_log.push_back(std::move(event));
}

void log_flush(int fd) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  log_event("flush " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
}

template <typename Fn>
Fn* next_definition(const char* name) {
  return reinterpret_cast<Fn*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  log_flush(fd);
  static auto* real = next_definition<int(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  log_flush(fd);
  static auto* real = next_definition<int(int)>("fdatasync");
  return real(fd);
}

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

// Logs each message the receiver sends, by its case name.
class LoggingChannel : public core::Channel {
 public:
  explicit LoggingChannel(core::Channel& inner) : inner_(inner) {}
  std::expected<void, core::ChannelError> send(std::span<const uint8_t> message) override {
    if (auto e = proto::Envelope::deserialize(message)) {
      std::string rendering = proto::debug_string(e->message);
      log_event("send " + rendering.substr(0, rendering.find('(')));
    }
    return inner_.send(message);
  }
  std::expected<core::Bytes, core::ChannelError> recv() override { return inner_.recv(); }

 private:
  core::Channel& inner_;
};

TEST(ReceiverDurability, PayloadAndDeliveryCommitAreFlushedBeforeDeliveredLeaves) {
  store::testing::TempDir dir;
  auto conn = store::connection::open(dir / "yarvo.sqlite");
  ASSERT_TRUE(conn);
  SqliteStore receiver(std::move(*conn), dir / "payloads", crypto::Identity::generate());
  ASSERT_TRUE(store::roster::insert_peer(conn_of(receiver), "p1", "Alice", "aa", "age1x"));

  auto content = support::make_content(3 * 32'768 + 100);
  auto offer = support::offer_for("f1", proto::ItemKind::File, content);
  auto pair = support::make_channel_pair();
  ASSERT_TRUE(core::transfer::send_message(*pair.a, offer));
  for (size_t at = 0, seq = 0; at < content.size(); at += 32'768, ++seq) {
    auto piece = std::span(content).subspan(at, std::min<size_t>(32'768, content.size() - at));
    ASSERT_TRUE(core::transfer::send_chunk(*pair.a, "f1", seq, piece));
  }
  ASSERT_TRUE(core::transfer::send_done(*pair.a, "f1", offer.hash));

  {
    std::lock_guard lock(log_mutex);
    event_log.clear();
  }
  LoggingChannel channel(*pair.b);
  core::ExpiryClock clock;
  auto r = core::transfer::receive_next_inbound(channel, receiver, clock, "p1", "p1", true, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<core::InboundOutcome::Received>(r->value));

  std::vector<std::string> events;
  {
    std::lock_guard lock(log_mutex);
    events = event_log;
  }
  const std::string payload = fs::canonical(dir / "payloads" / "f1.bin").string();
  const std::string payload_dir = fs::canonical(dir / "payloads").string();
  const std::string wal = fs::canonical(dir.path()).string() + "/yarvo.sqlite-wal";
  auto position = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  const auto accept = position("send Accept");
  const auto delivered = position("send Delivered");
  const auto end = static_cast<ptrdiff_t>(events.size());
  std::string all;
  for (const auto& e : events) all += e + "\n";

  ASSERT_LT(accept, end) << all;
  ASSERT_LT(delivered, end) << all;
  EXPECT_LT(position("flush " + payload), delivered) << all;
  EXPECT_LT(position("flush " + payload_dir), delivered) << all;
  // The log is flushed once, after the chunks were counted: the commits of the running transfer
  // wait for the next checkpoint.
  const auto wal_flush = position("flush " + wal);
  EXPECT_GT(wal_flush, accept) << all;
  EXPECT_LT(wal_flush, delivered) << all;
  EXPECT_EQ(std::count(events.begin(), events.end(), "flush " + wal), 1) << all;

  // The connection is back to its ordinary syncing afterwards.
  auto mode = conn_of(receiver).prepare("PRAGMA synchronous");
  ASSERT_TRUE(mode && mode->step().value());
  EXPECT_EQ(mode->integer(0).value(), 1);  // NORMAL
}

}  // namespace
}  // namespace yarvo::daemon
