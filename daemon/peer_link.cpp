/*
 * Every call with the same peer id returns the same mutex, and callers lock it after for_peer has
 * released the map's lock.
 */
#include "daemon/peer_link.h"

namespace yarvo::daemon {

std::shared_ptr<std::mutex> PeerLocks::for_peer(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(std::string(peer));
  if (it == locks_.end()) {
    it = locks_.emplace(std::string(peer), std::make_shared<std::mutex>()).first;
  }
  return it->second;
}

}  // namespace yarvo::daemon
