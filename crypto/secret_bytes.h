// SecretBytes: the one holder for key material, passphrases and decrypted content.
//
// The bytes live in a heap buffer owned by the holder alone, so moving the holder never moves
// them. Releasing the holder (destruction, assignment, clear) overwrites the whole allocation
// with zeros before freeing it. A holder made with Lock::kYes also tries to keep its pages out
// of swap; a refusal by the system is ignored, and locked() then reports false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace yarvo::crypto {

class SecretBytes {
 public:
  enum class Lock { kNo, kYes };

  SecretBytes() = default;
  // size zero bytes.
  explicit SecretBytes(size_t size, Lock lock = Lock::kNo);
  // size bytes that the caller overwrites at once (not zeroed first).
  static SecretBytes for_overwrite(size_t size, Lock lock = Lock::kNo);
  static SecretBytes copy_of(std::span<const uint8_t> bytes, Lock lock = Lock::kNo);
  static SecretBytes copy_of(std::string_view text, Lock lock = Lock::kNo);

  // A copy is an independent holder with the same bytes and the same lock policy.
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // The bytes read as text (for passphrases and key texts).
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Grows or shrinks the used length. Growth beyond the allocation moves the bytes to a new
  // allocation and wipes the old one; new bytes are zero.
  void resize(size_t size);
  void reserve(size_t capacity);
  void append(std::span<const uint8_t> bytes);
  // Wipes and frees everything; the holder is then empty.
  void clear();

  bool locked() const { return lock_.has_value(); }

 private:
  struct LockRecord {
    uintptr_t start;
    size_t length;
  };
  void reallocate(size_t capacity);
  void lock_used_range();
  void unlock();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool want_lock_ = false;
  std::optional<LockRecord> lock_;
};

}  // namespace yarvo::crypto
