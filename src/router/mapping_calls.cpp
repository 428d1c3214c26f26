#include "router/mapping_calls.hpp"

#include "router/soap_message.hpp"
#include "router/upnp_text.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

namespace quill::router {

namespace {

Deadline fresh_deadline() { return Clock::now() + REQUEST_DEADLINE; }

// Discovery and the description's control URL: the first steps of every walk to the router.
std::optional<std::string> discover_control_url() {
    const auto location = ssdp_discover();
    if (!location) return std::nullopt;
    const auto description = soap_post(*location, "GET", std::nullopt, std::nullopt, fresh_deadline());
    if (!description) return std::nullopt;
    return find_control_url(*location, *description);
}

std::optional<std::string> call(const std::string& control_url, std::string_view action, std::string body,
                                Deadline deadline) {
    return soap_post(control_url, "POST", soap_action(action), std::move(body), deadline);
}

bool add_call(const std::string& control_url, std::uint16_t port, const std::string& lan_address) {
    return soap_accepted(
        call(control_url, "AddPortMapping", add_port_mapping_body(port, lan_address), fresh_deadline()));
}

bool is_dotted_ipv4(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(text, ec);
    return !ec;
}

bool equals_udp(std::string_view text) {
    return text.size() == 3 && std::equal(text.begin(), text.end(), "udp",
                                          [](char a, char b) { return (a | 0x20) == b; });
}

}  // namespace

std::optional<state::PortMapping> add_port_mapping(const std::string& lan_address, std::uint16_t port) {
    const auto control_url = discover_control_url();
    if (!control_url) return std::nullopt;
    if (!add_call(*control_url, port, lan_address)) return std::nullopt;
    const auto reply = call(*control_url, "GetExternalIPAddress", get_external_ip_address_body(), fresh_deadline());
    if (!reply) return std::nullopt;
    auto external = xml_tag_text(*reply, "NewExternalIPAddress");
    if (!external || !is_dotted_ipv4(*external)) return std::nullopt;
    return state::PortMapping{std::move(*external), *control_url, lan_address, port};
}

bool renew_port_mapping(const state::PortMapping& mapping) {
    return add_call(mapping.control_url, mapping.port, mapping.internal_client);
}

bool delete_port_mapping(const state::PortMapping& mapping, Deadline deadline) {
    return soap_accepted(call(mapping.control_url, "DeletePortMapping", delete_port_mapping_body(mapping.port), deadline));
}

bool delete_stale_mapping(const state::PortMapping& mapping) { return delete_port_mapping(mapping, fresh_deadline()); }

void remove_stale_mapping(std::uint16_t port) {
    const auto control_url = discover_control_url();
    if (!control_url) return;
    const std::string port_text = std::to_string(port);
    for (unsigned index = 0; index < STALE_WALK_ENTRIES; ++index) {
        const auto reply =
            call(*control_url, "GetGenericPortMappingEntry", get_generic_port_mapping_entry_body(index), fresh_deadline());
        if (!soap_accepted(reply)) return;
        const auto description = xml_tag_text(*reply, "NewPortMappingDescription");
        const auto protocol = xml_tag_text(*reply, "NewProtocol");
        const auto external_port = xml_tag_text(*reply, "NewExternalPort");
        if (description == MAPPING_DESCRIPTION && protocol && equals_udp(*protocol) && external_port == port_text) {
            delete_stale_mapping(state::PortMapping{"", *control_url, "", port});
            return;
        }
    }
}

}  // namespace quill::router
