// Outbound content sources: staged content comes back unsealed, any other path as the plain file,
// and both readers reposition as the sender needs.
#include "daemon/file_source.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/seal.h"
#include "daemon/sqlite_store.h"
#include "daemon/sqlite_store_test_access.h"
#include "daemon/staged.h"
#include "proto/encoding.h"
#include "store/connection.h"
#include "store/outbound.h"
#include "store/roster.h"
#include "store/test_util.h"
#include "tests/support/files.h"

namespace yarvo::daemon {
namespace {

namespace fs = std::filesystem;

// Reads until a zero-length read marks the end. A failed read is recorded through EXPECT_TRUE and
// returns what was gathered so far, so the test compares partial text instead of looping forever.
std::string read_all(core::ContentReader& reader) {
  std::string out;
  uint8_t buffer[7];  // small, so that content spans several reads
  while (true) {
    auto n = reader.read(buffer);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Creates missing parents and truncates any existing file, so tests can put arbitrary bytes
// anywhere, including in the staging directory.
void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class SourcesTest : public ::testing::Test {
 protected:
  // Opens a new connection on each call. The store and a StoreBackedSource made later share the
  // database file but not a connection.
  SqliteStore store() {
    return SqliteStore(store::connection::open(dir_ / "yarvo.sqlite").value(), dir_ / "payloads",
                       identity_);
  }

  store::testing::TempDir dir_;
  crypto::Identity identity_ = crypto::Identity::generate();
  // Declared after dir_ and identity_, which are therefore initialized before it. Its staging
  // directory is dir_/outbound-inline, where the tests expect the store's staged paths to fall.
  FilePathSource source_{identity_, dir_ / "outbound-inline"};
};

TEST_F(SourcesTest, StagedContentReadsBackPlainOnlyInItsDirectory) {
  SqliteStore s = store();
  auto path = s.stage_outbound_content(proto::as_bytes("the staged text"));
  ASSERT_TRUE(path);
  auto reader = source_.open(*path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(read_all(**reader), "the staged text");

  // The same file under another directory name is just a file: its sealed bytes.
  fs::path copy = dir_ / "elsewhere" / fs::path(*path).filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(*path, copy);
  auto plain = source_.open(copy.string());
  ASSERT_TRUE(plain);
  // The expected text is the copy's raw bytes, which are still sealed, so no unsealing happened
  // outside the staging directory.
  EXPECT_EQ(read_all(**plain), support::read_text(copy));
}

TEST_F(SourcesTest, StagedContentIsKnownByItsPlaceNotByADirectoryName) {
  SqliteStore s = store();
  auto path = s.stage_outbound_content(proto::as_bytes("the staged text"));
  ASSERT_TRUE(path);
  // The store's own directory, spelled another way, is still the staging directory.
  const fs::path name = fs::path(*path).filename();
  for (const fs::path& spelled : {dir_ / "payloads" / ".." / "outbound-inline" / name,
                                  dir_ / "." / "outbound-inline" / name}) {
    // The first spelling passes through payloads/.., which resolves only if payloads exists.
    fs::create_directories(dir_ / "payloads");
    auto reader = source_.open(spelled.string());
    ASSERT_TRUE(reader) << spelled << ": " << reader.error().message();
    EXPECT_EQ(read_all(**reader), "the staged text");
  }
  // A user's own directory that happens to carry the name holds ordinary files.
  write_file(dir_ / "docs" / "outbound-inline" / "report.txt", proto::as_bytes("my report"));
  // The last directory name matches, but the directory's place does not, so the file is read as is
  // instead of being unsealed.
  auto users = source_.open((dir_ / "docs" / "outbound-inline" / "report.txt").string());
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(read_all(**users), "my report");
}

TEST_F(SourcesTest, OpeningFailures) {
  // Sealed to another machine, or not sealed at all, inside the staging directory.
  auto foreign =
      crypto::seal::seal(crypto::Identity::generate().sealing_recipient(), proto::as_bytes("x"))
          .value();
  write_file(dir_ / "outbound-inline" / "foreign", foreign);
  write_file(dir_ / "outbound-inline" / "plain", proto::as_bytes("plain text"));
  write_file(dir_ / "plain", proto::as_bytes("plain text"));
  // Both files fail at unsealing. The rfind at position 0 checks that the message starts with the
  // expected prefix.
  for (const char* name : {"foreign", "plain"}) {
    auto r = source_.open((dir_ / "outbound-inline" / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message().rfind(
                  "staged content could not be unsealed: failed to open sealed payload: ", 0),
              0u)
        << r.error().message();
  }
  // The same plain bytes outside the staging directory are an ordinary file and open without
  // error.
  auto elsewhere = source_.open((dir_ / "plain").string());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(read_all(**elsewhere), "plain text");

  // A missing file gives ENOENT with the bare system message, inside the staging directory or not.
  for (const fs::path& missing : {dir_ / "nothing", dir_ / "outbound-inline" / "nothing"}) {
    auto r = source_.open(missing.string());
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().code, std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(r.error().message(), "No such file or directory");
  }
}

TEST_F(SourcesTest, ReadersRepositionLikeTheSenderNeeds) {
  SqliteStore s = store();
  const std::string text = "0123456789abcdef";
  write_file(dir_ / "file.txt", proto::as_bytes(text));
  auto staged_path = s.stage_outbound_content(proto::as_bytes(text)).value();
  for (const std::string& path : {(dir_ / "file.txt").string(), staged_path}) {
    SCOPED_TRACE(path);
    auto reader = std::move(source_.open(path).value());
    // For the staged copy too, seek_end reports the plain length of 16, not the size of the sealed
    // file.
    EXPECT_EQ(reader->seek_end().value(), 16u);
    uint8_t byte[4];
    EXPECT_EQ(reader->read(byte).value(), 0u);
    EXPECT_EQ(reader->seek(10).value(), 10u);
    EXPECT_EQ(read_all(*reader), "abcdef");
    // Seeking beyond the end succeeds and returns the requested offset. The next read then yields
    // 0 bytes.
    EXPECT_EQ(reader->seek(40).value(), 40u);  // past the end: nothing to read
    EXPECT_EQ(reader->read(byte).value(), 0u);
    EXPECT_EQ(reader->seek(0).value(), 0u);
    EXPECT_EQ(read_all(*reader), text);
  }

  // Empty staged content is at its end at once.
  auto empty = std::move(source_.open(s.stage_outbound_content({}).value()).value());
  uint8_t byte[1];
  // Staging zero bytes still yields a readable file: the first read returns 0, and seek_end
  // returns 0.
  EXPECT_EQ(empty->read(byte).value(), 0u);
  EXPECT_EQ(empty->seek_end().value(), 0u);
}

TEST_F(SourcesTest, StoreBackedSourceOpensByItemId) {
  SqliteStore s = store();
  ASSERT_TRUE(store::roster::insert_peer(conn_of(s), "p1", "P", "aa", "age1x"));
  store::outbound::NewOutboundItem item;
  item.peer_id = "p1";
  item.source = s.stage_outbound_content(proto::as_bytes("inline")).value();
  // create_and_enqueue returns the new item's id, which is the key that StoreBackedSource::open
  // takes.
  std::string id = store::outbound::create_and_enqueue(conn_of(s), item, "local").value();

  // A separate connection to the same file, as the constructor requires. It sees the item
  // committed through the store's connection.
  StoreBackedSource by_id(store::connection::open(dir_ / "yarvo.sqlite").value(), identity_,
                          s.staging_dir());
  auto reader = by_id.open(id);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(read_all(**reader), "inline");

  auto unknown = by_id.open("ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(unknown.error().message(), "unknown outbound item");

  // open does not act on the state, but reading the row still decodes it. So an unknown state
  // value comes back as the store's error text.
  ASSERT_TRUE(conn_of(s).execute_batch("UPDATE outbound_items SET state = 'bogus'"));
  auto damaged = by_id.open(id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "stored kind/state value is not a recognized enum variant: bogus");
}

}  // namespace
}  // namespace yarvo::daemon
