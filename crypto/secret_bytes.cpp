/*
 * Implements SecretBytes as a heap buffer that is always wiped before it is freed or replaced.
 * Every release path runs sodium_memzero over the whole capacity, then drops any page lock, then
 * deletes the allocation. Growth goes through reallocate, which copies the used bytes into a
 * zero-filled allocation and locks that allocation again if the old one was locked. Locking is
 * kept in lock_ as the page-aligned range given to mlock, so unlock releases exactly that range.
 * Copies are built by copy_of, while moves hand over the pointer and the lock record and leave the
 * source empty.
 */
#include "crypto/secret_bytes.h"

#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace yarvo::crypto {

// A size of zero allocates nothing, so an empty holder never locks, even with Lock::kYes. The
// zeros come from reallocate's memset. That call runs while size_ is still 0, so the lock is taken
// only afterwards, once size_ is set.
SecretBytes::SecretBytes(size_t size, Lock lock) : want_lock_(lock == Lock::kYes) {
  if (size == 0) return;
  reallocate(size);
  size_ = size;
  lock_used_range();
}

// Unlike the constructor, this skips the zero-fill, so the caller must overwrite all size bytes
// before reading any.
SecretBytes SecretBytes::for_overwrite(size_t size, Lock lock) {
  SecretBytes out;
  out.want_lock_ = lock == Lock::kYes;
  if (size == 0) return out;
  out.data_ = new uint8_t[size];
  out.size_ = out.capacity_ = size;
  out.lock_used_range();
  return out;
}

SecretBytes SecretBytes::copy_of(std::span<const uint8_t> bytes, Lock lock) {
  // The memcpy overwrites every byte for_overwrite left uninitialised. Empty input gives a holder
  // with no allocation, and the copy is skipped because data_ is null.
  SecretBytes out = for_overwrite(bytes.size(), lock);
  if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
  return out;
}

SecretBytes SecretBytes::copy_of(std::string_view text, Lock lock) {
  return copy_of(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), lock);
}

// Only the lock policy is copied, not the lock state: the copy tries its own lock on its own
// pages.
SecretBytes::SecretBytes(const SecretBytes& other)
    : SecretBytes(copy_of(other.span(), other.want_lock_ ? Lock::kYes : Lock::kNo)) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Copies first, then move-assigns, so the current allocation is wiped and freed by the move
  // assignment's clear().
  if (this != &other) *this = SecretBytes(other);
  return *this;
}

// The source is left with no buffer and no lock record, so its destructor neither wipes nor
// unlocks the moved bytes. It keeps want_lock_, so a later resize on it may lock again.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      want_lock_(other.want_lock_),
      lock_(std::exchange(other.lock_, std::nullopt)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The current allocation is wiped and unlocked before its pointer is overwritten.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    want_lock_ = other.want_lock_;
    lock_ = std::exchange(other.lock_, std::nullopt);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  if (data_ != nullptr) {
    // Wipes capacity_ rather than size_, so bytes left beyond a shrink are wiped too. The wipe
    // comes before unlock, so the pages stay locked while they still hold secret bytes.
    sodium_memzero(data_, capacity_);
    unlock();
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(size_t capacity) {
  if (capacity > capacity_) reallocate(capacity);
}

void SecretBytes::resize(size_t size) {
  // Appending one byte at a time from empty gives capacities max(1,0)=1, max(2,2)=2, max(3,4)=4,
  // then 8 and so on up to 1024. That is 11 allocations for 1000 bytes.
  if (size > capacity_) reallocate(std::max(size, capacity_ * 2));
  // Growth inside the capacity zeroes the new range explicitly, because an earlier shrink may have
  // left old bytes there.
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  size_t old = size_;
  size_ = size;
  // Covers content arriving in a holder that was empty. The constructor and reallocate skip
  // locking while size_ is zero.
  if (want_lock_ && !lock_ && old == 0) lock_used_range();
}

void SecretBytes::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  size_t at = size_;
  // The offset is captured before resize updates size_.
  resize(size_ + bytes.size());
  std::memcpy(data_ + at, bytes.data(), bytes.size());
}

void SecretBytes::reallocate(size_t capacity) {
  // The zero-fill means bytes beyond size_ never hold leftover heap content.
  auto* fresh = new uint8_t[capacity];
  std::memset(fresh, 0, capacity);
  // Decided before unlock() below resets lock_.
  bool relock = lock_.has_value() || (want_lock_ && size_ > 0);
  if (data_ != nullptr) {
    std::memcpy(fresh, data_, size_);
    sodium_memzero(data_, capacity_);
    unlock();
    delete[] data_;
  }
  data_ = fresh;
  capacity_ = capacity;
  if (relock) lock_used_range();
}

// Locks the whole pages that span the used bytes. Best effort: an empty range or a refusal by
// the system leaves the holder unlocked.
void SecretBytes::lock_used_range() {
  if (!want_lock_ || size_ == 0 || lock_) return;
  // The mask assumes a power-of-two page size. With 4096-byte pages, data_ at 0x1010 and size 32:
  // begin is 0x1000, and end is (0x1030+0xFFF) masked, which is 0x2000. That gives one page.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data_) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data_) + size_ + page - 1) & ~(page - 1);
  // The system calls directly: sanitizer runtimes replace mlock() with a no-op.
  if (syscall(SYS_mlock, begin, end - begin) == 0) {
    // Recorded only on success, so locked() reports whether the system accepted the lock.
    lock_ = LockRecord{begin, end - begin};
  }
}

void SecretBytes::unlock() {
  if (!lock_) return;
  // Page locks do not nest; an unlock failure changes nothing for the caller.
  (void)syscall(SYS_munlock, lock_->start, lock_->length);
  // The record is dropped even if munlock failed.
  lock_.reset();
}

}  // namespace yarvo::crypto
