#include "ice/agent/inbound_source_filter.hpp"

#include <mutex>

namespace kestrune {

namespace {

struct FilterCell {
    std::mutex mutex;
    InboundSourceFilter filter;
    bool broken = false;
};

FilterCell& cell() {
    static FilterCell c;
    return c;
}

}  // namespace

void set_inbound_source_filter(InboundSourceFilter filter) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    if (c.broken) return;
    c.filter = std::move(filter);
}

bool inbound_source_allowed(const IpAddress& ip) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    if (c.broken || !c.filter) return true;
    try {
        return c.filter(ip);
    } catch (...) {
        c.broken = true;
        return true;
    }
}

}  // namespace kestrune
