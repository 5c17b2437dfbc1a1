// The in-process mDNS responder behind `Discovery`, shared by its two halves: advertising
// (net/discovery.cpp) and browsing (net/discovery_browse.cpp). Not meant for other callers.
#pragma once

#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>
#include <avahi-core/rr.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "net/discovery.h"

namespace yarvo::net {
namespace discovery {

// The event channel of one browse.

struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<BrowseEvent> events;
  bool closed = false;

  void push(BrowseEvent e) {
    std::lock_guard lock(mu);
    if (closed) return;
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

}  // namespace discovery

inline constexpr const char* kType = "_yarvo._tcp";

struct Advert;
struct Browse;

struct Discovery::Impl {
  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  // Everything below is touched only with the poll lock held (callbacks hold it).
  AvahiServer* server = nullptr;
  AvahiServerState state = AVAHI_SERVER_INVALID;
  AvahiTimeout* rescan = nullptr;
  AvahiTimeout* withdraw = nullptr;
  std::vector<std::unique_ptr<Advert>> adverts;
  std::vector<std::unique_ptr<Browse>> browses;
  // Outcome of probing, read by `advertise` without the poll lock.
  std::mutex outcome_mu;
  std::condition_variable outcome_cv;

  ~Impl();
};

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

inline void arm(const AvahiPoll* api, AvahiTimeout* t, unsigned ms) {
  timeval tv;
  api->timeout_update(t, avahi_elapse_time(&tv, ms, 0));
}

// The address an A or AAAA record carries; nothing for another record type.
std::optional<IpAddress> record_address(const AvahiRecord* record);

// One instance seen by a browse. The resolver reports host, port and TXT per interface and
// protocol but only one address; record browsers on the host name gather every address.
struct Instance {
  Browse* browse;
  std::string fullname;
  std::map<std::pair<AvahiIfIndex, AvahiProtocol>, AvahiSServiceResolver*> resolvers;
  bool resolved = false;
  std::string host;  // as the resolver gives it, without the final dot
  uint16_t port = 0;
  std::vector<std::string> txt;
  std::string browsed_host;
  AvahiSRecordBrowser* a_browser = nullptr;
  AvahiSRecordBrowser* aaaa_browser = nullptr;
  std::set<std::tuple<AvahiIfIndex, AvahiProtocol, ResolvedService::Address>> records;
  AvahiTimeout* settle = nullptr;
  bool settle_armed = false;
  std::optional<ResolvedService> last_sent;
};

struct Browse {
  Discovery::Impl* impl;
  std::shared_ptr<discovery::EventQueue> queue;
  AvahiSServiceBrowser* browser = nullptr;
  std::map<std::string, std::unique_ptr<Instance>> instances;
};

// Frees the instance's resolvers, host browsers and settle timer.
void free_instance(Instance* in);

}  // namespace yarvo::net
