#include "stream/webrtc/ice_settings.hpp"

#ifdef _WIN32
#include <nice/interfaces.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "build_settings.hpp"
#include "stream/webrtc/gst_owned.hpp"

namespace tamsvelo {

IceSettings default_ice_settings() {
  IceSettings s;
  for (auto url : build::stun_servers)
    if (!url.empty()) s.stun_servers.emplace_back(url);
  return s;
}

IceSettings loopback_ice_settings() { return IceSettings{{}, {"127.0.0.1"}}; }

namespace {

// Loopback first, then every other IPv4 interface address, each once.
#ifdef _WIN32
// Windows has no getifaddrs: libnice's own interface list. It leaves loopback out where the system
// marks it as such, so that is named first.
std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out{"127.0.0.1"};
  struct ListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_free); }
  };
  std::unique_ptr<GList, ListFree> list(nice_interfaces_get_local_ips(TRUE));
  for (GList* it = list.get(); it; it = it->next) {
    std::string address(static_cast<const char*>(it->data));
    if (address.find(':') != std::string::npos) continue;  // IPv6
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}
#else
std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out{"127.0.0.1"};
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return out;
  struct ListFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
  };
  std::unique_ptr<ifaddrs, ListFree> list(first);
  for (ifaddrs* it = list.get(); it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    std::string address(text);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}
#endif

}  // namespace

void apply_ice_settings(GstElement* webrtc, const IceSettings& ice) {
  if (!ice.stun_servers.empty()) {
    std::string url = ice.stun_servers.front();  // "stun:host:port" -> "stun://host:port"
    if (url.starts_with("stun:") && !url.starts_with("stun://")) url.insert(5, "//");
    g_object_set(webrtc, "stun-server", url.c_str(), nullptr);
  }
  auto agent = object_property<GstWebRTCICE>(webrtc, "ice-agent");
  if (!agent) return;
  auto addresses = ice.local_addresses.empty() ? ipv4_interface_addresses() : ice.local_addresses;
  for (const auto& address : addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(agent.get(), "add-local-ip-address", address.c_str(), &added);
  }
  // Keepalives as connectivity checks: a viewer that has gone away stops answering them and
  // the connection fails, which ends the session.
  auto nice = object_property<GObject, GObjectRef<GObject>>(agent.get(), "agent");
  if (!nice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice.get()), "keepalive-conncheck"))
    g_object_set(nice.get(), "keepalive-conncheck", TRUE, nullptr);
  // No UPnP port mapping: it multicasts discovery requests on every interface.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice.get()), "upnp"))
    g_object_set(nice.get(), "upnp", FALSE, nullptr);
}

}  // namespace tamsvelo
