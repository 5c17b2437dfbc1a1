// test-labels: e2e netns
// test-deps: yarvo_test_daemon
// Sending through the running daemon's socket: inline content and a file are queued for a roster
// peer and listed as sent items; a queued item exports as a sealed blob. Nothing delivers the
// items here, so they stay queued.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/daemon_harness.h"

namespace yarvo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DaemonSend, QueuedItemsAreListedAndExport) {
  DaemonHome home;
  auto d = DaemonProcess::start_ready(home, home.file_keystore());
  ASSERT_TRUE(d) << d.error();
  const fs::path sock = home.socket();

  // The peer gets this machine's own sealing key, so a sealed blob can be built for it.
  auto identity = ipc_call(sock, R"({"ipc_protocol_version":1,"request_id":"i","request":)"
                                 R"({"method":"identity"}})");
  ASSERT_TRUE(identity);
  std::string sealing_key = json_text(*identity, "sealing_key");
  ASSERT_FALSE(sealing_key.empty()) << *identity;
  const std::string peer = "a1b2c3d4e5f60718";
  // The running daemon may hold a lock for a moment (it opens connections after its start-up
  // lines): the shell waits for it as the daemon's own connections do.
  std::string sql = "sqlite3 -cmd '.timeout 5000' '" + (home.data_dir() / "yarvo.sqlite").string() +
                    "' \"INSERT INTO roster_entries (peer_id, display_name, signing_key, "
                    "sealing_key, paired_at_millis) VALUES ('" +
                    peer + "', 'Desk', '" + std::string(64, 'a') + "', '" + sealing_key + "', 1)\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);

  auto stranger = ipc_method(sock, "send_inline",
                             R"({"peer_id":"ffff0000ffff0000","name":"n","kind":{"message":null},)"
                             R"("content_base64":"aGk=","ttl_secs":60,"is_burn_after_read":false,)"
                             R"("notify_on_open":false})");
  EXPECT_NE(stranger.find(R"("code":"peer_not_authorized")"), std::string::npos) << stranger;

  auto inline_reply = ipc_method(sock, "send_inline",
                                 R"({"peer_id":")" + peer +
                                     R"(","name":"pin","kind":{"secret":null},)"
                                     R"("content_base64":"MTIzNA==","ttl_secs":600,)"
                                     R"("is_burn_after_read":true,"notify_on_open":false})");
  std::string inline_id = json_text(inline_reply, "item_id");
  ASSERT_FALSE(inline_id.empty()) << inline_reply;

  fs::path file = home.root() / "report.txt";
  std::ofstream(file) << "quarterly numbers\n";
  auto file_reply = ipc_method(sock, "send",
                               R"({"peer_id":")" + peer + R"(","source_path":")" + file.string() +
                                   R"(","name":"report.txt","ttl_secs":600,)"
                                   R"("is_burn_after_read":false,"notify_on_open":true})");
  std::string file_id = json_text(file_reply, "item_id");
  ASSERT_FALSE(file_id.empty()) << file_reply;

  auto list = ipc_call(sock, R"({"ipc_protocol_version":1,"request_id":"l","request":)"
                             R"({"method":"sent_list"}})");
  ASSERT_TRUE(list);
  EXPECT_EQ(count(*list, R"("state":"queued")"), 2u) << *list;
  auto newest = list->find(file_id);
  auto older = list->find(inline_id);
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newest, older) << "newest first";
  // SHA-256 of "1234" and of the file's text.
  EXPECT_NE(list->find("03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4"),
            std::string::npos);
  EXPECT_NE(list->find(R"("size_bytes":18)"), std::string::npos) << *list;
  EXPECT_NE(list->find(R"("peer_display_name":"Desk")"), std::string::npos);

  auto retry = ipc_method(sock, "sent_retry", R"({"item_id":")" + file_id + R"("})");
  EXPECT_NE(retry.find(R"("code":"illegal_state_transition")"), std::string::npos) << retry;
  EXPECT_NE(retry.find("item " + file_id + " is Queued"), std::string::npos) << retry;

  auto exported = ipc_method(sock, "export_sealed", R"({"item_id":")" + inline_id + R"("})");
  EXPECT_NE(exported.find(R"("result":"export_sealed")"), std::string::npos) << exported;
  EXPECT_GT(json_text(exported, "blob_base64").size(), 100u) << exported;

  ipc_call(sock, R"({"ipc_protocol_version":1,"request_id":"q","request":{"method":"quit"}})");
  EXPECT_EQ(d->wait_exit(seconds(10)), 0);
  EXPECT_EQ(d->stderr_text(), "");
}

}  // namespace
}  // namespace yarvo::test
