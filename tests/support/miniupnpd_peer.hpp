#pragma once
// miniupnpd as the UPnP gateway peer of a test: started inside the test's gateway namespace with its own
// configuration and nftables table, and killed with the object. It speaks SSDP on the LAN side only.

#include "support/netns.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quill::test {

struct MiniupnpdOptions {
    const NetNamespace* gateway = nullptr;  // required
    std::string lan_ifname;                 // the interface SSDP and HTTP listen on
    std::string ext_ifname;                 // the WAN side
    // The WAN address it reports; miniupnpd refuses to map when it looks private or reserved.
    std::string ext_ip;
    std::uint16_t http_port = 5000;
};

// Whether miniupnpd and nft are installed; when not, why.
bool miniupnpd_available(std::string* why = nullptr);

class MiniupnpdPeer {
public:
    explicit MiniupnpdPeer(MiniupnpdOptions options);
    ~MiniupnpdPeer();
    MiniupnpdPeer(const MiniupnpdPeer&) = delete;
    MiniupnpdPeer& operator=(const MiniupnpdPeer&) = delete;

    // Whether it listens for HTTP by `limit`; when not, why (with its output's tail).
    bool wait_ready(std::chrono::milliseconds limit, std::string* why = nullptr) const;
    // The redirections it has put into the gateway's nftables table now.
    std::string rules() const;
    std::string output() const;

private:
    MiniupnpdOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace quill::test
