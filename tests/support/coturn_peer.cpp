#include "support/coturn_peer.hpp"

#include "support/netns.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quill::test {

namespace {

// The kernel's choice of a free port on loopback; coturn takes it a moment later.
std::uint16_t free_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

}  // namespace

CoturnPeer::CoturnPeer(CoturnOptions options) : options_(std::move(options)) {
    if (options_.port == 0) options_.port = free_port(SOCK_DGRAM);
    const bool tls = !options_.tls_certificate_pem.empty();
    if (tls && options_.tls_port == 0) options_.tls_port = free_port(SOCK_STREAM);
    char dir_template[] = "/tmp/quill-coturn-XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("no folder for coturn");
    dir_ = dir_template;
    log_path_ = dir_ + "/turnserver.log";
    std::string transports = "--no-tls --no-dtls";
    if (tls) {
        std::ofstream(dir_ + "/cert.pem") << options_.tls_certificate_pem;
        std::ofstream(dir_ + "/key.pem") << options_.tls_key_pem;
        transports = fmt::format("--no-dtls --tls-listening-port={} --cert={}/cert.pem --pkey={}/key.pem",
                                 options_.tls_port, dir_, dir_);
    }
    if (!options_.udp) transports += " --no-udp";
    const std::string command = fmt::format(
        "exec {} turnserver -n --no-cli {} --listening-ip={} --listening-port={} "
        "--allow-loopback-peers --realm={} --lt-cred-mech --user={}:{} --log-file={} --simple-log "
        "--pidfile={}/turnserver.pid --userdb={}/turndb {} >{}/stdout.log 2>&1",
        options_.prefix, transports, options_.listen_ip, options_.port, options_.realm, options_.user,
        options_.password, log_path_, dir_, dir_, options_.extra_flags, dir_);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

CoturnPeer::~CoturnPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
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
        if (int status = 0; ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (why) *why = "turnserver is not listening; its output: " + command_output("tail -n 20 " + dir_ + "/*.log 2>&1");
    return false;
}

std::string CoturnPeer::log() const { return command_output("cat " + log_path_ + " 2>/dev/null"); }

}  // namespace quill::test
