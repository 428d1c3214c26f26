#include "platform/network.hpp"

#include "platform/win32/wide.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace quill::platform {

std::vector<AdapterAddress> adapter_addresses() {
    std::vector<AdapterAddress> out;
    ULONG size = 16 * 1024;
    std::vector<std::uint8_t> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            char host[NI_MAXHOST] = {};
            if (getnameinfo(sa, u->Address.iSockaddrLength, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
                continue;
            }
            AdapterAddress entry;
            entry.adapter = win32::from_wide_lossy(a->FriendlyName != nullptr ? a->FriendlyName : L"");
            entry.address = host;
            if (auto pct = entry.address.find('%'); pct != std::string::npos) entry.address.resize(pct);
            entry.ipv6 = sa->sa_family == AF_INET6;
            entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            entry.up = a->OperStatus == IfOperStatusUp;
            entry.interface_index = entry.ipv6 ? a->Ipv6IfIndex : a->IfIndex;
            entry.prefix_length = u->OnLinkPrefixLength;
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace quill::platform
