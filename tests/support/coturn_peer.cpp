#include "support/coturn_peer.hpp"

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::test {

CoturnPeer::CoturnPeer(CoturnOptions options) : options_(std::move(options)) {
    if (options_.port == 0) options_.port = free_port(SOCK_DGRAM);
    const bool tls = !options_.tls_certificate_pem.empty();
    if (tls && options_.tls_port == 0) options_.tls_port = free_port(SOCK_STREAM);
    char dir_template[] = "/tmp/quill-coturn-XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("no folder for coturn");
    dir_ = dir_template;
    log_path_ = dir_ + "/turnserver.log";
    std::vector<std::string> args = words(options_.prefix);
    args.insert(args.end(), {"turnserver", "-n", "--no-cli"});
    if (tls) {
        std::ofstream(dir_ + "/cert.pem") << options_.tls_certificate_pem;
        std::ofstream(dir_ + "/key.pem") << options_.tls_key_pem;
        args.insert(args.end(), {"--no-dtls", fmt::format("--tls-listening-port={}", options_.tls_port),
                                 "--cert=" + dir_ + "/cert.pem", "--pkey=" + dir_ + "/key.pem"});
    } else {
        args.insert(args.end(), {"--no-tls", "--no-dtls"});
    }
    if (!options_.udp) args.push_back("--no-udp");
    args.insert(args.end(), {"--listening-ip=" + options_.listen_ip, fmt::format("--listening-port={}", options_.port),
                             "--allow-loopback-peers", "--realm=" + options_.realm, "--lt-cred-mech",
                             "--user=" + options_.user + ":" + options_.password, "--log-file=" + log_path_,
                             "--simple-log", "--pidfile=" + dir_ + "/turnserver.pid", "--userdb=" + dir_ + "/turndb"});
    for (auto& flag : words(options_.extra_flags)) args.push_back(std::move(flag));
    auto started = start_logged_child(std::move(args), dir_ + "/stdout.log");
    if (!started) throw std::runtime_error("turnserver did not start: " + started.error().message());
    pid_ = *started;
}

CoturnPeer::~CoturnPeer() {
    if (pid_ > 0) (void)stop_child(pid_, std::chrono::seconds(2));  // the child is killed if it does not stop in time
    if (!dir_.empty() && !std::getenv("QUILL_KEEP_COTURN_LOGS")) run_command("rm -rf " + dir_);
}

bool CoturnPeer::wait_ready(std::chrono::milliseconds limit, std::string* why) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The last listener coturn opens is the one to wait for.
    const bool tls = !options_.tls_certificate_pem.empty();
    const std::uint16_t port = tls ? options_.tls_port : options_.port;
    const std::string probe = fmt::format("{} ss -Hl{}n 'sport = :{}'", options_.prefix, tls ? "t" : "u", port);
    while (std::chrono::steady_clock::now() < deadline) {
        if (command_output(probe).find(fmt::format(":{}", port)) != std::string::npos) return true;
        if (child_ended(pid_)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (why) *why = "turnserver is not listening; its output: " + command_output("tail -n 20 " + dir_ + "/*.log 2>&1");
    return false;
}

std::string CoturnPeer::log() const { return command_output("cat " + log_path_ + " 2>/dev/null"); }

}  // namespace quill::test
