// Payload files: file names, append and resume, framed units, the verified copy (refusal, no
// leftovers, concurrent saves, planted links) and file permissions.
#include "store/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/sha256.h"
#include "proto/encoding.h"
#include "store/test_util.h"
#include "tests/support/files.h"

namespace yarvo::store {
namespace {

namespace fs = std::filesystem;
using proto::as_bytes;

// Copies the viewed bytes into an owned vector, so expectations can be compared with read_all
// results and passed to append as spans.
std::vector<uint8_t> bytes(std::string_view s) {
  auto b = as_bytes(s);
  return {b.begin(), b.end()};
}

// Uses lstat, so a planted symlink reports its own mode and not its target's. The mask keeps
// permission and special bits, so 0600 matches only when nothing else is set. A failed lstat is
// recorded as a test failure, and the zeroed mode is still returned.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted, so comparisons with expected name lists do not depend on directory order. Dot-prefixed
// entries are included, which lets tests see temporary files beside a destination.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PayloadTest : public ::testing::Test {
 protected:
  // With no umask, the modes the code asks for are the modes the files get.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  testing::TempDir tmp_;
  // Two levels below the temporary directory, so the tests can check that append creates both
  // missing levels.
  fs::path dir_ = tmp_ / "data" / "payloads";
  mode_t old_umask_ = 0;
};

TEST_F(PayloadTest, ItemIdsMustBePlainFileNames) {
  // Letters, digits, hyphens and underscores are accepted, and the path is always the id plus
  // ".bin" in the payload directory.
  for (const char* ok : {"018f3a2b-7c1d-7e00-8000-0123456789ab", "A_b-9", "x"}) {
    auto p = payload::path_for(dir_, ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(*p, dir_ / (std::string(ok) + ".bin"));
  }
  // Rejected: the empty id, a dot, traversal, a separator, a space, non-ASCII text, and a quote
  // with a newline. Each gives InvalidItemId, not an Io error.
  for (const char* bad : {"", "a.b", "../x", "a/b", "a b", "caf\u00e9", "a\"b\n"}) {
    auto p = payload::path_for(dir_, bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().kind, PayloadError::Kind::InvalidItemId);
  }
  // The quote and the newline appear escaped in the message, so a hostile id cannot split the line
  // it is logged on.
  EXPECT_EQ(payload::path_for(dir_, "a\"b\n").error().message(),
            "item id \"a\\\"b\\n\" is not a valid payload file name");
  // Every operation checks the id before touching the item's file.
  EXPECT_FALSE(payload::read_all(dir_, "../x"));
  EXPECT_FALSE(payload::remove(dir_, "../x"));
  EXPECT_FALSE(payload::truncate_to(dir_, "../x", 0));
  EXPECT_FALSE(payload::append(dir_, "../x", bytes("x")));
  // The traversal target one level above the payload directory must not have been created by any
  // of the four calls.
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "x.bin"));
}

TEST_F(PayloadTest, AppendCreatesPrivateDirectoryAndFile) {
  // The result is the file's total length after the write, not the count written: 6, then 6 + 5 =
  // 11.
  EXPECT_EQ(payload::append(dir_, "i1", bytes("hello ")).value(), 6u);
  EXPECT_EQ(payload::append(dir_, "i1", bytes("world")).value(), 11u);
  EXPECT_EQ(payload::read_all(dir_, "i1").value(), bytes("hello world"));
  EXPECT_EQ(mode_of(dir_), 0700u);
  // The missing parent "data" is created 0700 as well, not only the payload directory itself.
  EXPECT_EQ(mode_of(tmp_ / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "i1.bin"), 0600u);
}

// truncate_to is used both to cut back and to grow, and a later append continues from the new
// length.
TEST_F(PayloadTest, ResumeCutsBackToTheCommittedLength) {
  // A receiver wrote 10 bytes but only committed 6 before it stopped; it resumes at 6.
  ASSERT_TRUE(payload::append(dir_, "i1", bytes("abcdefXXXX")));
  ASSERT_TRUE(payload::truncate_to(dir_, "i1", 6));
  EXPECT_EQ(payload::append(dir_, "i1", bytes("ghij")).value(), 10u);
  EXPECT_EQ(payload::read_all(dir_, "i1").value(), bytes("abcdefghij"));
  ASSERT_TRUE(payload::truncate_to(dir_, "i1", 0));
  EXPECT_EQ(payload::append(dir_, "i1", bytes("z")).value(), 1u);
  ASSERT_TRUE(payload::truncate_to(dir_, "i1", 4));  // grows with zero bytes
  EXPECT_EQ(payload::read_all(dir_, "i1").value(), (std::vector<uint8_t>{'z', 0, 0, 0}));
}

TEST_F(PayloadTest, MissingFilesReadAsEmpty) {
  int calls = 0;
  auto count = [&](std::span<const uint8_t>) { ++calls; };
  EXPECT_TRUE(payload::read_all(dir_, "none").value().empty());
  EXPECT_EQ(payload::read_chunks(dir_, "none", count).value(), 0u);
  EXPECT_TRUE(payload::read_all_framed_units(dir_, "none").value().empty());
  EXPECT_TRUE(payload::truncate_to(dir_, "none", 5));
  EXPECT_TRUE(payload::remove(dir_, "none"));
  EXPECT_EQ(calls, 0);
  // None of the calls on a missing item creates the payload directory, not even truncate_to with a
  // nonzero length.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(PayloadTest, ReadChunksInPiecesOfAtMostTheBuffer) {
  // 600000 bytes with kBufferBytes at 262144 needs at least three pieces, so the size and
  // non-empty checks run across piece boundaries.
  std::vector<uint8_t> content(600'000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(payload::append(dir_, "big", content));
  std::vector<uint8_t> seen;
  auto total = payload::read_chunks(dir_, "big", [&](std::span<const uint8_t> piece) {
    EXPECT_LE(piece.size(), payload::kBufferBytes);
    EXPECT_FALSE(piece.empty());
    seen.insert(seen.end(), piece.begin(), piece.end());
  });
  EXPECT_EQ(total.value(), 600'000u);
  EXPECT_EQ(seen, content);
  ASSERT_TRUE(payload::remove(dir_, "big"));
  EXPECT_FALSE(fs::exists(dir_ / "big.bin"));
}

TEST_F(PayloadTest, FramedUnits) {
  // 7 = 4 length bytes + 3 content bytes. The header is big-endian, as the next check shows.
  EXPECT_EQ(payload::append_framed(dir_, "s", bytes("abc")).value(), 7u);
  EXPECT_EQ(payload::read_all(dir_, "s").value(),
            (std::vector<uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'}));
  // An empty unit adds only its 4-byte header: 7 + 4 = 11.
  EXPECT_EQ(payload::append_framed(dir_, "s", {}).value(), 11u);
  EXPECT_EQ(payload::read_all_framed_units(dir_, "s").value(),
            (std::vector<std::vector<uint8_t>>{bytes("abc"), {}}));

  // The last unit declares 100 bytes with 40 present.
  std::vector<uint8_t> cut{0, 0, 0, 100};
  // The header declares 100 bytes, and resizing to 44 leaves 40 'x' after it. It is appended raw,
  // starting at offset 11 after the two good units.
  cut.resize(44, 'x');
  ASSERT_TRUE(payload::append(dir_, "s", cut));
  EXPECT_EQ(payload::read_all_framed_units(dir_, "s").error().message(),
            "payload for s is malformed: a framed unit at byte 11 declares 100 bytes but only "
            "40 remain");
  // A file that ends two bytes into a length field.
  ASSERT_TRUE(payload::truncate_to(dir_, "s", 13));
  // Cutting the file to 13 leaves 2 header bytes at offset 11. A partial length field is reported
  // as declaring 4 bytes (the header size) with 2 remaining.
  EXPECT_EQ(payload::read_all_framed_units(dir_, "s").error().message(),
            "payload for s is malformed: a framed unit at byte 11 declares 4 bytes but only 2 "
            "remain");
}

// The hash check that a caller runs: SHA-256 of what was copied against the expected hex.
struct HashCheck {
  explicit HashCheck(std::string hex) : expected(std::move(hex)) {}
  std::string expected;
  base::Sha256 hasher;
  // Both callbacks capture this, so the HashCheck must outlive the copy_verified call. on_chunk
  // feeds the hasher and verify finishes it, so verify must run only after every chunk.
  payload::ChunkFn on_chunk() {
    return [this](std::span<const uint8_t> b) { hasher.update(b); };
  }
  std::function<bool(uint64_t)> verify() {
    // The total is ignored: only the digest of the chunks decides.
    return [this](uint64_t) { return hasher.finish_hex() == expected; };
  }
};

TEST_F(PayloadTest, VerifiedCopyReplacesTheDestinationOnlyWhenTheContentMatches) {
  ASSERT_TRUE(payload::append(dir_, "i1", bytes("abc")));
  fs::path out_dir = tmp_ / "out";
  fs::create_directory(out_dir);
  fs::path dest = out_dir / "saved.txt";
  // Pre-filled, so the test can see whether a refused copy left the old content in place.
  std::ofstream(dest) << "previous";

  // Four hex digits can never equal a full digest, so verify answers false. The error is Damaged
  // and carries the 3 bytes copied.
  HashCheck wrong{"0000"};
  auto refused = payload::copy_verified(dir_, "i1", dest, wrong.on_chunk(), wrong.verify());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the stored payload for i1 is damaged \u2014 3 bytes are present but they do not "
            "match what was received");
  EXPECT_EQ(support::read_text(dest), "previous");
  // Only saved.txt is left, so the refused copy's temporary file was deleted.
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"saved.txt"});

  HashCheck right{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  EXPECT_EQ(payload::copy_verified(dir_, "i1", dest, right.on_chunk(), right.verify()).value(), 3u);
  EXPECT_EQ(support::read_text(dest), "abc");
  // The file created by ofstream under umask 0 was not 0600, so this mode shows the destination is
  // now the renamed temporary file.
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"saved.txt"});

  // A missing payload is copied as empty content when the verifier accepts 0 bytes.
  fs::path empty = out_dir / "empty.txt";
  // Starts at 99, so the check below proves verify was actually called, and with 0.
  uint64_t seen_total = 99;
  // The chunk callback fails the test if called, so a missing payload must deliver no chunks at
  // all.
  auto copied = payload::copy_verified(
      dir_, "gone", empty, [](std::span<const uint8_t>) { FAIL(); },
      [&](uint64_t total) { return (seen_total = total) == 0; });
  EXPECT_EQ(copied.value(), 0u);
  EXPECT_EQ(seen_total, 0u);
  EXPECT_EQ(support::read_text(empty), "");
}

TEST_F(PayloadTest, VerifiedCopyFailuresLeaveNothingBehind) {
  ASSERT_TRUE(payload::append(dir_, "i1", bytes("abc")));
  auto accept = [](uint64_t) { return true; };
  auto ignore = [](std::span<const uint8_t>) {};

  // The parent directory does not exist. The Io error names a path inside that directory, not the
  // payload file.
  auto no_dir = payload::copy_verified(dir_, "i1", tmp_ / "missing" / "f", ignore, accept);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, PayloadError::Kind::Io);
  EXPECT_EQ(no_dir.error().path.parent_path(), tmp_ / "missing");

  // The rename fails: the destination is a non-empty directory.
  fs::path out_dir = tmp_ / "out";
  // Renaming onto a non-empty directory fails. The error names the destination, and only "taken"
  // is left, so the temporary file was removed.
  fs::create_directories(out_dir / "taken" / "inside");
  auto renamed = payload::copy_verified(dir_, "i1", out_dir / "taken", ignore, accept);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().path, out_dir / "taken");
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"taken"});

  // The source cannot be read: its name is a directory.
  fs::create_directory(dir_ / "d.bin");
  // The source's file name is a directory, so reading fails. The error names the source path, and
  // nothing new appears in out_dir.
  auto unreadable = payload::copy_verified(dir_, "d", out_dir / "f", ignore, accept);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().path, dir_ / "d.bin");
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"taken"});
}

TEST_F(PayloadTest, TwoSavesOfOneItemDoNotShareATemporaryFile) {
  // One buffer plus 10 bytes guarantees at least two pieces. The nested save therefore runs while
  // the first save's temporary file is still open and incomplete.
  std::vector<uint8_t> content(payload::kBufferBytes + 10, 'a');
  ASSERT_TRUE(payload::append(dir_, "i1", content));
  fs::path out_dir = tmp_ / "out";
  fs::create_directory(out_dir);
  auto accept = [](uint64_t total) { return total == payload::kBufferBytes + 10; };
  bool nested_done = false;
  // While the first save is between its two pieces, a second save of the same item runs.
  auto first = payload::copy_verified(
      dir_, "i1", out_dir / "one",
      [&](std::span<const uint8_t>) {
        // Keeps the nested save to the first piece of the outer copy. Without it, each later outer
        // piece would start another save.
        if (nested_done) return;
        nested_done = true;
        // Exactly one entry exists at this point: the outer save's temporary file, already created
        // 0600.
        auto temps = names_in(out_dir);
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(mode_of(out_dir / temps[0]), 0600u);
        // A different destination for the same item. It must create its own temporary file beside
        // the first one and finish without disturbing it.
        auto second = payload::copy_verified(
            dir_, "i1", out_dir / "two", [](std::span<const uint8_t>) {}, accept);
        EXPECT_TRUE(second) << second.error().message();
      },
      accept);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(support::read_text(out_dir / "one").size(), content.size());
  EXPECT_EQ(support::read_text(out_dir / "two").size(), content.size());
  // Both temporary files are gone once the two renames have completed.
  EXPECT_EQ(names_in(out_dir), (std::vector<std::string>{"one", "two"}));
}

TEST_F(PayloadTest, PlantedLinksBesideTheDestinationAreNotFollowed) {
  ASSERT_TRUE(payload::append(dir_, "i1", bytes("payload")));
  fs::path out_dir = tmp_ / "out";
  fs::create_directory(out_dir);
  fs::path victim = tmp_ / "victim";
  std::ofstream(victim) << "precious";
  // Each name is a symlink to victim, covering names a temporary file beside "saved" might use.
  std::vector<std::string> planted = {".yarvo-i1.part", ".yarvo-i1.tmp", "saved.part", "saved.tmp",
                                      ".saved.part"};
  for (const auto& name : planted) fs::create_symlink(victim, out_dir / name);

  auto copied = payload::copy_verified(
      dir_, "i1", out_dir / "saved", [](std::span<const uint8_t>) {},
      [](uint64_t) { return true; });
  ASSERT_TRUE(copied) << copied.error().message();
  // The victim's content is unchanged, so nothing was written through any link.
  EXPECT_EQ(support::read_text(victim), "precious");
  EXPECT_EQ(support::read_text(out_dir / "saved"), "payload");
  EXPECT_FALSE(fs::is_symlink(out_dir / "saved"));
  // The links are still there, so the copy neither removed nor replaced them.
  for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(out_dir / name)) << name;
}

TEST_F(PayloadTest, BareDestinationNameUsesTheWorkingDirectory) {
  ASSERT_TRUE(payload::append(dir_, "i1", bytes("abc")));
  fs::path cwd = fs::current_path();
  fs::path work = tmp_ / "work";
  fs::create_directory(work);
  // Changes the process working directory. It is restored before any ASSERT, because an early
  // return would otherwise leave later tests running in work.
  fs::current_path(work);
  std::vector<std::string> during;
  auto copied = payload::copy_verified(
      dir_, "i1", "bare.txt", [&](std::span<const uint8_t>) { during = names_in("."); },
      [](uint64_t) { return true; });
  fs::current_path(cwd);
  ASSERT_TRUE(copied);
  ASSERT_EQ(during.size(), 1u);
  // The temporary file is created in the working directory beside the bare destination, and its
  // name starts with ".yarvo-" plus the item id.
  EXPECT_TRUE(during[0].starts_with(".yarvo-i1")) << during[0];
  EXPECT_EQ(support::read_text(work / "bare.txt"), "abc");
}

TEST_F(PayloadTest, IoErrorsNameThePath) {
  fs::create_directories(tmp_ / "data");
  // A regular file sits where the payload directory belongs, so creating the directory fails with
  // "Not a directory".
  std::ofstream(dir_) << "a file where the directory should be";
  auto appended = payload::append(dir_, "i1", bytes("x"));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "io error at " + dir_.string() + ": Not a directory");
  auto read = payload::read_all(dir_, "i1");
  ASSERT_FALSE(read);
  // read_all fails too and names the item's file. This failure is not "missing", so it is not read
  // as empty.
  EXPECT_EQ(read.error().path, dir_ / "i1.bin");
}

}  // namespace
}  // namespace yarvo::store
