#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quill::test {
namespace {

// A random tag per process, not the pid: a test process that was killed leaves its namespaces and links behind,
// and a later process given the same pid must not trip over them. Short enough for 15-letter link names.
std::string unique_suffix() {
    static const std::string tag = [] {
        std::random_device device;
        char text[16];
        std::snprintf(text, sizeof text, "%07x", static_cast<unsigned>(device()) & 0xfffffffu);
        return std::string(text);
    }();
    static std::atomic<int> counter{0};
    return tag + "-" + std::to_string(counter++);
}

std::string where(const NetNamespace* ns) { return ns != nullptr ? " netns " + ns->name() : ""; }

void must(int status, const std::string& command) {
    if (status != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

int run_command(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
    ::pclose(p);
    return out;
}

bool netns_available(std::string* why) {
    if (::geteuid() != 0) {
        if (why) *why = "network namespaces need root";
        return false;
    }
    if (run_command("command -v ip >/dev/null 2>&1") != 0) {
        if (why) *why = "the ip tool (iproute2) is missing";
        return false;
    }
    return true;
}

NetNamespace::NetNamespace() : name_("quill-" + unique_suffix()) {
    must(run_command("ip netns add " + name_), "ip netns add " + name_);
    if (exec("ip link set lo up") != 0) {
        run_command("ip netns del " + name_ + " 2>/dev/null");  // the destructor will not run
        throw std::runtime_error("command failed: lo up in " + name_);
    }
}

NetNamespace::~NetNamespace() {
    run_command("ip netns del " + name_ + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name_, ec);
}

std::string NetNamespace::prefix() const { return "ip netns exec " + name_; }

int NetNamespace::exec(const std::string& command) const { return run_command(prefix() + " " + command); }

void NetNamespace::write_hosts(const std::string& content) const {
    std::filesystem::create_directories("/etc/netns/" + name_);
    std::ofstream("/etc/netns/" + name_ + "/hosts") << content;
}

void NetNamespace::enter() const {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // a test thread in the wrong network is worse
    ::close(fd);
    // Like `ip netns exec`, show the namespace's own hosts file: in a mount namespace of this thread (and of the
    // threads it starts), so the rest of the test process keeps the real one.
    const std::string hosts = "/etc/netns/" + name_ + "/hosts";
    if (std::filesystem::exists(hosts)) {
        if (::unshare(CLONE_NEWNS | CLONE_FS) != 0) std::abort();
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) std::abort();
        if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) std::abort();
    }
}

VethLink::VethLink(const NetNamespace* a, const std::string& cidr_a, const NetNamespace* b, const std::string& cidr_b)
    : ns_a_(a) {
    const std::string suffix = unique_suffix();
    a_ = "qa" + suffix;
    b_ = "qb" + suffix;
    must(run_command("ip link add " + a_ + where(a) + " type veth peer name " + b_ + where(b)), "ip link add veth");
    auto in = [](const NetNamespace* ns) { return ns != nullptr ? ns->prefix() + " " : std::string(); };
    try {
        must(run_command(in(a) + "ip addr add " + cidr_a + " dev " + a_), "address " + cidr_a);
        must(run_command(in(b) + "ip addr add " + cidr_b + " dev " + b_), "address " + cidr_b);
        must(run_command(in(a) + "ip link set " + a_ + " up"), "up " + a_);
        must(run_command(in(b) + "ip link set " + b_ + " up"), "up " + b_);
    } catch (...) {
        run_command(in(a) + "ip link del " + a_ + " 2>/dev/null");  // the destructor will not run
        throw;
    }
}

VethLink::~VethLink() {
    // Deleting one end removes the pair; a namespace already gone took it along.
    std::string in = ns_a_ != nullptr ? ns_a_->prefix() + " " : std::string();
    run_command(in + "ip link del " + a_ + " 2>/dev/null");
}

}  // namespace quill::test
