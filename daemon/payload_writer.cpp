/*
 * Writes each chunk on the caller's thread at the running offset, then appends it to gathered_
 * under mutex_. run swaps gathered_ into taken_ and hashes taken_ outside the lock. Each side
 * notifies the other's condition variable only when that side's waits flag is set, so most chunks
 * pass without a wakeup.
 */
#include "daemon/payload_writer.h"

#include <fcntl.h>

namespace yarvo::daemon {

namespace {

// 8 MiB: once at least this many bytes have been written since the last hand-off, the written
// range is handed to the disk.
constexpr uint64_t kWriteBackEvery = 8 << 20;

}  // namespace

PayloadWriter::PayloadWriter(int fd, std::filesystem::path payload_dir, std::string item_id,
                             uint64_t offset, base::Sha256& hash)
    : fd_(fd),
      payload_dir_(std::move(payload_dir)),
      item_id_(std::move(item_id)),
      hash_(hash),
      offset_(offset),
      written_back_(offset),
      thread_([this] { run(); }) {}

// Setting stopping_ makes ready() true while any bytes are left, so run hashes them before it
// returns, and join waits for that.
PayloadWriter::~PayloadWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

std::expected<void, store::PayloadError> PayloadWriter::submit(std::span<const uint8_t> bytes) {
  if (error_) return std::unexpected(*error_);
  if (auto r = store::payload::write_at(fd_, payload_dir_, item_id_, bytes, offset_); !r) {
    error_ = r.error();
    return std::unexpected(*error_);
  }
  offset_ += bytes.size();
  // For example, from offset 100 the first range, [100, 100 + 8 MiB), is handed over once 8 MiB
  // more are written. Its result is ignored.
  if (offset_ - written_back_ >= kWriteBackEvery) {
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                            static_cast<off_t>(offset_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = offset_;
  }

  std::unique_lock lock(mutex_);
  // Because of the empty check, a chunk larger than kGatherBytes goes into an empty buffer instead
  // of waiting forever.
  while (!gathered_.empty() && gathered_.size() + bytes.size() > kGatherBytes) {
    caller_waits_ = true;
    settled_.wait(lock);
  }
  caller_waits_ = false;
  if (gathered_.capacity() < kGatherBytes) gathered_.reserve(kGatherBytes);
  gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
  const bool wake = thread_waits_ && ready();
  lock.unlock();
  if (wake) work_.notify_one();
  return {};
}

std::expected<void, store::PayloadError> PayloadWriter::drain() {
  if (error_) return std::unexpected(*error_);
  std::unique_lock lock(mutex_);
  draining_ = true;
  if (thread_waits_ && ready()) work_.notify_one();
  while (!gathered_.empty() || hashing_) {
    caller_waits_ = true;
    settled_.wait(lock);
  }
  caller_waits_ = false;
  draining_ = false;
  return {};
}

void PayloadWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!ready()) {
      if (stopping_) return;  // and nothing left
      thread_waits_ = true;
      work_.wait(lock);
      thread_waits_ = false;
    }
    // Swapping keeps the capacity of both buffers, so neither is reallocated each round.
    taken_.swap(gathered_);  // gathered_ gets the buffer emptied last time
    hashing_ = true;
    bool wake = caller_waits_;
    lock.unlock();
    if (wake) settled_.notify_one();

    hash_.update(taken_);
    taken_.clear();

    lock.lock();
    hashing_ = false;
    // A caller waiting for room is woken when its bytes are taken, above; one that drains, here.
    wake = caller_waits_ && draining_ && gathered_.empty();
    if (wake) {
      lock.unlock();
      settled_.notify_one();
      lock.lock();
    }
  }
}

}  // namespace yarvo::daemon
