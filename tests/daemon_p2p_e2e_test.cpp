// test-labels: e2e netns
// test-deps: yarvo_test_daemon yarvo_test_support
// The running daemon receives from a peer: the test process, paired with it through a roster row
// written before start, connects inside the daemon's network namespace, completes the handshake
// and sends one file. The daemon stores it, prints its outcome line and goes on listening; a key
// that is not in the roster is refused with its line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/transfer.h"
#include "crypto/identity.h"
#include "daemon/channel_adapter.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/inbox.h"
#include "store/roster.h"
#include "tests/daemon_harness.h"
#include "tests/support/items.h"
#include "tests/support/memory_store.h"
#include "tests/support/readers.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uint16_t kPort = 40010;

TEST(DaemonP2p, RosterPeerDeliversAFileAndAStrangerIsRefused) {
  DaemonHome home;
  const DaemonOptions options = home.file_keystore("listen_port = " + std::to_string(kPort) + "\n");

  // This process is the paired peer.
  const crypto::Identity peer = crypto::Identity::generate();
  const std::string peer_id = peer.fingerprint();
  {
    auto conn = store::connection::open(home.data_dir() / "yarvo.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(store::roster::insert_peer(*conn, peer_id, "Test peer",
                                           proto::to_hex(peer.signing_public_key()),
                                           peer.public_identity().recipient));
  }

  auto d = DaemonProcess::start_ready(home, options);
  ASSERT_TRUE(d) << d.error();
  auto lines = d->stdout_lines();
  EXPECT_EQ(lines[1], "transport_ok=true discovery_ok=true");
  auto identity = ipc_call(home.socket(), ipc_request("identity"));
  ASSERT_TRUE(identity);
  const std::string daemon_id = json_text(*identity, "fingerprint");
  auto daemon_key =
      crypto::identity::parse_x25519_recipient_bytes(json_text(*identity, "sealing_key"));
  ASSERT_TRUE(daemon_key) << *identity;

  auto connect_as =
      [&](const crypto::Identity& who) -> std::expected<daemon::NetChannel, std::string> {
    auto channel = d->handshake_as(kPort, who, *daemon_key);
    if (!channel) return std::unexpected(channel.error());
    return daemon::NetChannel(std::move(*channel));
  };

  // One file of three chunks.
  const core::Bytes content = support::make_content(70'000);
  support::MemoryStore sender;
  auto item = support::outbound_item(daemon_id, core::ItemKind::File, content, "src",
                                     {.name = "report.pdf"});
  auto id = sender.create_and_enqueue_outbound(item, "local");
  ASSERT_TRUE(id);
  {
    auto channel = connect_as(peer);
    ASSERT_TRUE(channel) << channel.error();
    auto sent = core::transfer::send_item_reporting(
        *channel, sender, *id, item, std::make_unique<support::MemoryReader>(content), {});
    ASSERT_TRUE(sent) << sent.error().message() << "\n" << d->stderr_text();
    EXPECT_EQ(sender.get_outbound_state(*id).value(), core::TransferState::Delivered);
  }
  lines = d->wait_stdout_lines(4, seconds(10));
  ASSERT_EQ(lines.size(), 4u) << d->stdout_text() << d->stderr_text();
  EXPECT_EQ(lines[2], "yarvo-daemon: received item " + *id + " from " + peer_id);
  EXPECT_EQ(
      lines[3].rfind("yarvo-daemon: P2P connection from " + peer_id + " ended: channel error: ", 0),
      0u)
      << lines[3];

  {
    auto conn = store::connection::open(home.data_dir() / "yarvo.sqlite");
    ASSERT_TRUE(conn);
    auto row = store::inbox::get(*conn, *id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->peer_id, peer_id);
    EXPECT_EQ((*row)->name, "report.pdf");
    EXPECT_EQ((*row)->state, proto::TransferState::Delivered);
    EXPECT_EQ((*row)->size_bytes, 70'000);
  }

  // A key the roster does not know: refused during the handshake, and the listener goes on.
  const crypto::Identity stranger = crypto::Identity::generate();
  {
    auto channel = connect_as(stranger);
    if (channel) {
      EXPECT_FALSE(channel->recv());
    }
  }
  EXPECT_TRUE(d->wait_stderr(
      "yarvo-daemon: rejected an incoming P2P connection: remote peer is not authorized \u2014 "
      "its static key is not in the roster\n",
      seconds(10)))
      << d->stderr_text();
  auto status = ipc_call(home.socket(), ipc_request("status"));
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("transport_ok":true)"), std::string::npos) << *status;
  // The peer can still connect after the refusal; a probe that hangs up adds no line.
  {
    auto channel = connect_as(peer);
    ASSERT_TRUE(channel) << channel.error();
  }
  EXPECT_EQ(d->wait_stdout_lines(5, seconds(1)).size(), 4u) << d->stdout_text();

  ipc_call(home.socket(), ipc_request("quit"));
  EXPECT_EQ(d->wait_exit(seconds(15)), 0);
}

}  // namespace
}  // namespace yarvo::test
