#include "net/discovery.h"

#include <arpa/inet.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "net/discovery_responder.h"

namespace yarvo::net {

std::string DiscoveryError::message() const { return fmt::format("mdns error: {}", text_); }

namespace {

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

void silent_log(AvahiLogLevel, const char*) {}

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

}  // namespace yarvo::net
