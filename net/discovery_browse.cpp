// Browsing: the instances of other daemons as they appear, change and go, and the peer records
// made from them.
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <cctype>

#include "net/discovery_responder.h"
#include "proto/utf8.h"

namespace yarvo::net {
namespace discovery {

namespace {

// Only `key` is lowercased before each comparison, so `want` must already be lowercase.
// "FingerPrint" matches "fingerprint", but nothing ever matches a `want` of "Fingerprint".
bool key_is(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The value of TXT property `key` (lowercase): absent, or empty for a property without "=" or a
// value that is not UTF-8. Strings with an empty key carry nothing.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  // The first string whose key matches wins. A later duplicate such as "FingerPrint=second" after
  // "fingerprint=first" is ignored.
  for (const std::string& item : txt) {
    auto eq = item.find('=');
    // With no "=", `eq` is npos and the whole string is the key. So "fingerprint" alone yields an
    // empty value rather than absence.
    std::string_view k = std::string_view(item).substr(0, eq);
    if (k.empty() || !key_is(k, key)) continue;
    if (eq == std::string::npos) return std::string();
    std::string value = item.substr(eq + 1);
    // Invalid UTF-8 gives an empty value, not absence: the property still counts as present.
    return proto::utf8::is_valid(value) ? value : std::string();
  }
  return std::nullopt;
}

}  // namespace

DiscoveredPeer peer_from_resolved(const ResolvedService& service) {
  DiscoveredPeer peer;
  peer.fullname = service.fullname;
  peer.host = service.host;
  // Collecting bare IPs in a set drops the interface scope and merges the copies that one
  // link-local address has per interface. For example, fe80::1 with scopes 2 and 3 becomes one
  // entry.
  std::set<IpAddress> unique;
  for (const auto& a : service.addresses) unique.insert(a.ip);
  peer.addresses.assign(unique.begin(), unique.end());
  peer.port = service.port;
  peer.fingerprint = txt_value(service.txt, "fingerprint");
  peer.protocol_version = txt_value(service.txt, "protocol_version");
  return peer;
}

}  // namespace discovery

// Blocks until an event is queued or the queue is closed. Events queued before the close are still
// handed out, so nullopt means closed and drained.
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
  // Works like recv, but also gives nullopt when the deadline passes with nothing queued.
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

namespace {

// How long a browse waits for more records of a changed instance before reporting it.
constexpr unsigned kSettleMs = 150;

ResolvedService::Address scoped(const IpAddress& ip, AvahiIfIndex ifindex) {
  // This tests for fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so
  // fe80 through febf match.
  bool link_local =
      ip.family == IpAddress::Family::kV6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
  return {ip, link_local && ifindex > 0 ? static_cast<uint32_t>(ifindex) : 0};
}

std::string with_final_dot(const char* name) {
  std::string s = name;
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

void free_host_browsers(Instance* in) {
  if (in->a_browser != nullptr) avahi_s_record_browser_free(in->a_browser);
  if (in->aaaa_browser != nullptr) avahi_s_record_browser_free(in->aaaa_browser);
  in->a_browser = in->aaaa_browser = nullptr;
  // Clearing `browsed_host` makes the next resolver result start browsers again, even for the same
  // host. Dropping `records` keeps an old host's addresses out of later reports.
  in->records.clear();
  in->browsed_host.clear();
}

}  // namespace

void free_instance(Instance* in) {
  for (auto& [key, r] : in->resolvers) avahi_s_service_resolver_free(r);
  in->resolvers.clear();
  free_host_browsers(in);
  // This must run before the Instance is destroyed, because every resolver, browser and the timer
  // hold a raw pointer to it.
  if (in->settle != nullptr) in->browse->impl->api->timeout_free(in->settle);
  in->settle = nullptr;
}

namespace {

void schedule_report(Instance* in) {
  // A burst of changes yields one report. Only the first change arms the timer, and later ones do
  // not push it back, so the report comes kSettleMs after that first change.
  if (in->settle_armed) return;
  in->settle_armed = true;
  arm(in->browse->impl->api, in->settle, kSettleMs);
}

void on_settle(AvahiTimeout* t, void* ud) {
  auto* in = static_cast<Instance*>(ud);
  // A null time disarms the timer so it fires once per arming. Clearing the flag lets the next
  // change arm it again.
  in->browse->impl->api->timeout_update(t, nullptr);
  in->settle_armed = false;
  // Address records can arrive before any resolver result; they are kept and reported once the
  // instance has resolved.
  if (!in->resolved) return;
  ResolvedService svc;
  svc.fullname = in->fullname;
  svc.host = with_final_dot(in->host.c_str());
  std::set<ResolvedService::Address> addrs;
  // Addresses are merged across interfaces and protocols, so the same scoped address seen on two
  // of them appears once.
  for (const auto& r : in->records) addrs.insert(std::get<2>(r));
  svc.addresses.assign(addrs.begin(), addrs.end());
  svc.port = in->port;
  svc.txt = in->txt;
  // An unchanged view is not queued again, so consumers see only real changes; the queue itself
  // drops it once closed.
  if (in->last_sent == svc) return;
  in->last_sent = svc;
  in->browse->queue->push(std::move(svc));
}

void on_record(AvahiSRecordBrowser*, AvahiIfIndex ifindex, AvahiProtocol proto,
               AvahiBrowserEvent event, AvahiRecord* record, AvahiLookupResultFlags, void* ud) {
  auto* in = static_cast<Instance*>(ud);
  // Every other browser event, and a null record, is ignored.
  if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || record == nullptr) return;
  auto ip = record_address(record);
  if (!ip) return;
  // The key includes interface and protocol, so removing an address seen on one interface leaves
  // the same address seen on another.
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
    // A host name that yields no key leaves that browser null, which free_host_browsers tolerates.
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
  // Failures leave the last known host, port and TXT in place.
  if (event != AVAHI_RESOLVER_FOUND || host_name == nullptr) return;
  // Each resolver of the instance, one per interface and protocol, overwrites these fields with
  // its latest result.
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
  // Record browsers restart only when the host name changes, since restarting clears the gathered
  // addresses.
  if (in->browsed_host != in->host) browse_host(in, in->host);
  schedule_report(in);
}

void on_browser(AvahiSServiceBrowser*, AvahiIfIndex ifindex, AvahiProtocol proto,
                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                AvahiLookupResultFlags, void* ud) {
  auto* b = static_cast<Browse*>(ud);
  if (event == AVAHI_BROWSER_FAILURE) {
    // Closing lets waiting readers return once queued events are drained; later pushes are
    // dropped.
    b->queue->close();
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  char joined[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return;
  std::string fullname = with_final_dot(joined);
  auto key = std::make_pair(ifindex, proto);
  if (event == AVAHI_BROWSER_NEW) {
    // There is one Instance per full name, shared by every interface and protocol it is seen on.
    // Its settle timer is created disarmed.
    auto& slot = b->instances[fullname];
    if (!slot) {
      slot = std::make_unique<Instance>();
      slot->browse = b;
      slot->fullname = fullname;
      slot->settle = b->impl->api->timeout_new(b->impl->api, nullptr, on_settle, slot.get());
    }
    // A repeated NEW for the same interface and protocol keeps the existing resolver.
    if (slot->resolvers.contains(key)) return;
    AvahiSServiceResolver* r = avahi_s_service_resolver_new(
        b->impl->server, ifindex, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
        AvahiLookupFlags(0), on_resolver, slot.get());
    // If the resolver cannot be created, the instance stays without one, and a later REMOVE for
    // any key then ends it.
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
  // The instance lives while any interface or protocol still sees it.
  if (!in->resolvers.empty()) return;
  // A removal is reported only for an instance that was reported resolved at least once.
  if (in->last_sent) b->queue->push(ServiceRemoved{std::string(kServiceType), fullname});
  free_instance(in);
  b->instances.erase(it);
}

}  // namespace

std::expected<BrowseEvents, DiscoveryError> Discovery::browse() {
  // Callbacks run with the poll lock held, so none of them can touch the Browse before it is
  // stored in `browses`.
  PollLock lock(impl_->poll);
  auto b = std::make_unique<Browse>();
  b->impl = impl_.get();
  b->queue = std::make_shared<discovery::EventQueue>();
  b->browser =
      avahi_s_service_browser_new(impl_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kType,
                                  nullptr, AvahiLookupFlags(0), on_browser, b.get());
  // On failure, `b` and its queue are destroyed here, and the message comes from the server's last
  // error.
  if (b->browser == nullptr) {
    return std::unexpected(DiscoveryError(avahi_strerror(avahi_server_errno(impl_->server))));
  }
  // The caller and the Browse share the queue, so events reach the caller until the queue is
  // closed.
  BrowseEvents events(b->queue);
  impl_->browses.push_back(std::move(b));
  return events;
}

}  // namespace yarvo::net
