// The lock file: one holder at a time, exact content, old content replaced only once locked.
#include "daemon/lock_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "store/test_util.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace yarvo::daemon {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  std::filesystem::path path_ = dir_ / "yarvo.lock";
};

TEST_F(LockFileTest, WritesExactlyTwoLinesReplacingLongerContent) {
  { std::ofstream(path_) << "pid=1234567890\nport=65535\nleftover text\n"; }
  // The old content is longer than the new, so any leftover bytes would show if the file were not
  // truncated.
  auto lock = LockFile::acquire(path_, 47821);
  ASSERT_TRUE(lock);
  EXPECT_EQ(support::read_text(path_), "pid=" + std::to_string(getpid()) + "\nport=47821\n");
}

TEST_F(LockFileTest, SecondHolderIsRefusedAndLeavesContentAlone) {
  auto first = LockFile::acquire(path_, 5000);
  ASSERT_TRUE(first);
  const std::string before = support::read_text(path_);
  // flock locks belong to the open file description, so a second open in this process conflicts
  // just as another process would.
  auto second = LockFile::acquire(path_, 6000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LockFile::ErrorKind::AlreadyRunning);
  EXPECT_EQ(support::read_text(path_), before);
}

TEST_F(LockFileTest, ReleasedOnDestructionAndFileKept) {
  { ASSERT_TRUE(LockFile::acquire(path_, 5000)); }
  EXPECT_TRUE(std::filesystem::exists(path_));
  // This succeeds only because the first LockFile's destructor closed its descriptor and released
  // the lock.
  EXPECT_TRUE(LockFile::acquire(path_, 5001));
}

TEST_F(LockFileTest, NewFileIsOwnerOnlyWhateverTheUmaskAndAnOldOneKeepsItsMode) {
  // With mask 0277, the 0600 requested at open would alone give 0400, so reaching 0600 shows the
  // explicit fchmod.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    // Removing the file first makes each round create it anew.
    std::filesystem::remove(path_);
    store::testing::ScopedUmask umask(mask);
    ASSERT_TRUE(LockFile::acquire(path_, 5000));
    EXPECT_EQ(store::testing::permissions_of(path_), 0600);
  }
  std::filesystem::permissions(path_, std::filesystem::perms(0644));
  ASSERT_TRUE(LockFile::acquire(path_, 5000));
  // An existing file changed to 0644 is reopened rather than created, so its mode stays 0644.
  EXPECT_EQ(store::testing::permissions_of(path_), 0644);
}

TEST_F(LockFileTest, UnopenablePathIsAnOpenError) {
  // The missing directory makes open fail with ENOENT, which is reported as an Open error carrying
  // that code.
  auto lock = LockFile::acquire(dir_ / "missing" / "yarvo.lock", 5000);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockFile::ErrorKind::Open);
  EXPECT_EQ(lock.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace yarvo::daemon
