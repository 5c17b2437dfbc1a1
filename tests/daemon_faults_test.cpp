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
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/transfer.h"
#include "daemon/channel_adapter.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "tests/daemon_harness.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"
#include "tests/support/sha256.h"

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
    home_.write_config("identity_keystore = \"file\"\nlisten_port = " + std::to_string(kPort) +
                       "\n");
    options_.env.push_back("YARVO_IDENTITY_PASSPHRASE=" + home_.place_identity());
    for (const auto* peer : peers) {
      auto added = home_.add_roster_peer(*peer, "Peer " + peer->fingerprint());
      EXPECT_TRUE(added) << added.error();
    }
  }

  // Starts the daemon and learns its identity; false (with a test failure) when it did not.
  bool start() {
    auto d = DaemonProcess::start(home_, options_);
    if (!d) {
      ADD_FAILURE() << d.error();
      return false;
    }
    process_.emplace(std::move(*d));
    if (process_->wait_stdout_lines(2, seconds(30)).size() < 2) {
      ADD_FAILURE() << process_->stderr_text();
      return false;
    }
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
    EXPECT_FALSE(fs::exists(daemon.home().root() / (".yarvo-" + *file_id + ".part")));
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
                   (*row)->hash == support::sha256_hex(content);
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

}  // namespace
}  // namespace yarvo::test
