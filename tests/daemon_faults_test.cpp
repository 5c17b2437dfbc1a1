// test-labels: faults netns
// test-deps: yarvo_test_daemon yarvo_test_support
// The running daemon under damage and load. Damaged payload files, a removed staged copy, a
// damaged database and a write-ahead log left by a killed process each give their error or
// recover, and nothing that could still be recovered is overwritten. A thousand local clients in
// bursts, beside subscribers of which some never read, all get their replies. Two hundred
// strangers, some dripping one byte a second, are all refused or cut while two roster peers
// deliver. After each load the daemon's threads and descriptors return to their idle counts.
//
// Each test prints one "figures:" line (runs, items lost, resident memory and threads before and
// after) for the record of these runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "core/transfer.h"
#include "daemon/channel_adapter.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "tests/daemon_harness.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kPort = 40030;
// Resident memory may grow by what the allocator keeps for reuse (in sanitized builds, the freed
// memory it holds back as well: up to 256 MiB), but not per client or connection.
constexpr long kRssSlackKib = 512 * 1024;

std::string base64(const core::Bytes& bytes) { return proto::to_base64(bytes); }

// A daemon with the identity file and the given peers in its roster.
class RunningDaemon {
 public:
  explicit RunningDaemon(std::vector<const crypto::Identity*> peers) {
    options_ = home_.file_keystore("listen_port = " + std::to_string(kPort) + "\n");
    for (const auto* peer : peers) {
      auto added = home_.add_roster_peer(*peer, "Peer " + peer->fingerprint());
      EXPECT_TRUE(added) << added.error();
    }
  }

  // Starts the daemon and learns its identity; false (with a test failure) when it did not.
  bool start() {
    auto d = DaemonProcess::start_ready(home_, options_);
    if (!d) {
      ADD_FAILURE() << d.error();
      return false;
    }
    process_.emplace(std::move(*d));
    std::string identity = ipc_method(socket(), "identity");
    id_ = json_text(identity, "fingerprint");
    auto key = crypto::identity::parse_x25519_recipient_bytes(json_text(identity, "sealing_key"));
    if (!key) {
      ADD_FAILURE() << identity;
      return false;
    }
    key_ = *key;
    return true;
  }

  // Asks the daemon to quit and waits for its exit status.
  int quit() {
    ipc_method(socket(), "quit");
    int status = process_->wait_exit(seconds(15));
    process_.reset();
    return status;
  }
  void kill() { process_.reset(); }

  // One item from `peer` over a connection of its own; its id, or the failure's text.
  std::expected<std::string, std::string> deliver(const crypto::Identity& peer, core::ItemKind kind,
                                                  const core::Bytes& content,
                                                  const std::string& name) {
    support::MemoryStore sender;
    auto item = support::outbound_item(id_, kind, content, "src", {.name = name});
    auto id = sender.create_and_enqueue_outbound(item, "local");
    if (!id) return std::unexpected(id.error().message());
    auto channel = process_->handshake_as(kPort, peer, key_);
    if (!channel) return std::unexpected(channel.error());
    daemon::NetChannel net(std::move(*channel));
    auto sent = core::transfer::send_item_reporting(
        net, sender, *id, item, std::make_unique<support::MemoryReader>(content), {});
    if (!sent) return std::unexpected(sent.error().message());
    return *id;
  }

  const DaemonHome& home() const { return home_; }
  const DaemonOptions& options() const { return options_; }
  fs::path socket() const { return home_.socket(); }
  fs::path database() const { return home_.data_dir() / "yarvo.sqlite"; }
  fs::path payload(const std::string& item_id) const {
    return home_.data_dir() / "payloads" / (item_id + ".bin");
  }
  DaemonProcess& process() { return *process_; }
  const std::array<uint8_t, 32>& key() const { return key_; }

 private:
  DaemonHome home_;
  DaemonOptions options_;
  std::optional<DaemonProcess> process_;
  std::string id_;
  std::array<uint8_t, 32> key_{};
};

std::string item_param(const std::string& id) { return R"({"item_id":")" + id + R"("})"; }

std::string error_message(const std::string& reply) {
  const std::string marker = R"("outcome":"err")";
  if (reply.find(marker) == std::string::npos) return "not an error: " + reply;
  return json_text(reply, "message");
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The daemon's figures once its thread and descriptor counts have held still for half a second
// (threads that serve one connection or start lazily have come and gone).
ProcessFigures steady_figures(DaemonProcess& d) {
  ProcessFigures last = d.figures();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(milliseconds(500));
    ProcessFigures now = d.figures();
    if (now.threads == last.threads && now.fds == last.fds) return now;
    last = now;
  }
  return last;
}

// Waits until the daemon's threads and descriptors are back at `idle` (at most 30 s).
ProcessFigures settle_to(DaemonProcess& d, const ProcessFigures& idle) {
  ProcessFigures now = d.figures();
  for (int i = 0; i < 300 && (now.threads > idle.threads || now.fds > idle.fds); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    now = d.figures();
  }
  return now;
}

void print_figures(const char* what, int runs, int lost, const ProcessFigures& before,
                   const ProcessFigures& after) {
  std::printf(
      "figures: %s runs=%d lost_or_corrupted=%d rss_kib=%ld->%ld threads=%ld->%ld "
      "fds=%ld->%ld\n",
      what, runs, lost, before.rss_kib, after.rss_kib, before.threads, after.threads, before.fds,
      after.fds);
}

// A received file whose payload was cut, lengthened or changed is refused by open and save_to
// with the store's texts; a failed save leaves the destination and the payload as they were, and
// once the payload is put back both work. A secret cut at a unit boundary is refused as well.
TEST(DamagedFiles, DamagedPayloadsAreRefusedAndKept) {
  const crypto::Identity peer = crypto::Identity::generate();
  RunningDaemon daemon({&peer});
  ASSERT_TRUE(daemon.start());

  const core::Bytes content = support::make_content(70'000);
  auto file_id = daemon.deliver(peer, core::ItemKind::File, content, "report.pdf");
  ASSERT_TRUE(file_id) << file_id.error();
  const fs::path payload = daemon.payload(*file_id);
  const std::string original = read_file(payload);
  ASSERT_EQ(original.size(), content.size());

  const std::string damaged_prefix =
      "storage port error: the stored payload for " + *file_id + " is damaged \u2014 ";
  struct Damage {
    const char* name;
    std::string bytes;
    std::string open_error;
  };
  std::string flipped = original;
  flipped[35'000] ^= 0x01;
  const Damage damages[] = {
      {"truncated", original.substr(0, 69'999),
       "storage port error: the stored payload is incomplete: 69999 of 70000 bytes present"},
      {"extended", original + "x",
       "storage port error: the stored payload is incomplete: 70001 of 70000 bytes present"},
      {"flipped", flipped,
       damaged_prefix + "70000 bytes are present but they do not match what was received"},
  };
  const fs::path destination = daemon.home().root() / "saved.pdf";
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    write_bytes(payload, damage.bytes);
    write_bytes(destination, "an earlier file the user keeps");
    EXPECT_EQ(error_message(ipc_method(daemon.socket(), "open", item_param(*file_id))),
              damage.open_error);
    auto saved = ipc_method(
        daemon.socket(), "save_to",
        R"({"item_id":")" + *file_id + R"(","destination":")" + destination.string() + R"("})");
    EXPECT_EQ(error_message(saved),
              damaged_prefix + std::to_string(damage.bytes.size()) +
                  " bytes are present but they do not match what was received \u2014 the item "
                  "was left unopened, safe to retry");
    EXPECT_EQ(read_file(destination), "an earlier file the user keeps");
    for (const auto& entry : fs::directory_iterator(daemon.home().root())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".yarvo-" + *file_id + ".") && name.ends_with(".part"))
          << "temporary copy left behind: " << name;
    }
    EXPECT_EQ(read_file(payload), damage.bytes) << "the payload is left for recovery";
  }
  write_bytes(payload, original);
  auto opened = ipc_method(daemon.socket(), "open", item_param(*file_id));
  EXPECT_NE(opened.find(base64(content)), std::string::npos) << opened.substr(0, 200);
  auto saved = ipc_method(
      daemon.socket(), "save_to",
      R"({"item_id":")" + *file_id + R"(","destination":")" + destination.string() + R"("})");
  EXPECT_EQ(saved.find(R"("outcome":"err")"), std::string::npos) << saved;
  EXPECT_EQ(read_file(destination), original);

  // A secret of two chunks stored as two sealed units; without its second unit every remaining
  // unit still decrypts, so only the length and hash show what is missing.
  const core::Bytes secret = support::make_content(40'000, 7);
  auto secret_id = daemon.deliver(peer, core::ItemKind::Secret, secret, "");
  ASSERT_TRUE(secret_id) << secret_id.error();
  const std::string units = read_file(daemon.payload(*secret_id));
  const size_t first_unit = 4 + ((uint8_t(units[0]) << 24) | (uint8_t(units[1]) << 16) |
                                 (uint8_t(units[2]) << 8) | uint8_t(units[3]));
  ASSERT_LT(first_unit, units.size());
  write_bytes(daemon.payload(*secret_id), units.substr(0, first_unit));
  EXPECT_EQ(error_message(ipc_method(daemon.socket(), "open", item_param(*secret_id))),
            "storage port error: the stored payload for " + *secret_id +
                " is damaged \u2014 32768 bytes are present but they do not match what was "
                "received");
  write_bytes(daemon.payload(*secret_id), units);
  opened = ipc_method(daemon.socket(), "open", item_param(*secret_id));
  EXPECT_NE(opened.find(base64(secret)), std::string::npos) << opened.substr(0, 200);
  EXPECT_EQ(daemon.quit(), 0);
}

// Inline content whose staged copy vanished cannot be exported, with the store's text, and the
// item stays listed as queued.
TEST(DamagedFiles, RemovedStagedCopyIsReportedAndTheItemKept) {
  const crypto::Identity peer = crypto::Identity::generate();
  RunningDaemon daemon({&peer});
  ASSERT_TRUE(daemon.start());
  auto sent = ipc_method(daemon.socket(), "send_inline",
                         R"({"peer_id":")" + peer.fingerprint() +
                             R"(","name":"note","kind":{"message":null},)"
                             R"("content_base64":"aGVsbG8=","ttl_secs":600,)"
                             R"("is_burn_after_read":false,"notify_on_open":false})");
  const std::string id = json_text(sent, "item_id");
  ASSERT_FALSE(id.empty()) << sent;
  const fs::path staging = daemon.home().data_dir() / "outbound-inline";
  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(staging)) removed += fs::remove(entry.path());
  ASSERT_EQ(removed, 1u);

  auto exported = ipc_method(daemon.socket(), "export_sealed", item_param(id));
  EXPECT_EQ(error_message(exported),
            "storage port error: could not read the item's source file: "
            "No such file or directory")
      << exported;
  auto listed = ipc_method(daemon.socket(), "sent_list");
  EXPECT_NE(listed.find(id), std::string::npos);
  EXPECT_NE(listed.find(R"("state":"queued")"), std::string::npos) << listed;

  // Cancelled, it cannot be sent again either: the reply says that the content is gone, without
  // naming where it was kept.
  auto aborted = ipc_method(daemon.socket(), "sent_abort", item_param(id));
  ASSERT_EQ(aborted.find(R"("outcome":"err")"), std::string::npos) << aborted;
  auto retried = ipc_method(daemon.socket(), "sent_retry", item_param(id));
  EXPECT_NE(retried.find(R"("code":"item_expired")"), std::string::npos) << retried;
  EXPECT_EQ(error_message(retried), "item " + id +
                                        " cannot be retried: its content is no longer kept "
                                        "\u2014 send it again as a new item");
  EXPECT_EQ(daemon.quit(), 0);
}

// A database cut short or overwritten stops start-up with the store's line and exit status 1,
// and the file is left exactly as it was found. A write-ahead log left by a killed daemon is
// taken up by the next start: the item received before the kill is there, whole.
TEST(DamagedFiles, DamagedDatabaseStopsStartUpAndALeftLogIsTakenUp) {
  const crypto::Identity peer = crypto::Identity::generate();
  RunningDaemon daemon({&peer});
  ASSERT_TRUE(daemon.start());
  const core::Bytes content = support::make_content(50'000, 3);
  auto id = daemon.deliver(peer, core::ItemKind::File, content, "kept.bin");
  ASSERT_TRUE(id) << id.error();
  daemon.kill();  // SIGKILL: the delivery is only in the write-ahead log
  const fs::path wal = daemon.database().string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_GT(fs::file_size(wal), 0u);

  ASSERT_TRUE(daemon.start());
  auto opened = ipc_method(daemon.socket(), "open", item_param(*id));
  EXPECT_NE(opened.find(base64(content)), std::string::npos) << opened.substr(0, 200);
  EXPECT_NE(ipc_method(daemon.socket(), "inbox_list").find(R"("state":"delivered")"),
            std::string::npos);
  ASSERT_EQ(daemon.quit(), 0);

  // Fold the log into the database file, so that damage to the file is not hidden by it.
  ASSERT_EQ(std::system(("sqlite3 '" + daemon.database().string() +
                         "' 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null")
                            .c_str()),
            0);
  fs::remove(wal);
  fs::remove(daemon.database().string() + "-shm");
  const std::string healthy = read_file(daemon.database());
  ASSERT_GT(healthy.size(), 8192u);
  struct Damage {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  std::string garbage_header = healthy;
  garbage_header.replace(0, 48, std::string(48, 'g'));
  const Damage damages[] = {
      {"cut to half", healthy.substr(0, healthy.size() / 2), "database disk image is malformed"},
      {"garbage header", garbage_header, "file is not a database"},
      {"all garbage", std::string(4096, '\x5a'), "file is not a database"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    write_bytes(daemon.database(), damage.bytes);
    auto d = DaemonProcess::start(daemon.home(), daemon.options());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->wait_exit(seconds(30)), 1);
    EXPECT_EQ(d->stderr_text(), "yarvo-daemon: failed to open store at " +
                                    daemon.database().string() +
                                    ": failed to open database: " + damage.reason + "\n");
    EXPECT_EQ(d->stdout_text(), "");
    EXPECT_EQ(read_file(daemon.database()), damage.bytes) << "the damaged file is not rewritten";
  }
  write_bytes(daemon.database(), healthy);
  ASSERT_TRUE(daemon.start());
  opened = ipc_method(daemon.socket(), "open", item_param(*id));
  EXPECT_NE(opened.find(base64(content)), std::string::npos) << opened.substr(0, 200);
  EXPECT_EQ(daemon.quit(), 0);
}

std::string subscribe_request() {
  return R"({"ipc_protocol_version":1,"request_id":"s","request":{"method":"subscribe"}})";
}

// 1,000 clients in bursts of 64 (status, inbox_list and send_inline in turn) while 20 clients are
// subscribed, ten reading every event and ten reading nothing until the load is over. Every
// client gets its reply; every reading subscriber sees every queued item's event; the silent ones
// hold no worker and, read afterwards, hold every event too. Threads and descriptors return to idle
// once the subscribers leave.
TEST(LocalLoad, ThousandClientsInBurstsBesideSubscribers) {
  const crypto::Identity peer = crypto::Identity::generate();
  RunningDaemon daemon({&peer});
  ASSERT_TRUE(daemon.start());
  const fs::path sock = daemon.socket();
  const std::string send_params = R"({"peer_id":")" + peer.fingerprint() +
                                  R"(","name":"n","kind":{"message":null},)"
                                  R"("content_base64":"bG9hZA==","ttl_secs":600,)"
                                  R"("is_burn_after_read":false,"notify_on_open":false})";
  auto send_one = [&] {
    return json_text(ipc_method(sock, "send_inline", send_params), "item_id");
  };
  ASSERT_FALSE(send_one().empty());
  const ProcessFigures idle = steady_figures(daemon.process());

  // Subscribers: each has read one event before the load starts, so each is registered.
  constexpr int kSubscribers = 20, kReaders = 10;
  std::vector<IpcClient> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = IpcClient::connect(sock);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->send_frame(subscribe_request()));
    subscribers.push_back(std::move(*c));
  }
  std::vector<bool> registered(kSubscribers, false);
  for (int round = 0; round < 50 && std::count(registered.begin(), registered.end(), false) > 0;
       ++round) {
    ASSERT_FALSE(send_one().empty());
    for (int i = 0; i < kSubscribers; ++i) {
      if (registered[i]) continue;
      subscribers[i].set_read_timeout(milliseconds(200));
      registered[i] = subscribers[i].read_frame().has_value();
    }
  }
  ASSERT_EQ(std::count(registered.begin(), registered.end(), true), kSubscribers);

  std::mutex seen_mutex;
  std::vector<std::string> seen(kReaders);  // every event text each reader received
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    subscribers[i].set_read_timeout(seconds(60));
    readers.emplace_back([&, i] {
      while (auto frame = subscribers[i].read_frame()) {
        std::lock_guard lock(seen_mutex);
        seen[i] += *frame + "\n";
        if (frame->find("end-of-load") != std::string::npos) break;
      }
    });
  }

  constexpr int kClients = 1000, kBurst = 64;
  std::atomic<int> answered{0}, failed{0};
  std::mutex ids_mutex;
  std::vector<std::string> queued_ids;
  for (int start = 0; start < kClients; start += kBurst) {
    std::vector<std::thread> burst;
    for (int n = start; n < std::min(kClients, start + kBurst); ++n) {
      burst.emplace_back([&, n] {
        std::string reply;
        switch (n % 3) {
          case 0:
            reply = ipc_method(sock, "status");
            break;
          case 1:
            reply = ipc_method(sock, "inbox_list");
            break;
          case 2: {
            reply = ipc_method(sock, "send_inline", send_params);
            std::string id = json_text(reply, "item_id");
            std::lock_guard lock(ids_mutex);
            if (!id.empty()) queued_ids.push_back(id);
            break;
          }
        }
        (reply.find(R"("outcome":"ok")") != std::string::npos ? answered : failed)++;
      });
    }
    for (auto& t : burst) t.join();
  }
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(queued_ids.size(), size_t{kClients / 3});
  // The last event: a send whose name marks the end.
  std::string end_params = send_params;
  end_params.replace(end_params.find(R"("name":"n")"), 10, R"("name":"end-of-load")");
  const std::string end_id = json_text(ipc_method(sock, "send_inline", end_params), "item_id");
  ASSERT_FALSE(end_id.empty());
  const ProcessFigures loaded = daemon.process().figures();
  for (auto& t : readers) t.join();

  int lost = 0;
  for (int i = 0; i < kReaders; ++i) {
    for (const auto& id : queued_ids) lost += seen[i].find(id) == std::string::npos;
  }
  EXPECT_EQ(lost, 0) << "events missed by reading subscribers";
  // The silent subscribers held no worker; read now, they hold every event (their queues never
  // filled: the socket took what they did not read).
  for (int i = kReaders; i < kSubscribers; ++i) {
    subscribers[i].set_read_timeout(seconds(5));
    std::string held;
    while (auto frame = subscribers[i].read_frame()) {
      held += *frame + "\n";
      if (held.find(end_id) != std::string::npos) break;
    }
    for (const auto& id : queued_ids) lost += held.find(id) == std::string::npos;
  }
  EXPECT_EQ(lost, 0) << "events missed by silent subscribers (too few to fill their queues)";
  // A stream thread notices its client has gone at its next write: two more events end them all
  // (the first write fails, the next publication drops the subscriber).
  subscribers.clear();
  ASSERT_FALSE(send_one().empty());
  ASSERT_FALSE(send_one().empty());
  const ProcessFigures after = settle_to(daemon.process(), idle);
  EXPECT_LE(after.threads, idle.threads);
  EXPECT_LE(after.fds, idle.fds);
  EXPECT_LT(after.rss_kib, idle.rss_kib + kRssSlackKib);
  print_figures("local-clients", kClients + kSubscribers, lost, idle, after);
  std::printf("figures: local-clients peak threads=%ld fds=%ld rss_kib=%ld\n", loaded.threads,
              loaded.fds, loaded.rss_kib);
  EXPECT_EQ(daemon.quit(), 0);
}

// 200 connections from keys outside the roster (150 complete their handshake, 50 drip one byte a
// second) while two roster peers deliver five items each, retrying when the connection limit
// turns them away. No stranger gets a working channel, every dripper is cut (by the handshake's
// deadline or at once by the limit), every item arrives whole, and threads and descriptors go
// back to idle.
TEST(StrangerLoad, StrangersAreRefusedWhileRosterPeersDeliver) {
  const crypto::Identity alice = crypto::Identity::generate(), bob = crypto::Identity::generate();
  RunningDaemon daemon({&alice, &bob});
  ASSERT_TRUE(daemon.start());
  auto warm_up = daemon.deliver(alice, core::ItemKind::Message, support::make_content(10), "hi");
  ASSERT_TRUE(warm_up) << warm_up.error();
  const ProcessFigures idle = steady_figures(daemon.process());

  constexpr int kHandshakers = 150, kDrippers = 50, kItemsPerPeer = 5;
  std::atomic<int> stranger_channels{0}, drippers_cut{0}, drippers_uncut{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < kDrippers; ++i) {
    strangers.emplace_back([&] {
      auto fd = daemon.process().connect_loopback(kPort);
      if (!fd) {
        ++drippers_cut;  // refused outright
        return;
      }
      // A frame header that promises a first handshake message, one byte a second, for longer
      // than any handshake may take.
      const uint8_t header[4] = {0, 0, 0, 48};
      bool cut = false;
      for (int second = 0; second < 40 && !cut; ++second) {
        uint8_t byte = second < 4 ? header[second] : 0x42;
        cut = ::send(*fd, &byte, 1, MSG_NOSIGNAL) != 1;
        if (!cut) {
          // Wait a second for the daemon's answer: a closed connection reads as 0 or an error.
          timeval tv{1, 0};
          ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          uint8_t b;
          ssize_t n = ::recv(*fd, &b, 1, 0);
          cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
      }
      ::close(*fd);
      (cut ? drippers_cut : drippers_uncut)++;
    });
  }
  for (int t = 0; t < 6; ++t) {
    strangers.emplace_back([&, t] {
      for (int i = t; i < kHandshakers; i += 6) {
        const crypto::Identity stranger = crypto::Identity::generate();
        auto channel = daemon.process().handshake_as(kPort, stranger, daemon.key());
        if (!channel) continue;
        daemon::NetChannel net(std::move(*channel));
        if (net.recv()) ++stranger_channels;
      }
    });
  }

  std::mutex items_mutex;
  std::vector<std::pair<std::string, core::Bytes>> delivered;
  std::atomic<int> retries{0};
  std::vector<std::thread> peers;
  for (const crypto::Identity* peer : {&alice, &bob}) {
    peers.emplace_back([&, peer] {
      for (int n = 0; n < kItemsPerPeer; ++n) {
        const core::Bytes content = support::make_content(100'000 + 1000 * n, n + 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
          auto id = daemon.deliver(*peer, core::ItemKind::File, content, "item.bin");
          if (id) {
            std::lock_guard lock(items_mutex);
            delivered.emplace_back(*id, content);
            break;
          }
          ++retries;
          std::this_thread::sleep_for(milliseconds(300));
        }
      }
    });
  }
  for (auto& t : peers) t.join();
  for (auto& t : strangers) t.join();

  EXPECT_EQ(stranger_channels.load(), 0);
  EXPECT_EQ(drippers_cut.load(), kDrippers);
  EXPECT_EQ(drippers_uncut.load(), 0);
  int lost = 2 * kItemsPerPeer - static_cast<int>(delivered.size());
  {
    auto conn = store::connection::open(daemon.database());
    ASSERT_TRUE(conn);
    for (const auto& [id, content] : delivered) {
      auto row = store::inbox::get(*conn, id);
      bool whole = row && *row && (*row)->state == proto::TransferState::Delivered &&
                   read_file(daemon.payload(id)) == std::string(content.begin(), content.end()) &&
                   (*row)->hash == base::sha256_hex(content);
      lost += !whole;
    }
  }
  EXPECT_EQ(lost, 0);
  const ProcessFigures after = settle_to(daemon.process(), idle);
  EXPECT_LE(after.threads, idle.threads);
  // Each connection thread opens four database connections before its handshake. SQLite keeps
  // the descriptor of a closed connection while other connections of the process hold locks on
  // the file, and reuses it for the next open, so the count stays within what 64 connections at
  // once can leave behind.
  EXPECT_LE(after.fds, idle.fds + 4 * 64 + 8);
  EXPECT_LT(after.rss_kib, idle.rss_kib + kRssSlackKib);
  print_figures("strangers", kHandshakers + kDrippers, lost, idle, after);
  std::printf("figures: strangers roster-peer retries=%d\n", retries.load());
  auto status = ipc_method(daemon.socket(), "status");
  EXPECT_NE(status.find(R"("transport_ok":true)"), std::string::npos) << status;
  EXPECT_EQ(daemon.quit(), 0);
}

// The bytes of progress events for `item_id` in a stream of event frames, in order.
std::vector<uint64_t> progress_of(const std::string& frames, const std::string& item_id) {
  std::vector<uint64_t> out;
  const std::string marker =
      R"({"event":"progress","params":{"item_id":")" + item_id + R"(","bytes":)";
  for (size_t at = frames.find(marker); at != std::string::npos; at = frames.find(marker, at + 1)) {
    out.push_back(std::stoull(frames.substr(at + marker.size())));
  }
  return out;
}

// The state of a sent item as sent_list reports it ("missing" when it is not listed).
std::string sent_state(PairedDaemons& pair, const std::string& id) {
  const std::string list = pair.call(0, "sent_list");
  const size_t at = list.find(R"("item_id":")" + id);
  if (at == std::string::npos) return "missing";
  const size_t state = list.find(R"("state":")", at);
  return list.substr(state + 9, list.find('"', state + 9) - state - 9);
}

// Polls until the sent item is delivered or failed, or the limit passes; its last state.
std::string wait_final(PairedDaemons& pair, const std::string& id, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string state = sent_state(pair, id);
  while (state != "delivered" && state != "failed" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
    state = sent_state(pair, id);
  }
  return state;
}

// Subscribes to daemon i's events; a reader thread appends every frame to `frames`.
class EventLog {
 public:
  explicit EventLog(const fs::path& socket) {
    auto c = IpcClient::connect(socket);
    if (!c || !c->send_frame(subscribe_request())) return;
    client_.emplace(std::move(*c));
    client_->set_read_timeout(seconds(300));
    reader_ = std::thread([this] {
      while (auto frame = client_->read_frame()) {
        std::lock_guard lock(mutex_);
        frames_ += *frame + "\n";
      }
    });
  }
  ~EventLog() {
    if (client_) client_->shutdown();
    if (reader_.joinable()) reader_.join();
  }
  std::string frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::optional<IpcClient> client_;
  std::thread reader_;
  std::mutex mutex_;
  std::string frames_;
};

constexpr uint16_t kLabPort = 40130;

std::string send_file_params(const std::string& peer, const fs::path& path) {
  return R"({"peer_id":")" + peer + R"(","source_path":")" + path.string() +
         R"(","name":"big.bin","ttl_secs":3600,"is_burn_after_read":false,"notify_on_open":false})";
}

// Waits until `done` holds for the frames of `events` (at most `limit`).
bool wait_events(EventLog& events, const std::function<bool(const std::string&)>& done,
                 seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(events.frames())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

struct CrashTally {
  int delivered = 0, failed = 0, corrupted = 0, stuck = 0;
  uint64_t resent = 0;
};

// One run: the sending (0) or the receiving (1) daemon is killed (SIGKILL) once the receiver
// reports more than `kill_at` bytes of the file, then started again; the item must end delivered
// with the exact bytes on the receiver, or failed with a text.
void crash_run(PairedDaemons& pair, const fs::path& source, const std::string& hash, int victim,
               uint64_t kill_at, CrashTally& tally) {
  const uint64_t size = fs::file_size(source);
  auto events = std::make_unique<EventLog>(pair.home(1).socket());
  const std::string id =
      json_text(pair.call(0, "send", send_file_params(pair.fingerprint(1), source)), "item_id");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_events(
      *events,
      [&](const std::string& f) {
        auto p = progress_of(f, id);
        return !p.empty() && p.back() >= kill_at;
      },
      seconds(180)));
  pair.kill(victim);
  const std::string seen = events->frames();
  const uint64_t held_at_kill = progress_of(seen, id).back();
  if (victim == 1) events.reset();
  auto restarted = pair.start(victim);
  ASSERT_TRUE(restarted) << restarted.error();
  if (victim == 1) events = std::make_unique<EventLog>(pair.home(1).socket());
  const std::string state = wait_final(pair, id, seconds(240));
  // Bytes sent again: what the receiver had reported at the kill, less where the next attempt
  // began (its first report comes with its first chunk of 32 KiB). Reports come at most every
  // 200 ms, so what was received after the last one is not counted.
  std::string after = events->frames();
  if (victim == 0) after = after.substr(seen.size());
  auto resumed = progress_of(after, id);
  if (!resumed.empty()) {
    const uint64_t start = resumed.front() - std::min<uint64_t>(resumed.front(), 32 * 1024);
    tally.resent += held_at_kill > start ? held_at_kill - start : 0;
  }
  const fs::path payload = pair.home(1).data_dir() / "payloads" / (id + ".bin");
  if (state == "delivered") {
    ++tally.delivered;
    const std::string bytes = read_file(payload);
    const bool whole =
        bytes.size() == size && base::sha256_hex(core::Bytes(bytes.begin(), bytes.end())) == hash;
    EXPECT_TRUE(whole);
    tally.corrupted += !whole;
  } else if (state == "failed") {
    ++tally.failed;
    const std::string list = pair.call(0, "sent_list");
    EXPECT_FALSE(json_text(list.substr(list.find(id)), "last_error").empty()) << list;
  } else {
    ++tally.stuck;
    ADD_FAILURE() << "left " << state;
  }
  std::error_code ignored;
  fs::remove(payload, ignored);  // checked; 64 MiB a run would fill the disk
}

// Twenty runs in four groups of five that run side by side, each run with a victim and a kill
// point drawn from its own seed, during a 64 MiB file.
class Crashes : public ::testing::TestWithParam<int> {};

TEST_P(Crashes, KilledMidTransferEndsDeliveredWholeOrFailedClearly) {
  auto made = PairedDaemons::create(kLabPort);
  ASSERT_TRUE(made) << made.error();
  PairedDaemons& pair = **made;
  constexpr uint64_t kSize = 64ull << 20;
  const core::Bytes content = support::make_content(kSize, 11);
  const fs::path source = pair.home(0).root() / "big.bin";
  write_bytes(source, std::string(content.begin(), content.end()));
  const std::string hash = base::sha256_hex(content);
  const ProcessFigures before = pair.process(1).figures();

  constexpr int kRuns = 5;
  CrashTally tally;
  for (int run = GetParam() * kRuns; run < (GetParam() + 1) * kRuns; ++run) {
    std::mt19937_64 rng(0x6b696c6c + run);
    const int victim = static_cast<int>(rng() % 2);
    const uint64_t kill_at = kSize / 20 + rng() % (kSize * 9 / 10);
    SCOPED_TRACE("run " + std::to_string(run) + (victim ? ": receiver" : ": sender") +
                 " killed after " + std::to_string(kill_at) + " bytes");
    ASSERT_NO_FATAL_FAILURE(crash_run(pair, source, hash, victim, kill_at, tally));
  }
  EXPECT_EQ(tally.corrupted, 0);
  EXPECT_EQ(tally.stuck, 0);
  const ProcessFigures after = pair.process(1).figures();
  print_figures("crashes", kRuns, tally.corrupted + tally.stuck, before, after);
  std::printf("figures: crashes delivered=%d failed=%d bytes_resent=%llu\n", tally.delivered,
              tally.failed, static_cast<unsigned long long>(tally.resent));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Crashes, ::testing::Range(0, 4), [](const auto& test) {
  return "runs_" + std::to_string(test.param * 5) + "_to_" + std::to_string(test.param * 5 + 4);
});

// The receiver is killed as a secret starts to arrive; started again, it ends with the secret
// delivered and opening to its exact bytes, or failed.
TEST(CrashDuringASecret, EndsDeliveredWholeOrFailed) {
  auto made = PairedDaemons::create(kLabPort);
  ASSERT_TRUE(made) << made.error();
  PairedDaemons& pair = **made;
  auto events = std::make_unique<EventLog>(pair.home(1).socket());
  const core::Bytes secret = support::make_content(40'000, 12);
  const std::string id = json_text(
      pair.call(0, "send_inline",
                R"({"peer_id":")" + pair.fingerprint(1) +
                    R"(","name":"s","kind":{"secret":null},"content_base64":")" + base64(secret) +
                    R"(","ttl_secs":600,"is_burn_after_read":false,"notify_on_open":false})"),
      "item_id");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_events(
      *events, [&](const std::string& f) { return f.find(id) != std::string::npos; },
      seconds(120)));
  pair.kill(1);
  events.reset();
  auto restarted = pair.start(1);
  ASSERT_TRUE(restarted) << restarted.error();
  const std::string state = wait_final(pair, id, seconds(240));
  if (state == "delivered") {
    const std::string opened = pair.call(1, "open", item_param(id));
    EXPECT_NE(opened.find(base64(secret)), std::string::npos) << opened.substr(0, 300);
  } else {
    EXPECT_EQ(state, "failed");
    const std::string list = pair.call(0, "sent_list");
    EXPECT_FALSE(json_text(list.substr(list.find(id)), "last_error").empty()) << list;
  }
  std::printf("figures: crash-during-secret runs=1 state=%s\n", state.c_str());
}

// The receiver's data directory is a small tmpfs that a filler all but fills: the file fails
// with a line that names the full disk, nothing is marked delivered, the database stays sound and
// the daemon keeps answering. Once the filler is gone the next attempt delivers the file whole.
TEST(DiskFull, FullReceiverFailsClearlyAndDeliversOnceSpaceIsFreed) {
  DaemonOptions small;
  small.data_dir_tmpfs_bytes = 48ull << 20;
  auto made = PairedDaemons::create(kLabPort, {DaemonOptions{}, small});
  ASSERT_TRUE(made) << made.error();
  PairedDaemons& pair = **made;
  // The receiver's data directory, seen through the daemon's root.
  const fs::path data_dir = pair.process(1).view(pair.home(1).data_dir());
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(data_dir.c_str(), &vfs), 0);
  const uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  ASSERT_LT(free_bytes, 48ull << 20) << "the data directory is the tmpfs";
  const uint64_t filler_size = free_bytes - (6ull << 20);
  write_bytes(data_dir / "filler", std::string(filler_size, '\0'));

  const core::Bytes content = support::make_content(16ull << 20, 21);
  const fs::path source = pair.home(0).root() / "big.bin";
  write_bytes(source, std::string(content.begin(), content.end()));
  const std::string id =
      json_text(pair.call(0, "send", send_file_params(pair.fingerprint(1), source)), "item_id");
  ASSERT_FALSE(id.empty());
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  auto full_line = [&] {
    const std::string text = pair.process(1).stdout_text() + pair.process(1).stderr_text();
    return text.find("No space left on device") != std::string::npos ||
           text.find("database or disk is full") != std::string::npos;
  };
  while (!full_line() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(full_line()) << pair.process(1).stdout_text() << pair.process(1).stderr_text();
  EXPECT_NE(sent_state(pair, id), "delivered");
  const std::string inbox = pair.call(1, "inbox_list");
  EXPECT_EQ(inbox.find(R"("state":"delivered")"), std::string::npos) << inbox;
  EXPECT_NE(pair.call(1, "status").find(R"("store_ok":true)"), std::string::npos);
  const fs::path integrity = pair.home(1).root() / "integrity.txt";
  ASSERT_EQ(std::system(("sqlite3 '" + (data_dir / "yarvo.sqlite").string() +
                         "' 'PRAGMA integrity_check;' > '" + integrity.string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(read_file(integrity), "ok\n");

  fs::remove(data_dir / "filler");
  EXPECT_EQ(wait_final(pair, id, seconds(240)), "delivered");
  EXPECT_EQ(read_file(data_dir / "payloads" / (id + ".bin")),
            std::string(content.begin(), content.end()));
  std::printf("figures: disk-full runs=1 lost_or_corrupted=%d\n",
              read_file(data_dir / "payloads" / (id + ".bin")).size() != content.size());
}

}  // namespace
}  // namespace yarvo::test
