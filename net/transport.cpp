#include "net/transport.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace yarvo::net {

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::Noise:
      return fmt::format("noise protocol error: {}", detail_);
    case Kind::Framing:
      return fmt::format("framing error: {}", detail_);
    case Kind::Io:
      return fmt::format("io error: {}", detail_);
    case Kind::Unauthorized:
      return "remote peer is not authorized — its static key is not in the roster";
    case Kind::NoRemoteStatic:
      return "handshake completed without a usable remote static key";
    case Kind::PayloadTooLarge:
      return fmt::format("payload of {} bytes is too large for a single transport message",
                         length_);
  }
  return "unknown transport error";
}

namespace transport {

RemoteKeyCheck accept_every_key() {
  return [](std::span<const std::uint8_t, noise::kKeyLen>) { return true; };
}

namespace detail {
namespace {

using noise::HandshakeState;

// Parsed for every handshake; the name is a constant, so a refusal is a broken build.
noise::Protocol protocol() {
  auto parsed = noise::parse_protocol_name(noise::kProtocolName);
  if (!parsed) {
    std::fputs("hardcoded noise pattern is valid\n", stderr);
    std::abort();
  }
  return std::move(*parsed);
}

// One zero-filled buffer per handshake: outgoing messages are built in it and the (ignored)
// payloads of incoming ones are decrypted into it.
using MessageBuffer = std::vector<std::uint8_t>;

std::expected<void, TransportError> write_message(HandshakeState& hs, Writer& stream,
                                                  MessageBuffer& buf) {
  auto n = hs.write_message({}, buf);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  auto w = framing::write_frame_with_max(stream, std::span(buf).first(*n), kMaxPeerFrameBytes);
  if (!w) return std::unexpected(TransportError::framing(w.error()));
  return {};
}

std::expected<void, TransportError> read_message(HandshakeState& hs, Reader& stream,
                                                 MessageBuffer& buf) {
  auto frame = framing::read_frame_with_max(stream, kMaxPeerFrameBytes);
  if (!frame) return std::unexpected(TransportError::framing(frame.error()));
  auto n = hs.read_message(*frame, buf);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  return {};
}

// The stream as a handshake under a deadline sees it: each read first waits for readable bytes
// for no longer than what is left, and nothing is read or written once the deadline has passed.
class LimitedStream final : public Stream {
 public:
  LimitedStream(Stream& inner, const Limit& limit) : inner_(inner), limit_(limit) {}

  std::expected<size_t, IoError> read(std::span<uint8_t> dst) override {
    if (!limit_.deadline) return inner_.read(dst);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *limit_.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      if (limit_.fd < 0) break;
      pollfd p{limit_.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    return inner_.read(dst);
  }

  std::expected<void, IoError> write_all(std::span<const uint8_t> src) override {
    if (limit_.deadline && std::chrono::steady_clock::now() >= *limit_.deadline) {
      return std::unexpected(IoError::from_errno(ETIMEDOUT));
    }
    return inner_.write_all(src);
  }

 private:
  Stream& inner_;
  Limit limit_;
};

}  // namespace

std::expected<HandshakeState, TransportError> initiator_handshake(
    Stream& inner, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    std::span<const std::uint8_t, noise::kKeyLen> remote_public, const Limit& limit) {
  LimitedStream stream(inner, limit);
  noise::PublicKey pinned;
  std::copy(remote_public.begin(), remote_public.end(), pinned.begin());
  auto hs = HandshakeState::create(protocol(), noise::Role::Initiator, {},
                                   {.local_static_private = local_private,
                                    .remote_static_public = pinned,
                                    .fixed_ephemeral_private = std::nullopt});
  if (!hs) return std::unexpected(TransportError::noise(hs.error()));
  MessageBuffer buf(kMaxFrameBytes);
  if (auto r = write_message(*hs, stream, buf); !r) return std::unexpected(r.error());  // e, es
  if (auto r = read_message(*hs, stream, buf); !r) return std::unexpected(r.error());   // e, ee
  if (auto r = write_message(*hs, stream, buf); !r) return std::unexpected(r.error());  // s, se
  return std::move(*hs);
}

std::expected<HandshakeState, TransportError> responder_handshake(
    Stream& inner, std::span<const std::uint8_t, noise::kKeyLen> local_private,
    const Limit& limit) {
  LimitedStream stream(inner, limit);
  auto hs = HandshakeState::create(protocol(), noise::Role::Responder, {},
                                   {.local_static_private = local_private,
                                    .remote_static_public = std::nullopt,
                                    .fixed_ephemeral_private = std::nullopt});
  if (!hs) return std::unexpected(TransportError::noise(hs.error()));
  MessageBuffer buf(kMaxFrameBytes);
  if (auto r = read_message(*hs, stream, buf); !r) return std::unexpected(r.error());
  if (auto r = write_message(*hs, stream, buf); !r) return std::unexpected(r.error());
  if (auto r = read_message(*hs, stream, buf); !r) return std::unexpected(r.error());
  return std::move(*hs);
}

std::expected<std::pair<noise::PublicKey, noise::TransportState>, TransportError> finish(
    HandshakeState&& handshake, const RemoteKeyCheck& check) {
  const std::optional<noise::PublicKey> remote = handshake.remote_static();
  if (!remote) return std::unexpected(TransportError::no_remote_static());
  if (!check(*remote)) return std::unexpected(TransportError::unauthorized());
  auto state = std::move(handshake).into_transport();
  if (!state) return std::unexpected(TransportError::noise(state.error()));
  return std::pair{*remote, std::move(*state)};
}

namespace {

// Frames of at least this size are bulk data; this many of them in a row start the receiving
// pipeline.
constexpr std::size_t kLargeFrameBytes = 16 * 1024;
constexpr std::size_t kLargeRunToPipeline = 8;
// Threads that encrypt and decrypt for one bulk channel; the owner's thread helps when it would
// otherwise wait.
constexpr unsigned kCipherThreads = 2;
// Frames are handed to the threads in runs of about this many bytes.
constexpr std::size_t kJobBytes = 32 * 1024;
// Batches encrypted or being encrypted ahead of the one being written.
constexpr std::size_t kSendDepth = 8;
constexpr std::size_t kBatchCapacity = kSendBatchBytes + 4 + kMaxFrameBytes;
// The receiver reads into a ring of segments; a frame never crosses the end of one.
constexpr std::size_t kSegmentBytes = 256 * 1024;
constexpr std::size_t kSegments = 4;
// A receiver reads ahead while less than this much lies parsed and not yet handed out.
constexpr std::size_t kRecvAheadBytes = 256 * 1024;

std::uint32_t length_at(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_length(std::uint8_t* p, std::size_t length) {
  p[0] = 0;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
}

TransportError io_failure(const IoError& e) {
  return TransportError::framing(FramingError::from_io(e));
}

// A run of whole frames lying one after the other (each behind its 4-byte length), to be
// encrypted or decrypted in place with nonces `nonce`, `nonce` + 1, ...
struct Job {
  std::uint8_t* frames = nullptr;
  std::size_t bytes = 0;
  std::uint64_t nonce = 0;
  bool encrypt = false;
  // Set by whoever ran the job, read once `done` (guarded by the pool's mutex) is seen.
  std::size_t failed_at = SIZE_MAX;  // the index of the frame that failed
  std::optional<noise::NoiseError> error;
  // Decrypted frames, one message each, made by whoever runs the job: the owner's thread only
  // hands them out.
  std::vector<std::vector<std::uint8_t>> messages;
  std::atomic<bool> done = false;
};

// The two keys as one thread uses them.
struct Ciphers {
  noise::CipherState send;
  noise::CipherState recv;
};

void run(Job& job, Ciphers& ciphers) {
  std::uint8_t* p = job.frames;
  std::uint8_t* const end = job.frames + job.bytes;
  for (std::size_t i = 0; p < end; ++i) {
    const std::size_t length = length_at(p);
    std::uint8_t* body = p + 4;
    std::expected<std::size_t, noise::NoiseError> n;
    if (job.encrypt) {
      n = ciphers.send.encrypt_at(job.nonce + i, {}, std::span(body, length - noise::kTagLen),
                                  std::span(body, length));
    } else {
      // A frame shorter than the tag is refused by the decryption.
      auto& message =
          job.messages.emplace_back(length >= noise::kTagLen ? length - noise::kTagLen : 0);
      n = ciphers.recv.decrypt_at(job.nonce + i, {}, std::span(body, length), message);
    }
    if (!n) {
      job.failed_at = i;
      job.error = n.error();
      return;
    }
    p += 4 + length;
  }
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Looks for `ready` for a short while; true once it is. In a bulk stream the next job, or the end
// of the one waited for, is microseconds away, and going to sleep and being woken costs more
// than that on both sides.
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit = std::chrono::microseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    cpu_relax();
  }
}

// Threads that run jobs in the order they were submitted. The owner's thread, waiting for a job
// that no thread has taken, runs it itself, so work goes on even when the threads are busy
// elsewhere or could not be started.
class CipherPool {
 public:
  explicit CipherPool(Ciphers owner) : owner_(std::move(owner)) {}
  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;

  ~CipherPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Starts a thread with its own copy of the keys; false when none could be started.
  bool add_thread(Ciphers ciphers) {
    auto& mine = workers_.emplace_back(std::make_unique<Ciphers>(std::move(ciphers)));
    try {
      auto& t = threads_.emplace_back([this, &c = *mine] { work(c); });
      ::pthread_setname_np(t.native_handle(), "yarvo-cipher");
    } catch (const std::system_error&) {
      workers_.pop_back();
      return false;
    }
    return true;
  }

  void submit(Job* job) {
    std::lock_guard lock(mutex_);
    pending_.push_back(job);
    queued_.store(pending_.size(), std::memory_order_release);
    if (idle_ > 0) work_.notify_one();
  }

  bool done(const Job& job) const { return job.done.load(std::memory_order_acquire); }

  // Waits for `job`, running it here if no thread has taken it yet (the jobs before it are all
  // taken then: they are taken in order). The owner's thread does nothing else of the threads'
  // work, as it has the stream to serve.
  void wait(const Job& job) {
    while (!done(job)) {
      if (run_if_untaken(job)) continue;
      if (spin_until([&] { return done(job); })) return;
      std::unique_lock lock(mutex_);
      while (!done(job)) {
        ++waiting_;
        done_.wait(lock);
        --waiting_;
      }
    }
  }

  // The same for at most about `limit`; true when the job is done.
  bool wait_for(const Job& job, std::chrono::microseconds limit) {
    if (done(job)) return true;
    run_if_untaken(job);
    return spin_until([&] { return done(job); }, limit);
  }

 private:
  bool run_if_untaken(const Job& job) {
    std::unique_lock lock(mutex_);
    if (pending_.empty() || (pending_.front() != &job && !threads_.empty())) return false;
    take_and_run(lock, owner_);
    return true;
  }

  void work(Ciphers& ciphers) {
    for (;;) {
      spin_until([&] { return queued_.load(std::memory_order_acquire) > 0 || stop_.load(); });
      std::unique_lock lock(mutex_);
      while (!stop_ && pending_.empty()) {
        ++idle_;
        work_.wait(lock);
        --idle_;
      }
      if (stop_) return;
      take_and_run(lock, ciphers);
    }
  }

  // Called and returns with the lock held.
  void take_and_run(std::unique_lock<std::mutex>& lock, Ciphers& ciphers) {
    Job* job = pending_.front();
    pending_.pop_front();
    queued_.store(pending_.size(), std::memory_order_release);
    lock.unlock();
    run(*job, ciphers);
    lock.lock();
    job->done.store(true, std::memory_order_release);
    if (waiting_ > 0) done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> pending_;
  std::atomic<std::size_t> queued_ = 0;  // pending_.size(), for looking without the lock
  std::atomic<bool> stop_ = false;
  int idle_ = 0;
  int waiting_ = 0;
  Ciphers owner_;
  std::vector<std::unique_ptr<Ciphers>> workers_;
  std::vector<std::thread> threads_;
};

std::expected<Ciphers, noise::NoiseError> copy_keys(noise::TransportState& state) {
  auto send = state.sender().clone();
  if (!send) return std::unexpected(send.error());
  auto recv = state.receiver().clone();
  if (!recv) return std::unexpected(recv.error());
  return Ciphers{std::move(*send), std::move(*recv)};
}

}  // namespace

class Pipeline {
 public:
  static std::expected<PipelinePtr, TransportError> start(noise::TransportState& state) {
    auto owner = copy_keys(state);
    if (!owner) return std::unexpected(TransportError::noise(owner.error()));
    PipelinePtr p(new Pipeline(std::move(*owner)));
    for (unsigned i = 0; i < kCipherThreads; ++i) {
      auto keys = copy_keys(state);
      if (!keys) return std::unexpected(TransportError::noise(keys.error()));
      if (!p->pool_.add_thread(std::move(*keys))) break;
    }
    return p;
  }

  // Sending.
  bool sending() const { return sending_; }
  void start_sending() { sending_ = true; }
  std::expected<void, TransportError> queue(noise::CipherState& cipher, Writer& stream,
                                            std::span<const std::uint8_t> plaintext);
  std::expected<void, TransportError> flush(Writer& stream);

  // Receiving.
  bool receiving() const { return receiving_; }
  void start_receiving(std::uint64_t nonce, std::span<const std::uint8_t> read_ahead);
  std::expected<std::vector<std::uint8_t>, TransportError> recv(noise::CipherState& cipher,
                                                                Reader& stream, int fd);

 private:
  explicit Pipeline(Ciphers owner) : pool_(std::move(owner)) {}

  struct Batch {
    std::unique_ptr<std::uint8_t[]> data =
        std::make_unique_for_overwrite<std::uint8_t[]>(kBatchCapacity);
    std::size_t size = 0;
    std::size_t run_begin = 0;  // the first frame not yet handed to a job
    std::uint64_t run_nonce = 0;
    std::deque<Job> jobs;
  };
  void submit_run(Batch& b);
  std::expected<void, TransportError> write_batches(Writer& stream, bool all);

  struct Segment {
    std::unique_ptr<std::uint8_t[]> data =
        std::make_unique_for_overwrite<std::uint8_t[]>(kSegmentBytes);
    std::size_t end = 0;     // one past the last byte read
    std::size_t frames = 0;  // frames in it not yet handed out
  };
  struct Frame {
    std::size_t segment;
    std::uint32_t length;
    Job* job;
    std::size_t index;  // within the job
    bool last;          // in the job
  };
  // Reads once into the ring; false when there is no room until frames are handed out.
  bool read_some(Reader& stream);
  void parse();

  // Members the threads use go last: the pool is stopped before anything else is released.
  bool sending_ = false;
  std::optional<TransportError> send_failed_;
  std::unique_ptr<Batch> filling_;
  std::deque<std::unique_ptr<Batch>> written_next_;  // handed to jobs, in order
  std::vector<std::unique_ptr<Batch>> spare_;

  bool receiving_ = false;
  std::optional<TransportError> recv_failed_;
  std::optional<TransportError> read_failed_;  // reported after the frames read before it
  std::array<Segment, kSegments> segments_;
  std::size_t reading_ = 0;  // the segment being read into
  std::size_t parsed_ = 0;   // in it: the first byte not yet parsed into a frame
  std::uint64_t recv_nonce_ = 0;
  std::deque<Job> recv_jobs_;
  std::deque<Frame> frames_;
  std::size_t frame_bytes_ = 0;  // in frames_

  CipherPool pool_;
};

void PipelineFree::operator()(Pipeline* p) const { delete p; }

void Pipeline::submit_run(Batch& b) {
  if (b.run_begin == b.size) return;
  Job& job = b.jobs.emplace_back();
  job.frames = b.data.get() + b.run_begin;
  job.bytes = b.size - b.run_begin;
  job.nonce = b.run_nonce;
  job.encrypt = true;
  b.run_begin = b.size;
  pool_.submit(&job);
}

std::expected<void, TransportError> Pipeline::queue(noise::CipherState& cipher, Writer& stream,
                                                    std::span<const std::uint8_t> plaintext) {
  if (send_failed_) return std::unexpected(*send_failed_);
  if (!cipher.has_key())
    return std::unexpected(TransportError::noise(noise::NoiseError::Kind::NoKey));
  const std::uint64_t nonce = cipher.nonce();
  if (nonce == UINT64_MAX) {
    return std::unexpected(TransportError::noise(noise::NoiseError::Kind::NonceExhausted));
  }
  if (!filling_) {
    if (spare_.empty()) {
      filling_ = std::make_unique<Batch>();
    } else {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  Batch& b = *filling_;
  if (b.run_begin == b.size) b.run_nonce = nonce;
  const std::size_t length = plaintext.size() + noise::kTagLen;
  put_length(b.data.get() + b.size, length);
  if (!plaintext.empty())
    std::memcpy(b.data.get() + b.size + 4, plaintext.data(), plaintext.size());
  b.size += 4 + length;
  cipher.set_nonce(nonce + 1);
  if (b.size - b.run_begin >= kJobBytes) submit_run(b);
  if (b.size < kSendBatchBytes) return {};
  submit_run(b);
  written_next_.push_back(std::move(filling_));
  return write_batches(stream, false);
}

std::expected<void, TransportError> Pipeline::flush(Writer& stream) {
  if (send_failed_) return std::unexpected(*send_failed_);
  if (filling_ && filling_->size > 0) {
    submit_run(*filling_);
    written_next_.push_back(std::move(filling_));
  }
  return write_batches(stream, true);
}

// Writes batches in order: all of them, or those already encrypted and any beyond kSendDepth.
std::expected<void, TransportError> Pipeline::write_batches(Writer& stream, bool all) {
  while (!written_next_.empty()) {
    Batch& b = *written_next_.front();
    if (!all && written_next_.size() <= kSendDepth && !pool_.done(b.jobs.back())) break;
    for (const Job& job : b.jobs) {
      pool_.wait(job);
      if (job.error) {
        send_failed_ = TransportError::noise(*job.error);
        return std::unexpected(*send_failed_);
      }
    }
    auto w = stream.write_all(std::span(b.data.get(), b.size));
    if (!w) {
      send_failed_ = io_failure(w.error());
      return std::unexpected(*send_failed_);
    }
    b.size = b.run_begin = 0;
    b.jobs.clear();
    spare_.push_back(std::move(written_next_.front()));
    written_next_.pop_front();
  }
  return {};
}

void Pipeline::start_receiving(std::uint64_t nonce, std::span<const std::uint8_t> read_ahead) {
  receiving_ = true;
  recv_nonce_ = nonce;
  std::memcpy(segments_[0].data.get(), read_ahead.data(), read_ahead.size());
  segments_[0].end = read_ahead.size();
  parse();
}

bool Pipeline::read_some(Reader& stream) {
  Segment* seg = &segments_[reading_];
  // A frame must fit behind the parsed bytes: when the largest might not, what was read of the
  // next frame moves to the start of the next segment, once all of that one's frames are out.
  if (kSegmentBytes - parsed_ < 4 + kMaxFrameBytes) {
    const std::size_t next = (reading_ + 1) % kSegments;
    Segment& to = segments_[next];
    if (to.frames > 0) return false;
    const std::size_t partial = seg->end - parsed_;
    std::memcpy(to.data.get(), seg->data.get() + parsed_, partial);
    to.end = partial;
    seg->end = 0;
    reading_ = next;
    parsed_ = 0;
    seg = &to;
  }
  for (;;) {
    auto n = stream.read(std::span(seg->data.get() + seg->end, kSegmentBytes - seg->end));
    if (!n && n.error().is_interrupted()) continue;
    if (!n) {
      read_failed_ = io_failure(n.error());
    } else if (*n == 0) {
      read_failed_ = io_failure(IoError::eof());
    } else {
      seg->end += *n;
      parse();
    }
    return true;
  }
}

// Takes every whole frame read so far, gives each the next nonce, and hands them to jobs.
void Pipeline::parse() {
  Segment& seg = segments_[reading_];
  std::uint8_t* data = seg.data.get();
  std::size_t run_begin = parsed_;
  std::size_t first_frame = frames_.size();
  const std::uint64_t run_nonce_start = recv_nonce_;
  std::uint64_t run_nonce = run_nonce_start;
  auto submit = [&] {
    if (run_begin == parsed_) return;
    Job& job = recv_jobs_.emplace_back();
    job.frames = data + run_begin;
    job.bytes = parsed_ - run_begin;
    job.nonce = run_nonce;
    for (std::size_t i = first_frame; i < frames_.size(); ++i) {
      frames_[i].job = &job;
      frames_[i].index = i - first_frame;
      frames_[i].last = i + 1 == frames_.size();
    }
    pool_.submit(&job);
    run_begin = parsed_;
    first_frame = frames_.size();
    run_nonce = recv_nonce_;
  };
  while (!read_failed_ && seg.end - parsed_ >= 4) {
    const std::uint32_t length = length_at(data + parsed_);
    if (length > kMaxFrameBytes) {
      // Refused unread, as a reader that takes one frame at a time would.
      read_failed_ = TransportError::framing(FramingError::too_large(length, kMaxFrameBytes));
      break;
    }
    if (seg.end - parsed_ < 4 + length) break;
    frames_.push_back({reading_, length, nullptr, 0, false});
    ++seg.frames;
    frame_bytes_ += 4 + length;
    ++recv_nonce_;
    parsed_ += 4 + length;
    if (parsed_ - run_begin >= kJobBytes) submit();
  }
  submit();
}

std::expected<std::vector<std::uint8_t>, TransportError> Pipeline::recv(noise::CipherState& cipher,
                                                                        Reader& stream, int fd) {
  if (recv_failed_) return std::unexpected(*recv_failed_);
  if (!cipher.has_key())
    return std::unexpected(TransportError::noise(noise::NoiseError::Kind::NoKey));
  auto readable = [&] {
    if (fd < 0 || read_failed_) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  int looks = 0;
  for (;;) {
    if (frames_.empty()) {
      if (read_failed_) {
        recv_failed_ = std::move(read_failed_);
        return std::unexpected(*recv_failed_);
      }
      read_some(stream);
      continue;
    }
    // Keep the threads fed: read what has arrived while there is little to decrypt.
    if (frame_bytes_ < kRecvAheadBytes && readable()) read_some(stream);
    const Frame f = frames_.front();
    if (!pool_.done(*f.job)) {
      // Bytes that arrive meanwhile are read and handed on; only a frame that takes long, on a
      // stream with nothing more to read, puts this thread to sleep.
      if (readable() && read_some(stream)) continue;
      if (!pool_.wait_for(*f.job, std::chrono::microseconds(10)) && ++looks < 5) continue;
      pool_.wait(*f.job);
    }
    frames_.pop_front();
    --segments_[f.segment].frames;
    frame_bytes_ -= 4 + f.length;
    if (f.index == f.job->failed_at) {
      recv_failed_ = TransportError::noise(*f.job->error);
      return std::unexpected(*recv_failed_);
    }
    std::vector<std::uint8_t> message = std::move(f.job->messages[f.index]);
    cipher.set_nonce(f.job->nonce + f.index + 1);
    if (f.last) recv_jobs_.pop_front();
    return message;
  }
}

namespace {

std::expected<Pipeline*, TransportError> pipeline_for(noise::TransportState& state,
                                                      PipelinePtr& pipeline) {
  if (!pipeline) {
    auto p = Pipeline::start(state);
    if (!p) return std::unexpected(std::move(p.error()));
    pipeline = std::move(*p);
  }
  return pipeline.get();
}

}  // namespace

std::expected<void, TransportError> queue(noise::TransportState& state, Writer& stream,
                                          std::span<const std::uint8_t> plaintext, Outgoing& out,
                                          PipelinePtr& pipeline) {
  if (plaintext.size() > kMaxPlaintextBytes) {
    return std::unexpected(TransportError::payload_too_large(plaintext.size()));
  }
  if (pipeline && pipeline->sending()) return pipeline->queue(state.sender(), stream, plaintext);
  if (!out.data) out.data = std::make_unique_for_overwrite<std::uint8_t[]>(kBatchCapacity);
  // The ciphertext lies straight behind its length, so a frame never leaves in two writes: a
  // separate 4-byte write would go out as its own segment and wake the reader for it alone.
  const std::size_t length = plaintext.size() + noise::kTagLen;
  std::uint8_t* frame = out.data.get() + out.size;
  put_length(frame, length);
  auto n = state.encrypt(plaintext, std::span(frame + 4, length));
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  out.size += 4 + length;
  if (out.size < kSendBatchBytes) return {};
  // A full batch: this connection moves bulk data, and the next frames go through the pipeline.
  if (auto r = flush(stream, out, pipeline); !r) return r;
  // Without one (the keys could not be copied) the frames go on as before.
  if (auto p = pipeline_for(state, pipeline)) {
    (*p)->start_sending();
    out.data.reset();
  }
  return {};
}

std::expected<void, TransportError> flush(Writer& stream, Outgoing& out, PipelinePtr& pipeline) {
  if (pipeline && pipeline->sending()) return pipeline->flush(stream);
  if (out.size == 0) return {};
  auto w = stream.write_all(std::span(out.data.get(), out.size));
  out.size = 0;
  if (!w) return std::unexpected(io_failure(w.error()));
  return {};
}

namespace {

// Reads until at least `wanted` bytes (at most kReadAheadBytes) lie from `in.begin` on, first
// moving what is there to the buffer's start when the rest would not fit behind it.
std::expected<void, TransportError> fill(Reader& stream, Incoming& in, std::size_t wanted) {
  if (!in.data) in.data = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAheadBytes);
  if (kReadAheadBytes - in.begin < wanted) {
    std::memmove(in.data.get(), in.data.get() + in.begin, in.end - in.begin);
    in.end -= in.begin;
    in.begin = 0;
  }
  while (in.end - in.begin < wanted) {
    auto n = stream.read(std::span(in.data.get() + in.end, kReadAheadBytes - in.end));
    if (!n && n.error().is_interrupted()) continue;
    if (!n) return std::unexpected(io_failure(n.error()));
    if (*n == 0) return std::unexpected(io_failure(IoError::eof()));
    in.end += *n;
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, TransportError> recv(noise::TransportState& state,
                                                              Reader& stream, int fd, Incoming& in,
                                                              PipelinePtr& pipeline) {
  if (pipeline && pipeline->receiving()) return pipeline->recv(state.receiver(), stream, fd);
  if (auto r = fill(stream, in, 4); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t length = length_at(in.data.get() + in.begin);
  // A frame is taken off the stream whole even when it is refused, its length alone included.
  if (length > kMaxFrameBytes) {
    in.begin += 4;
    return std::unexpected(
        TransportError::framing(FramingError::too_large(length, kMaxFrameBytes)));
  }
  if (auto r = fill(stream, in, 4 + length); !r) return std::unexpected(std::move(r.error()));
  std::span<std::uint8_t> ciphertext(in.data.get() + in.begin + 4, length);
  in.begin += 4 + length;
  auto n = state.decrypt(ciphertext, ciphertext);
  if (!n) return std::unexpected(TransportError::noise(n.error()));
  // The plaintext is copied out before the next read can overwrite it.
  std::vector<std::uint8_t> message(ciphertext.begin(), ciphertext.begin() + *n);
  if (in.begin == in.end) in.begin = in.end = 0;
  in.large_run = length >= kLargeFrameBytes ? in.large_run + 1 : 0;
  if (in.large_run >= kLargeRunToPipeline) {
    // A run of large frames: this connection receives bulk data, and the next frames, with what
    // was read ahead of them, go through the pipeline.
    auto p = pipeline_for(state, pipeline);
    if (p) {
      (*p)->start_receiving(state.receiving_nonce(),
                            std::span(in.data.get() + in.begin, in.end - in.begin));
      in.data.reset();
      in.begin = in.end = 0;
    }
  }
  return message;
}

}  // namespace detail
}  // namespace transport
}  // namespace yarvo::net
