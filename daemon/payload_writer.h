// PayloadWriter: writes the bytes of a large received file to its payload file as they arrive and
// hashes them on a thread of its own, behind the connection that receives them. The write is a
// copy into the page cache, cheap while the bytes are still in this core's cache (just decrypted),
// and costly once they have travelled to another core; hashing costs about as much as decrypting
// and gains nothing from warm caches, so it is the part that moves. Bytes are gathered for the
// hashing thread into one buffer while it hashes the buffer before, and the two change places once
// it is done and enough has gathered: the threads meet a few times per MiB rather than at every
// chunk. Bytes are written in the order they are handed over, each where the ones before ended,
// and hashed in the same order; every few MiB the written range is handed to the disk, so that the
// sync at the end has little left to do. The first failure stops the writing; it is reported by
// that call and every later one. One thread hands bytes over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "store/payload.h"

namespace yarvo::daemon {

class PayloadWriter {
 public:
  // The hashing thread takes the gathered bytes once this many are there (or all, on drain).
  static constexpr size_t kHandOverBytes = 1024 * 1024;
  // Bytes gathered while the hashing thread works, at most: the caller waits once they are there.
  static constexpr size_t kGatherBytes = 2 * 1024 * 1024;

  // Writes into `fd` (owned by the caller, open while the writer lives) from `offset` on and adds
  // each chunk to `hash`, which the caller reads only after `drain`.
  PayloadWriter(int fd, std::filesystem::path payload_dir, std::string item_id, uint64_t offset,
                base::Sha256& hash);
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;
  // Hashes what was handed over, then ends the thread.
  ~PayloadWriter();

  // Writes the bytes, then copies them behind the ones gathered for hashing, waiting while
  // kGatherBytes are.
  [[nodiscard]] std::expected<void, store::PayloadError> submit(std::span<const uint8_t> bytes);
  // Waits until every byte handed over is hashed.
  [[nodiscard]] std::expected<void, store::PayloadError> drain();

 private:
  void run();
  // Whether the thread takes the gathered bytes now. Called with mutex_ held.
  bool ready() const {
    return gathered_.size() >= kHandOverBytes || ((draining_ || stopping_) && !gathered_.empty());
  }

  const int fd_;
  const std::filesystem::path payload_dir_;
  const std::string item_id_;
  base::Sha256& hash_;

  // Touched only by the caller.
  uint64_t offset_;
  uint64_t written_back_;
  std::optional<store::PayloadError> error_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable work_;     // the thread waits here for bytes
  std::condition_variable settled_;  // the caller waits here for room, or for the end of a drain
  std::vector<uint8_t> gathered_;    // handed over, not yet taken by the thread
  bool thread_waits_ = false;        // the thread waits on work_
  bool caller_waits_ = false;        // the caller waits on settled_
  bool hashing_ = false;             // the thread holds bytes taken from gathered_
  bool draining_ = false;
  bool stopping_ = false;

  std::vector<uint8_t> taken_;  // touched only by the thread
  std::thread thread_;          // last: starts once everything above is ready
};

}  // namespace yarvo::daemon
