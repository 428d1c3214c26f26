#pragma once
// Test hosts in network namespaces: traffic between them never leaves the machine. Every test that needs more
// than loopback (NAT, several addresses, multicast) builds its hosts with these helpers.

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace quill::test {

// Runs a shell command; gives its exit status (-1 when it could not run). Output goes to the test's log.
int run_command(const std::string& command);
// Runs a shell command and gives what it printed on standard output.
std::string command_output(const std::string& command);

// Whether this process may make namespaces (root with the ip tool). When not, why.
bool netns_available(std::string* why = nullptr);

class NetNamespace {
public:
    // A new namespace with a unique name and its loopback up.
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }

    // Runs a shell command inside the namespace.
    int exec(const std::string& command) const;
    // The command line prefix that runs a program inside the namespace ("ip netns exec NAME").
    std::string prefix() const;
    // A hosts file seen by programs started with prefix() (ip netns exec mounts /etc/netns/NAME/hosts) and by
    // run() from then on.
    void write_hosts(const std::string& content) const;

    // Runs fn on a thread that has joined this namespace: sockets it makes live there.
    template <class F>
    auto run(F fn) const -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        std::thread([this, &task] {
            enter();
            task();
        }).join();
        return result.get();
    }

private:
    void enter() const;  // the calling thread joins the namespace
    std::string name_;
};

// A veth pair joining two namespaces (null: the test's own), each end with an address in CIDR form.
class VethLink {
public:
    VethLink(const NetNamespace* a, const std::string& cidr_a, const NetNamespace* b, const std::string& cidr_b);
    ~VethLink();
    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;

    const std::string& end_a() const { return a_; }
    const std::string& end_b() const { return b_; }

private:
    std::string a_, b_;
    const NetNamespace* ns_a_;
};

}  // namespace quill::test
