#include "daemon/payload_writer.h"

#include <fcntl.h>

namespace yarvo::daemon {

namespace {

constexpr uint64_t kWriteBackEvery = 8 << 20;

}  // namespace

PayloadWriter::PayloadWriter(int fd, std::filesystem::path payload_dir, std::string item_id,
                             uint64_t offset, store::Sha256& hash)
    : fd_(fd),
      payload_dir_(std::move(payload_dir)),
      item_id_(std::move(item_id)),
      hash_(hash),
      offset_(offset),
      written_back_(offset),
      thread_([this] { run(); }) {}

PayloadWriter::~PayloadWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::expected<void, store::PayloadError> PayloadWriter::submit(std::span<const uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_.size() < kDepth || error_; });
  if (error_) return std::unexpected(*error_);
  std::vector<uint8_t> chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.assign(bytes.begin(), bytes.end());
  pending_.push_back(std::move(chunk));
  lock.unlock();
  changed_.notify_all();
  return {};
}

std::expected<void, store::PayloadError> PayloadWriter::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (pending_.empty() && !writing_) || error_; });
  if (error_) return std::unexpected(*error_);
  return {};
}

void PayloadWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;  // stopping, and nothing left
    std::vector<uint8_t> chunk = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    const bool failed = error_.has_value();
    lock.unlock();
    changed_.notify_all();

    std::optional<store::PayloadError> error;
    if (!failed) {
      if (auto r = store::payload::write_at(fd_, payload_dir_, item_id_, chunk, offset_); !r) {
        error = r.error();
      } else {
        offset_ += chunk.size();
        hash_.update(chunk);
        if (offset_ - written_back_ >= kWriteBackEvery) {
          (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                                  static_cast<off_t>(offset_ - written_back_),
                                  SYNC_FILE_RANGE_WRITE);
          written_back_ = offset_;
        }
      }
    }

    lock.lock();
    writing_ = false;
    if (error && !error_) error_ = std::move(error);
    spare_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

}  // namespace yarvo::daemon
