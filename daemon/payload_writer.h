// PayloadWriter: writes the bytes of a large received file to its payload file and hashes them on
// a thread of its own, a few chunks behind the connection that receives them, so that the
// connection's thread only reads, decrypts and hands over. Chunks are written in the order they
// are handed over, each where the one before ended, and hashed in the same order; every few MiB
// the written range is handed to the disk, so that the sync at the end has little left to do.
// The first failure stops the writing; it is reported by the next call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/payload.h"
#include "store/sha256.h"

namespace yarvo::daemon {

class PayloadWriter {
 public:
  // Chunks handed over and not yet written, at most.
  static constexpr size_t kDepth = 8;

  // Writes into `fd` (owned by the caller, open while the writer lives) from `offset` on and adds
  // each chunk to `hash`, which the caller reads only after `drain`.
  PayloadWriter(int fd, std::filesystem::path payload_dir, std::string item_id, uint64_t offset,
                store::Sha256& hash);
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;
  // Waits for the chunks handed over, then ends the thread.
  ~PayloadWriter();

  // Copies the chunk into the queue, waiting while kDepth chunks are pending.
  std::expected<void, store::PayloadError> submit(std::span<const uint8_t> bytes);
  // Waits until every chunk handed over is written and hashed.
  std::expected<void, store::PayloadError> drain();

 private:
  void run();

  const int fd_;
  const std::filesystem::path payload_dir_;
  const std::string item_id_;
  store::Sha256& hash_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<std::vector<uint8_t>> spare_;  // emptied buffers, reused
  bool writing_ = false;                     // the thread holds a chunk outside the queue
  bool stopping_ = false;
  std::optional<store::PayloadError> error_;

  // Touched only by the thread.
  uint64_t offset_;
  uint64_t written_back_;

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace yarvo::daemon
