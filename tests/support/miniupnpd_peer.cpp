#include "support/miniupnpd_peer.hpp"

#include "support/child_process.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::test {

namespace {

// The chains miniupnpd fills; it adds rules but does not make the table (Debian's init script would, with
// iptables).
constexpr const char* NFT_TABLE = R"(table inet filter {
  chain miniupnpd {}
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
)";

}  // namespace

bool miniupnpd_available(std::string* why) {
    if (run_command("command -v miniupnpd >/dev/null 2>&1 || test -x /usr/sbin/miniupnpd") != 0) {
        if (why) *why = "miniupnpd is not installed (scripts/setup-deps)";
        return false;
    }
    if (run_command("command -v nft >/dev/null 2>&1 || test -x /usr/sbin/nft") != 0) {
        if (why) *why = "nft is not installed (scripts/setup-deps)";
        return false;
    }
    return true;
}

MiniupnpdPeer::MiniupnpdPeer(MiniupnpdOptions options) : options_(std::move(options)) {
    if (options_.gateway == nullptr) throw std::runtime_error("miniupnpd needs a gateway namespace");
    char dir_template[] = "/tmp/quill-miniupnpd-XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("no folder for miniupnpd");
    dir_ = dir_template;
    std::ofstream(dir_ + "/table.nft") << NFT_TABLE;
    if (options_.gateway->exec("/usr/sbin/nft -f " + dir_ + "/table.nft") != 0)
        throw std::runtime_error("nft refused the gateway table");
    std::ofstream(dir_ + "/miniupnpd.conf") << fmt::format(
        "ext_ifname={}\next_ip={}\nlistening_ip={}\nhttp_port={}\nenable_natpmp=no\nenable_upnp=yes\n"
        "secure_mode=yes\nsystem_uptime=yes\nuuid=3c1f9a52-6d2b-4e8a-9f17-2b5e0c7d4a11\n"
        "lease_file={}/upnp.leases\nallow 1024-65535 0.0.0.0/0 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        options_.ext_ifname, options_.ext_ip, options_.lan_ifname, options_.http_port, dir_);
    std::vector<std::string> args = words(options_.gateway->prefix());
    args.insert(args.end(), {"/usr/sbin/miniupnpd", "-f", dir_ + "/miniupnpd.conf", "-d", "-P", dir_ + "/miniupnpd.pid"});
    auto started = start_logged_child(std::move(args), dir_ + "/output.log");
    if (!started) throw std::runtime_error("miniupnpd did not start: " + started.error().message());
    pid_ = *started;
}

MiniupnpdPeer::~MiniupnpdPeer() {
    if (pid_ > 0) (void)stop_child(pid_, std::chrono::seconds(3));  // the child is killed if it does not stop in time
    options_.gateway->exec("/usr/sbin/nft delete table inet filter 2>/dev/null");
    if (!dir_.empty() && !std::getenv("QUILL_KEEP_MINIUPNPD_LOGS")) run_command("rm -rf " + dir_);
}

bool MiniupnpdPeer::wait_ready(std::chrono::milliseconds limit, std::string* why) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Ready once both listen: its HTTP port, and SSDP's UDP port 1900, which a search is sent to first (a search
    // that came before that socket was lost, and the client's one search waited out its two seconds).
    const std::string http = fmt::format("{} ss -Hltn 'sport = :{}'", options_.gateway->prefix(), options_.http_port);
    const std::string ssdp = fmt::format("{} ss -Hlun 'sport = :1900'", options_.gateway->prefix());
    while (std::chrono::steady_clock::now() < deadline) {
        if (command_output(http).find(fmt::format(":{}", options_.http_port)) != std::string::npos &&
            command_output(ssdp).find(":1900") != std::string::npos) {
            return true;
        }
        if (child_ended(pid_)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (why) *why = "miniupnpd is not listening; its output: " + output();
    return false;
}

std::string MiniupnpdPeer::rules() const {
    return command_output(options_.gateway->prefix() + " /usr/sbin/nft list table inet filter 2>&1");
}

std::string MiniupnpdPeer::output() const { return command_output("tail -n 30 " + dir_ + "/output.log 2>&1"); }

}  // namespace quill::test
