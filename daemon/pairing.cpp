#include "daemon/pairing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/pairing.h"
#include "daemon/p2p.h"
#include "net/addr.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "proto/uuid.h"

namespace yarvo::daemon {

namespace {

using Clock = std::chrono::steady_clock;
using proto::PairPhase;

constexpr std::string_view kCancelled = "pairing was cancelled";
constexpr std::string_view kCodeExpired = "no peer connected before the pairing code expired";
constexpr std::string_view kFallbackAddress = "127.0.0.1";
// Only its route is looked up: connecting a UDP socket sends nothing. A documentation address,
// so that nothing would ever answer even if something were sent.
constexpr std::string_view kOutsideAddress = "192.0.2.1";
constexpr uint16_t kOutsidePort = 80;

std::string system_text(int err) { return net::IoError::from_errno(err).message(); }

// The one-place channel that carries the local user's decision to the session thread.
struct DecisionChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> value;
  bool closed = false;  // the sending end is gone
};

// The sending end; dropping it without a value wakes the waiting session with "no answer".
class DecisionSender {
 public:
  explicit DecisionSender(std::shared_ptr<DecisionChannel> channel)
      : channel_(std::move(channel)) {}
  DecisionSender(DecisionSender&& other) noexcept = default;
  DecisionSender& operator=(DecisionSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~DecisionSender() { close(); }

  void send(bool accept) {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mu);
      if (!channel_->value) channel_->value = accept;
    }
    channel_->cv.notify_all();
  }

 private:
  void close() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mu);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
    channel_.reset();
  }
  std::shared_ptr<DecisionChannel> channel_;
};

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

struct PairingRegistry::Slot {
  std::mutex mu;  // guards every field below
  std::optional<DecisionSender> confirm_tx;
  std::optional<std::string> phrase;
  std::optional<std::string> peer_fingerprint;
  std::optional<std::string> peer_display_name;
  std::optional<std::string> error;
  std::optional<core::NewRosterPeer> pending;
  bool cancelled = false;
  PairPhase phase = PairPhase::AwaitingPeer;
  // A second handle on the session's connection from the moment it exists until the phrase is
  // shown: a cancel in that time shuts the connection down, so that the exchange ends at once
  // instead of at its next timeout.
  net::FdStream abort_handle;
};

// The session threads still running, and the session a `begin` is starting: the live sessions.
// Each thread holds its own reference, so the count outlives the registry whose destructor waits
// on it.
struct PairingRegistry::Threads {
  std::mutex mu;
  std::condition_variable ended;
  size_t running = 0;  // guarded by mu; at most pairing::kMaxLiveSessions
};

namespace pairing {
namespace {

using Slot = PairingRegistry::Slot;

bool is_cancelled(Slot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.cancelled;
}

void fail(Slot& slot, std::string message) {
  std::lock_guard lock(slot.mu);
  slot.phase = PairPhase::Failed;
  slot.error = std::move(message);
}

std::expected<net::FdStream, std::string> accept_until_cancelled(P2pListener& listener, Slot& slot,
                                                                 const PairingTimeouts& t) {
  int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(
        fmt::format("could not prepare the pairing listener: {}", system_text(errno)));
  }
  const auto deadline = Clock::now() + t.peer_wait;
  for (;;) {
    auto stream = listener.accept();
    if (stream) {
      if (!set_blocking(stream->fd())) return std::unexpected(system_text(errno));
      return std::move(*stream);
    }
    const int err = stream.error().code.value();
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
      return std::unexpected(fmt::format("no peer connected: {}", stream.error().message()));
    }
    if (is_cancelled(slot)) return std::unexpected(std::string(kCancelled));
    if (Clock::now() >= deadline) return std::unexpected(std::string(kCodeExpired));
    std::this_thread::sleep_for(t.poll);
  }
}

std::expected<net::FdStream, std::string> connect_with_timeout(const std::string& host_port,
                                                               Slot& slot,
                                                               const PairingTimeouts& t) {
  // The text is already cleaned: its last colon separates a valid port.
  const size_t colon = host_port.rfind(':');
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = static_cast<uint16_t>(std::stoul(host_port.substr(colon + 1)));
  auto addresses = net::tcp::lookup(host, port);
  if (!addresses) {
    return std::unexpected(fmt::format("could not resolve {}: {}", host_port, addresses.error()));
  }
  std::string error = fmt::format("{} did not resolve to any address", host_port);
  for (const net::SocketAddress& address : *addresses) {
    auto stream = net::tcp::connect(address, t.connect, [&slot] { return is_cancelled(slot); });
    if (stream) return std::move(*stream);
    if (is_cancelled(slot)) return std::unexpected(std::string(kCancelled));
    error = fmt::format("could not reach {}: {}", address.to_string(), stream.error().message());
  }
  return std::unexpected(error);
}

// The exchange's confirm callable: shows the phrase and waits for the decision. A session
// cancelled before this point does not wait: nobody can answer it any more.
bool await_local_decision(Slot& slot, const std::string& phrase,
                          std::chrono::milliseconds timeout) {
  auto channel = std::make_shared<DecisionChannel>();
  {
    std::lock_guard lock(slot.mu);
    slot.abort_handle.close();
    if (slot.cancelled) return false;
    slot.phase = PairPhase::AwaitingConfirmation;
    slot.phrase = phrase;
    slot.confirm_tx = DecisionSender(channel);
  }
  std::unique_lock lock(channel->mu);
  channel->cv.wait_for(lock, timeout, [&] { return channel->value || channel->closed; });
  return channel->value.value_or(false);
}

struct Session {
  std::shared_ptr<Slot> slot;
  std::variant<P2pListener, std::string> source;  // listen mode, or the address to connect to
  std::string code;
  crypto::Identity identity;
  std::string display_name;
  PairingTimeouts timeouts;
};

void run_session(Session s) {
  Slot& slot = *s.slot;
  const PairingTimeouts& t = s.timeouts;
  std::expected<net::FdStream, std::string> connection;
  if (auto* listener = std::get_if<P2pListener>(&s.source)) {
    connection = accept_until_cancelled(*listener, slot, t);
    *listener = P2pListener(-1);  // one session accepts at most one connection
  } else {
    auto cleaned = net::addr::normalize_host_port(std::get<std::string>(s.source));
    if (!cleaned) return fail(slot, std::move(cleaned.error()));
    connection = connect_with_timeout(*cleaned, slot, t);
  }
  if (!connection) return fail(slot, std::move(connection.error()));

  const int fd = connection->fd();
  (void)net::tcp::set_read_timeout(fd, t.exchange_io);
  (void)net::tcp::set_write_timeout(fd, t.exchange_io);
  {
    std::lock_guard lock(slot.mu);
    if (slot.cancelled) {
      slot.phase = PairPhase::Failed;
      slot.error = std::string(kCancelled);
      return;
    }
    slot.abort_handle = net::FdStream(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }
  // The second handle through which the timeouts are extended once the phrase is known.
  net::FdStream second(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  auto extend_confirmation_timeouts = [&second, &t] {
    if (second.fd() < 0) return;
    (void)net::tcp::set_read_timeout(second.fd(), t.confirmation_read);
    (void)net::tcp::set_write_timeout(second.fd(), t.exchange_io);
    second.close();
  };
  auto confirm = [&slot, &t](const std::string& phrase) {
    return await_local_decision(slot, phrase, t.decision);
  };
  auto outcome =
      core::pairing::run_pairing_exchange(std::move(*connection), s.code, s.identity,
                                          s.display_name, extend_confirmation_timeouts, confirm);
  second.close();

  std::lock_guard lock(slot.mu);
  slot.abort_handle.close();
  if (!outcome) {
    slot.phase = PairPhase::Failed;
    slot.error = std::move(outcome.error());
    return;
  }
  if (slot.cancelled) return;  // nobody may see it, and it must not reach the roster
  slot.peer_fingerprint = outcome->fingerprint;
  slot.peer_display_name = outcome->display_name;
  slot.pending = core::NewRosterPeer{
      .peer_id = std::move(outcome->fingerprint),
      .display_name = std::move(outcome->display_name),
      .signing_key_hex = std::move(outcome->signing_key_hex),
      .sealing_key = std::move(outcome->sealing_key),
  };
}

}  // namespace

std::string local_route_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(kFallbackAddress);
  net::FdStream owned(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::string(kFallbackAddress);
  }
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(kOutsidePort);
  ::inet_pton(AF_INET, std::string(kOutsideAddress).c_str(), &outside.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside) != 0) {
    return std::string(kFallbackAddress);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::string(kFallbackAddress);
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

}  // namespace pairing

PairingRegistry::PairingRegistry(crypto::Identity identity, PairingTimeouts timeouts)
    : identity_(std::move(identity)), timeouts_(timeouts), threads_(std::make_shared<Threads>()) {}

PairingRegistry::~PairingRegistry() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : slots_) ids.push_back(id);
  }
  for (const auto& id : ids) cancel(id);
  std::unique_lock lock(threads_->mu);
  threads_->ended.wait(lock, [this] { return threads_->running == 0; });
}

std::shared_ptr<PairingRegistry::Slot> PairingRegistry::find(std::string_view pairing_id) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(std::string(pairing_id));
  return it == slots_.end() ? nullptr : it->second;
}

size_t PairingRegistry::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::expected<proto::PairBeginView, std::string> PairingRegistry::begin(
    const proto::PairMode& mode) {
  // The session's place among the live ones, taken before anything is bound or started, and given
  // back by its thread when it ends, or here when the session does not start.
  {
    std::lock_guard lock(threads_->mu);
    if (threads_->running >= pairing::kMaxLiveSessions) {
      return std::unexpected(std::string(pairing::kTooManySessions));
    }
    ++threads_->running;
  }
  struct Place {
    Threads& threads;
    bool handed_to_thread = false;
    ~Place() {
      if (handed_to_thread) return;
      std::lock_guard lock(threads.mu);
      --threads.running;
      threads.ended.notify_all();
    }
  } place{*threads_};

  proto::PairBeginView view;
  view.pairing_id = proto::uuid::new_v7();
  auto slot = std::make_shared<Slot>();
  pairing::Session session{slot, std::string(), std::string(), identity_, std::string(), timeouts_};

  // The listener is bound before the session is registered, so a failure leaves nothing behind.
  if (const auto* listen = std::get_if<proto::PairMode::Listen>(&mode.value)) {
    auto bound = p2p::bind(0);
    if (!bound) {
      return std::unexpected(
          fmt::format("could not bind a pairing listener: {}", bound.error().io_error().message()));
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return std::unexpected(system_text(errno));
    }
    view.listen_addr = fmt::format("{}:{}", pairing::local_route_address(), ntohs(local.sin_port));
    view.code = core::pairing::generate_code();
    session.code = *view.code;
    session.display_name = listen->display_name;
    session.source = std::move(*bound);
  } else {
    const auto& connect = std::get<proto::PairMode::Connect>(mode.value);
    session.code = connect.code;
    session.display_name = connect.display_name;
    session.source = connect.addr;
  }

  {
    std::lock_guard lock(mu_);
    slots_.emplace(view.pairing_id, slot);
  }
  try {
    std::thread([threads = threads_, session = std::move(session)]() mutable {
      pairing::run_session(std::move(session));
      std::lock_guard lock(threads->mu);
      --threads->running;
      threads->ended.notify_all();
    }).detach();
    place.handed_to_thread = true;
  } catch (const std::system_error& e) {
    std::lock_guard lock(mu_);
    slots_.erase(view.pairing_id);
    return std::unexpected(fmt::format("could not start the pairing session: {}", e.what()));
  }
  return view;
}

std::optional<proto::PairStatusView> PairingRegistry::status_view(
    std::string_view pairing_id) const {
  auto slot = find(pairing_id);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  return proto::PairStatusView{slot->phase, slot->phrase, slot->peer_fingerprint,
                               slot->peer_display_name, slot->error};
}

std::expected<void, std::string> PairingRegistry::confirm(std::string_view pairing_id,
                                                          bool accept) {
  auto slot = find(pairing_id);
  if (!slot) return std::unexpected(std::string(pairing::kNoSuchSession));
  std::optional<DecisionSender> tx;
  {
    std::lock_guard lock(slot->mu);
    tx = std::exchange(slot->confirm_tx, std::nullopt);
  }
  if (!tx) return std::unexpected(std::string(pairing::kNotWaiting));
  tx->send(accept);
  return {};
}

void PairingRegistry::cancel(std::string_view pairing_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(std::string(pairing_id));
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  // Out of the map, the slot is reached only by whoever listed it before (persist_pending, which
  // holds the slot's lock while it saves); its lock is never taken with the map's, so the two
  // locks have no order to keep.
  std::optional<DecisionSender> tx;
  {
    std::lock_guard slot_lock(slot->mu);
    slot->cancelled = true;
    tx = std::exchange(slot->confirm_tx, std::nullopt);
    if (slot->abort_handle.fd() >= 0) ::shutdown(slot->abort_handle.fd(), SHUT_RDWR);
  }
  if (tx) tx->send(false);
}

bool PairingRegistry::persist_pending(const Save& save) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    slots.reserve(slots_.size());
    for (const auto& [id, slot] : slots_) slots.push_back(slot);
  }
  bool saved = false;
  for (const auto& slot : slots) {
    std::lock_guard lock(slot->mu);
    // A cancel between the listing above and this lock still keeps the peer out of the roster.
    if (slot->cancelled) continue;
    auto pending = std::exchange(slot->pending, std::nullopt);
    if (!pending) continue;
    // The exchange checked the signing key; the sealing key arrived unchecked. The peer passes
    // the same checks as one added by hand before anything is written.
    auto checked = crypto::identity::check_peer_keys(pending->peer_id, pending->signing_key_hex,
                                                     pending->sealing_key);
    auto r = checked ? save(*pending)
                     : std::expected<void, std::string>(std::unexpect, checked.error().message());
    if (r) {
      slot->phase = PairPhase::Done;
      saved = true;
    } else {
      slot->phase = PairPhase::Failed;
      slot->error = fmt::format("pairing succeeded but the peer could not be saved: {}", r.error());
    }
  }
  return saved;
}

}  // namespace yarvo::daemon
