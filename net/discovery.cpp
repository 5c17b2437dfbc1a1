#include "net/discovery.h"

#include <arpa/inet.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "proto/utf8.h"

namespace yarvo::net {

// ---- addresses, errors, peer records ----

std::string DiscoveryError::message() const { return fmt::format("mdns error: {}", text_); }

namespace discovery {

namespace {

bool key_is(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The value of TXT property `key` (lowercase): absent, or empty for a property without "=" or a
// value that is not UTF-8. Strings with an empty key carry nothing.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const std::string& item : txt) {
    auto eq = item.find('=');
    std::string_view k = std::string_view(item).substr(0, eq);
    if (k.empty() || !key_is(k, key)) continue;
    if (eq == std::string::npos) return std::string();
    std::string value = item.substr(eq + 1);
    return proto::utf8::is_valid(value) ? value : std::string();
  }
  return std::nullopt;
}

}  // namespace

DiscoveredPeer peer_from_resolved(const ResolvedService& service) {
  DiscoveredPeer peer;
  peer.fullname = service.fullname;
  peer.host = service.host;
  std::set<IpAddress> unique;
  for (const auto& a : service.addresses) unique.insert(a.ip);
  peer.addresses.assign(unique.begin(), unique.end());
  peer.port = service.port;
  peer.fingerprint = txt_value(service.txt, "fingerprint");
  peer.protocol_version = txt_value(service.txt, "protocol_version");
  return peer;
}

// ---- the event channel of one browse ----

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

std::optional<BrowseEvent> BrowseEvents::recv() {
  std::unique_lock lock(queue_->mu);
  queue_->cv.wait(lock, [&] { return !queue_->events.empty() || queue_->closed; });
  if (queue_->events.empty()) return std::nullopt;
  BrowseEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

std::optional<BrowseEvent> BrowseEvents::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mu);
  queue_->cv.wait_until(lock, deadline, [&] { return !queue_->events.empty() || queue_->closed; });
  if (queue_->events.empty()) return std::nullopt;
  BrowseEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

bool BrowseEvents::ended() const {
  std::lock_guard lock(queue_->mu);
  return queue_->closed && queue_->events.empty();
}

// ---- the responder ----

namespace {

constexpr const char* kType = "_yarvo._tcp";
// How long a browse waits for more records of a changed instance before reporting it.
constexpr unsigned kSettleMs = 150;
// How often the machine's addresses are compared with the published ones.
constexpr unsigned kRescanMs = 2000;
// How long `advertise` waits for probing to finish before it returns anyway.
constexpr auto kAdvertiseWait = std::chrono::seconds(5);

struct LocalAddress {
  AvahiIfIndex ifindex;
  IpAddress ip;
  auto operator<=>(const LocalAddress&) const = default;
};

std::set<LocalAddress> local_addresses() {
  std::set<LocalAddress> out;
  ifaddrs* list;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP)) continue;
    auto index = static_cast<AvahiIfIndex>(if_nametoindex(a->ifa_name));
    if (index <= 0) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.insert({index, IpAddress::v4(b)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.insert({index, IpAddress::v6(b)});
    }
  }
  freeifaddrs(list);
  return out;
}

AvahiAddress to_avahi(const IpAddress& ip) {
  AvahiAddress a{};
  if (ip.family == IpAddress::Family::kV4) {
    a.proto = AVAHI_PROTO_INET;
    std::memcpy(&a.data.ipv4.address, ip.bytes.data(), 4);
  } else {
    a.proto = AVAHI_PROTO_INET6;
    std::memcpy(a.data.ipv6.address, ip.bytes.data(), 16);
  }
  return a;
}

ResolvedService::Address scoped(const IpAddress& ip, AvahiIfIndex ifindex) {
  bool link_local =
      ip.family == IpAddress::Family::kV6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
  return {ip, link_local && ifindex > 0 ? static_cast<uint32_t>(ifindex) : 0};
}

std::string with_final_dot(const char* name) {
  std::string s = name;
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

void silent_log(AvahiLogLevel, const char*) {}

}  // namespace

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

namespace {

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

void arm(const AvahiPoll* api, AvahiTimeout* t, unsigned ms) {
  timeval tv;
  api->timeout_update(t, avahi_elapse_time(&tv, ms, 0));
}

}  // namespace

// One advertised instance: its service records and one group per local address, so that an
// address coming or going does not re-probe the others.
struct Advert {
  Discovery::Impl* impl;
  std::string host;  // "<instance>.local", the owner of the address records
  AvahiSEntryGroup* service = nullptr;
  std::map<LocalAddress, AvahiSEntryGroup*> address_groups;
  std::map<AvahiSEntryGroup*, AvahiEntryGroupState> states;
  // Watch the names while probing; see on_guard.
  uint16_t port = 0;
  std::vector<AvahiSRecordBrowser*> guards;
  bool withdrawn = false;
  // Guarded by impl->outcome_mu.
  bool settled = false;
  std::optional<std::string> failure;
};

namespace {

void free_guards(Advert* ad) {
  for (AvahiSRecordBrowser* b : ad->guards) avahi_s_record_browser_free(b);
  ad->guards.clear();
}

void fail(Advert* ad, int err) {
  // Caller holds impl->outcome_mu.
  if (!ad->failure) ad->failure = avahi_strerror(err);
  arm(ad->impl->api, ad->impl->withdraw, 0);
  ad->impl->outcome_cv.notify_all();
}

void on_group(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* ud) {
  auto* ad = static_cast<Advert*>(ud);
  auto it = ad->states.find(g);
  if (ad->withdrawn || it == ad->states.end()) return;
  it->second = state;
  std::lock_guard lock(ad->impl->outcome_mu);
  if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
    // A collision on an address group is one on the host name, and the host name is the
    // instance name: either way the instance cannot be ours, so every record goes.
    fail(ad, state == AVAHI_ENTRY_GROUP_COLLISION ? AVAHI_ERR_COLLISION
                                                  : avahi_server_errno(ad->impl->server));
  } else if (!ad->settled && !ad->failure) {
    ad->settled = std::all_of(ad->states.begin(), ad->states.end(), [](const auto& s) {
      return s.second == AVAHI_ENTRY_GROUP_ESTABLISHED;
    });
    ad->impl->outcome_cv.notify_all();
  }
}

AvahiSEntryGroup* new_group(Advert* ad) {
  AvahiSEntryGroup* g = avahi_s_entry_group_new(ad->impl->server, on_group, ad);
  if (g != nullptr) ad->states[g] = AVAHI_ENTRY_GROUP_UNCOMMITED;
  return g;
}

void free_group(Advert* ad, AvahiSEntryGroup* g) {
  ad->states.erase(g);
  avahi_s_entry_group_free(g);
}

// The address an A or AAAA record carries; nothing for another record type.
std::optional<IpAddress> record_address(const AvahiRecord* record) {
  if (record->key->type == AVAHI_DNS_TYPE_A) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &record->data.a.address.address, 4);
    return IpAddress::v4(b);
  }
  if (record->key->type == AVAHI_DNS_TYPE_AAAA) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), record->data.aaaa.address.address, 16);
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

// Probing alone misses an owner that answered a query of ours, or of anyone, within the last
// second: the owner holds back the repeat that our probe asks for. Records of our names from
// elsewhere that are already cached, or that arrive while we probe, are therefore collisions
// too. Records identical to ours are not (two responders may publish the same record).
void on_guard(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
              AvahiRecord* record, AvahiLookupResultFlags flags, void* ud) {
  auto* ad = static_cast<Advert*>(ud);
  if (event != AVAHI_BROWSER_NEW || record == nullptr || (flags & AVAHI_LOOKUP_RESULT_LOCAL) ||
      ad->withdrawn) {
    return;
  }
  bool conflict;
  if (record->key->type == AVAHI_DNS_TYPE_SRV) {
    conflict = record->data.srv.port != ad->port ||
               !avahi_domain_equal(record->data.srv.name, ad->host.c_str());
  } else {
    auto ip = record_address(record);
    if (!ip) return;
    conflict = std::none_of(ad->address_groups.begin(), ad->address_groups.end(),
                            [&](const auto& g) { return g.first.ip == *ip; });
  }
  if (!conflict) return;
  std::lock_guard lock(ad->impl->outcome_mu);
  if (!ad->settled) fail(ad, AVAHI_ERR_COLLISION);
}

void guard_names(Advert* ad, const std::string& service_name) {
  struct Key {
    const std::string& name;
    uint16_t type;
  };
  for (Key k : {Key{service_name, AVAHI_DNS_TYPE_SRV}, Key{ad->host, AVAHI_DNS_TYPE_A},
                Key{ad->host, AVAHI_DNS_TYPE_AAAA}}) {
    AvahiKey* key = avahi_key_new(k.name.c_str(), AVAHI_DNS_CLASS_IN, k.type);
    if (key == nullptr) continue;
    AvahiSRecordBrowser* b =
        avahi_s_record_browser_new(ad->impl->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key,
                                   AVAHI_LOOKUP_USE_MULTICAST, on_guard, ad);
    avahi_key_unref(key);
    if (b != nullptr) ad->guards.push_back(b);
  }
}

int commit_pending(Advert* ad) {
  if (ad->impl->state != AVAHI_SERVER_RUNNING) return 0;
  for (auto& [g, state] : ad->states) {
    if (state != AVAHI_ENTRY_GROUP_UNCOMMITED) continue;
    if (int r = avahi_s_entry_group_commit(g); r < 0) return r;
  }
  return 0;
}

void withdraw_all(Advert* ad) {
  free_guards(ad);
  while (!ad->states.empty()) free_group(ad, ad->states.begin()->first);
  ad->service = nullptr;
  ad->address_groups.clear();
  ad->withdrawn = true;
}

// Publishes each local address on its own interface under the advert's host name, without the
// reverse-lookup record that every other responder on this host would claim too.
void sync_addresses(Advert* ad, const std::set<LocalAddress>& now) {
  for (auto it = ad->address_groups.begin(); it != ad->address_groups.end();) {
    if (now.contains(it->first)) {
      ++it;
    } else {
      free_group(ad, it->second);
      it = ad->address_groups.erase(it);
    }
  }
  for (const LocalAddress& la : now) {
    if (ad->address_groups.contains(la)) continue;
    AvahiSEntryGroup* g = new_group(ad);
    if (g == nullptr) continue;
    AvahiAddress a = to_avahi(la.ip);
    if (avahi_server_add_address(ad->impl->server, g, la.ifindex, AVAHI_PROTO_UNSPEC,
                                 AVAHI_PUBLISH_NO_REVERSE, ad->host.c_str(), &a) < 0) {
      free_group(ad, g);
      continue;
    }
    ad->address_groups[la] = g;
  }
  commit_pending(ad);
}

void on_rescan(AvahiTimeout* t, void* ud) {
  auto* impl = static_cast<Discovery::Impl*>(ud);
  auto now = local_addresses();
  for (auto& ad : impl->adverts) {
    if (!ad->withdrawn) sync_addresses(ad.get(), now);
  }
  arm(impl->api, t, kRescanMs);
}

void on_withdraw(AvahiTimeout* t, void* ud) {
  auto* impl = static_cast<Discovery::Impl*>(ud);
  impl->api->timeout_update(t, nullptr);
  for (auto& ad : impl->adverts) {
    bool failed;
    {
      std::lock_guard lock(impl->outcome_mu);
      failed = ad->failure.has_value();
    }
    if (failed && !ad->withdrawn) withdraw_all(ad.get());
  }
}

void on_server(AvahiServer* s, AvahiServerState state, void* ud) {
  auto* impl = static_cast<Discovery::Impl*>(ud);
  // Called from inside avahi_server_new too, before it has returned the server.
  impl->server = s;
  impl->state = state;
  if (state != AVAHI_SERVER_RUNNING) return;
  for (auto& ad : impl->adverts) {
    if (!ad->withdrawn) commit_pending(ad.get());
  }
}

}  // namespace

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

namespace {

void free_host_browsers(Instance* in) {
  if (in->a_browser != nullptr) avahi_s_record_browser_free(in->a_browser);
  if (in->aaaa_browser != nullptr) avahi_s_record_browser_free(in->aaaa_browser);
  in->a_browser = in->aaaa_browser = nullptr;
  in->records.clear();
  in->browsed_host.clear();
}

void free_instance(Instance* in) {
  for (auto& [key, r] : in->resolvers) avahi_s_service_resolver_free(r);
  in->resolvers.clear();
  free_host_browsers(in);
  if (in->settle != nullptr) in->browse->impl->api->timeout_free(in->settle);
  in->settle = nullptr;
}

void schedule_report(Instance* in) {
  if (in->settle_armed) return;
  in->settle_armed = true;
  arm(in->browse->impl->api, in->settle, kSettleMs);
}

void on_settle(AvahiTimeout* t, void* ud) {
  auto* in = static_cast<Instance*>(ud);
  in->browse->impl->api->timeout_update(t, nullptr);
  in->settle_armed = false;
  if (!in->resolved) return;
  ResolvedService svc;
  svc.fullname = in->fullname;
  svc.host = with_final_dot(in->host.c_str());
  std::set<ResolvedService::Address> addrs;
  for (const auto& r : in->records) addrs.insert(std::get<2>(r));
  svc.addresses.assign(addrs.begin(), addrs.end());
  svc.port = in->port;
  svc.txt = in->txt;
  if (in->last_sent == svc) return;
  in->last_sent = svc;
  in->browse->queue->push(std::move(svc));
}

void on_record(AvahiSRecordBrowser*, AvahiIfIndex ifindex, AvahiProtocol proto,
               AvahiBrowserEvent event, AvahiRecord* record, AvahiLookupResultFlags, void* ud) {
  auto* in = static_cast<Instance*>(ud);
  if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || record == nullptr) return;
  auto ip = record_address(record);
  if (!ip) return;
  auto entry = std::make_tuple(ifindex, proto, scoped(*ip, ifindex));
  if (event == AVAHI_BROWSER_NEW) {
    in->records.insert(entry);
  } else {
    in->records.erase(entry);
  }
  schedule_report(in);
}

void browse_host(Instance* in, const std::string& host) {
  free_host_browsers(in);
  in->browsed_host = host;
  AvahiServer* s = in->browse->impl->server;
  for (uint16_t type : {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA}) {
    AvahiKey* key = avahi_key_new(host.c_str(), AVAHI_DNS_CLASS_IN, type);
    if (key == nullptr) continue;
    AvahiSRecordBrowser* b = avahi_s_record_browser_new(s, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key,
                                                        AVAHI_LOOKUP_USE_MULTICAST, on_record, in);
    avahi_key_unref(key);
    (type == AVAHI_DNS_TYPE_A ? in->a_browser : in->aaaa_browser) = b;
  }
}

void on_resolver(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char*, const char*, const char*, const char* host_name, const AvahiAddress*,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* ud) {
  auto* in = static_cast<Instance*>(ud);
  if (event != AVAHI_RESOLVER_FOUND || host_name == nullptr) return;
  in->resolved = true;
  in->host = host_name;
  in->port = port;
  // The list holds the strings in reverse record order.
  in->txt.clear();
  for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
    in->txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                         avahi_string_list_get_size(l));
  }
  std::reverse(in->txt.begin(), in->txt.end());
  if (in->browsed_host != in->host) browse_host(in, in->host);
  schedule_report(in);
}

void on_browser(AvahiSServiceBrowser*, AvahiIfIndex ifindex, AvahiProtocol proto,
                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                AvahiLookupResultFlags, void* ud) {
  auto* b = static_cast<Browse*>(ud);
  if (event == AVAHI_BROWSER_FAILURE) {
    b->queue->close();
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  char joined[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return;
  std::string fullname = with_final_dot(joined);
  auto key = std::make_pair(ifindex, proto);
  if (event == AVAHI_BROWSER_NEW) {
    auto& slot = b->instances[fullname];
    if (!slot) {
      slot = std::make_unique<Instance>();
      slot->browse = b;
      slot->fullname = fullname;
      slot->settle = b->impl->api->timeout_new(b->impl->api, nullptr, on_settle, slot.get());
    }
    if (slot->resolvers.contains(key)) return;
    AvahiSServiceResolver* r = avahi_s_service_resolver_new(
        b->impl->server, ifindex, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
        AvahiLookupFlags(0), on_resolver, slot.get());
    if (r != nullptr) slot->resolvers[key] = r;
    return;
  }
  auto it = b->instances.find(fullname);
  if (it == b->instances.end()) return;
  Instance* in = it->second.get();
  if (auto r = in->resolvers.find(key); r != in->resolvers.end()) {
    avahi_s_service_resolver_free(r->second);
    in->resolvers.erase(r);
  }
  if (!in->resolvers.empty()) return;
  if (in->last_sent) b->queue->push(ServiceRemoved{std::string(kServiceType), fullname});
  free_instance(in);
  b->instances.erase(it);
}

}  // namespace

Discovery::Impl::~Impl() {
  if (poll == nullptr) return;
  // Stopping joins the poll thread; from here on nothing runs concurrently.
  avahi_threaded_poll_stop(poll);
  for (auto& b : browses) {
    for (auto& [name, in] : b->instances) free_instance(in.get());
    if (b->browser != nullptr) avahi_s_service_browser_free(b->browser);
  }
  for (auto& ad : adverts) withdraw_all(ad.get());
  if (rescan != nullptr) api->timeout_free(rescan);
  if (withdraw != nullptr) api->timeout_free(withdraw);
  // Sends the goodbye packets of everything still published.
  if (server != nullptr) avahi_server_free(server);
  for (auto& b : browses) b->queue->close();
  avahi_threaded_poll_free(poll);
}

Discovery::Discovery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Discovery::Discovery(Discovery&&) noexcept = default;
Discovery& Discovery::operator=(Discovery&&) noexcept = default;
Discovery::~Discovery() = default;

std::expected<Discovery, DiscoveryError> Discovery::create() {
  avahi_set_log_function(silent_log);
  auto impl = std::make_unique<Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (impl->poll == nullptr)
    return std::unexpected(DiscoveryError(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
  impl->api = avahi_threaded_poll_get(impl->poll);

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 1;
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.publish_addresses = 0;
  int err = 0;
  AvahiServer* server = avahi_server_new(impl->api, &config, on_server, impl.get(), &err);
  avahi_server_config_free(&config);
  if (server == nullptr) {
    avahi_threaded_poll_free(impl->poll);
    impl->poll = nullptr;
    return std::unexpected(DiscoveryError(avahi_strerror(err)));
  }
  impl->server = server;
  impl->state = avahi_server_get_state(server);
  impl->rescan = impl->api->timeout_new(impl->api, nullptr, on_rescan, impl.get());
  impl->withdraw = impl->api->timeout_new(impl->api, nullptr, on_withdraw, impl.get());
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    impl->api->timeout_free(impl->rescan);
    impl->api->timeout_free(impl->withdraw);
    avahi_server_free(server);
    avahi_threaded_poll_free(impl->poll);
    impl->poll = nullptr;
    return std::unexpected(DiscoveryError(avahi_strerror(AVAHI_ERR_FAILURE)));
  }
  return Discovery(std::move(impl));
}

std::expected<void, DiscoveryError> Discovery::advertise(std::string_view instance,
                                                         std::string_view fingerprint,
                                                         uint16_t protocol_version, uint16_t port) {
  std::string name(instance);
  std::string fp = fmt::format("fingerprint={}", fingerprint);
  std::string pv = fmt::format("protocol_version={}", protocol_version);
  Advert* ad;
  {
    PollLock lock(impl_->poll);
    auto owned = std::make_unique<Advert>();
    ad = owned.get();
    ad->impl = impl_.get();
    ad->host = name + ".local";
    ad->port = port;
    ad->service = new_group(ad);
    if (ad->service == nullptr) {
      return std::unexpected(DiscoveryError(avahi_strerror(avahi_server_errno(impl_->server))));
    }
    // Strings are listed last first.
    AvahiStringList* txt = avahi_string_list_add(nullptr, pv.c_str());
    txt = avahi_string_list_add(txt, fp.c_str());
    int r = avahi_server_add_service_strlst(impl_->server, ad->service, AVAHI_IF_UNSPEC,
                                            AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                                            kType, nullptr, ad->host.c_str(), port, txt);
    avahi_string_list_free(txt);
    // Addresses are read on the responder's thread, which lives in the network namespace that
    // the responder was created in, whatever thread calls here.
    if (r >= 0) {
      char service_name[AVAHI_DOMAIN_NAME_MAX];
      r = avahi_service_name_join(service_name, sizeof service_name, name.c_str(), kType, "local");
      if (r >= 0) guard_names(ad, service_name);
    }
    if (r >= 0) r = commit_pending(ad);
    if (r < 0) {
      withdraw_all(ad);
      return std::unexpected(DiscoveryError(avahi_strerror(r)));
    }
    impl_->adverts.push_back(std::move(owned));
    arm(impl_->api, impl_->rescan, 0);
  }
  std::optional<std::string> failure;
  {
    std::unique_lock lock(impl_->outcome_mu);
    impl_->outcome_cv.wait_for(lock, kAdvertiseWait,
                               [&] { return ad->settled || ad->failure.has_value(); });
    // From here on, records of our names from elsewhere are the newcomer's problem.
    ad->settled = true;
    failure = ad->failure;
  }
  {
    PollLock lock(impl_->poll);
    free_guards(ad);
  }
  if (failure) return std::unexpected(DiscoveryError(*failure));
  return {};
}

std::expected<BrowseEvents, DiscoveryError> Discovery::browse() {
  PollLock lock(impl_->poll);
  auto b = std::make_unique<Browse>();
  b->impl = impl_.get();
  b->queue = std::make_shared<discovery::EventQueue>();
  b->browser =
      avahi_s_service_browser_new(impl_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kType,
                                  nullptr, AvahiLookupFlags(0), on_browser, b.get());
  if (b->browser == nullptr) {
    return std::unexpected(DiscoveryError(avahi_strerror(avahi_server_errno(impl_->server))));
  }
  BrowseEvents events(b->queue);
  impl_->browses.push_back(std::move(b));
  return events;
}

}  // namespace yarvo::net
