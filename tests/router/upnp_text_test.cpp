#include "router/soap_message.hpp"
#include "router/upnp_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quill::router {
namespace {

TEST(SsdpLocation, ReadsTheFirstNonEmptyLocationInAnyCase) {
    struct Case {
        std::string reply;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
         "http://10.0.0.1:5000/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\n  LoCaTiOn  :   http://r/d.xml  \r\n", "http://r/d.xml"},
        {"HTTP/1.1 200 OK\nlocation:http://r/lf-only.xml\n", "http://r/lf-only.xml"},
        // An empty value is passed over; the next one counts.
        {"HTTP/1.1 200 OK\r\nLocation:   \r\nLOCATION: http://r/second.xml\r\n", "http://r/second.xml"},
        // The value keeps its own colons.
        {"LOCATION: http://[fe80::1]:80/x\r\n", "http://[fe80::1]:80/x"},
        {"HTTP/1.1 200 OK\r\nX-LOCATION: http://nope\r\nLOCATIONS: http://nope\r\n\r\n", std::nullopt},
        {"", std::nullopt},
        {"LOCATION\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.reply), c.location) << c.reply;
}

TEST(SsdpLocation, ReplacesIllFormedUtf8) {
    EXPECT_EQ(ssdp_location("LOCATION: http://r/\xff.xml\r\n"), "http://r/\xEF\xBF\xBD.xml");
}

TEST(XmlTagText, FindsTrimmedTextOfTheFirstElement) {
    struct Case {
        std::string text, tag;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"<a><NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress></a>", "NewExternalIPAddress", "203.0.113.7"},
        {"<x:controlURL attr=\"1\">/ctl</x:controlURL>", "x:controlURL", "/ctl"},
        {"<controlURL>/first</controlURL><controlURL>/second</controlURL>", "controlURL", "/first"},
        {"<controlURL></controlURL>", "controlURL", std::nullopt},
        {"<controlURL>   </controlURL>", "controlURL", std::nullopt},
        {"<controlURL>/never-closed", "controlURL", std::nullopt},
        {"<controlURL", "controlURL", std::nullopt},
        {"<ControlURL>/x</ControlURL>", "controlURL", std::nullopt},
        {"", "controlURL", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.text, c.tag), c.value) << c.text;
}

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

TEST(FindControlUrl, PrefersTheIpServiceAndResolvesRelativeUrls) {
    const std::string desc_url = "http://10.0.0.1:5000/dir/desc.xml";
    struct Case {
        std::string description;
        std::optional<std::string> control;
    };
    const Case cases[] = {
        {service("WANIPConnection:1", "/ctl/IPConn"), "http://10.0.0.1:5000/ctl/IPConn"},
        {service("WANIPConnection:1", "ctl/IPConn"), "http://10.0.0.1:5000/dir/ctl/IPConn"},
        {service("WANIPConnection:1", "http://10.0.0.9/abs"), "http://10.0.0.9/abs"},
        {service("WANIPConnection:1", "https://10.0.0.9/abs"), "https://10.0.0.9/abs"},
        {service("WANPPPConnection:1", "/ctl/PPP"), "http://10.0.0.1:5000/ctl/PPP"},
        {service("WANPPPConnection:1", "/ctl/PPP") + service("WANIPConnection:1", "/ctl/IP"),
         "http://10.0.0.1:5000/ctl/IP"},
        {service("WANCommonInterfaceConfig:1", "/ctl/CIC"), std::nullopt},
        // The controlURL must follow the service's first mention within 800 bytes.
        {"<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>" + std::string(800, ' ') +
             "<controlURL>/late</controlURL>",
         std::nullopt},
        {"<serviceType>WANIPConnection</serviceType>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_control_url(desc_url, c.description), c.control) << c.description;
}

TEST(FindControlUrl, NeedsAUsableDescriptionUrlForRelativeControlText) {
    const std::string desc = service("WANIPConnection:1", "/ctl");
    EXPECT_EQ(find_control_url("no-scheme/desc.xml", desc), std::nullopt);
    EXPECT_EQ(find_control_url("http:///desc.xml", desc), std::nullopt);
    EXPECT_EQ(find_control_url("http://host", desc), "http://host/ctl");
    // Without a path the folder is the host's root; the control text never becomes the host.
    EXPECT_EQ(find_control_url("http://host", service("WANIPConnection:1", "rel")), "http://host/rel");
}

TEST(FindControlUrl, CutsTheWindowAtACharacterBoundary) {
    // The 800-byte window ends inside a two-byte character, which sits right before the closing tag: cutting
    // backwards drops the closing tag, and nothing is read past the window.
    const std::string head = "WANIPConnection<controlURL>/c";
    std::string description = head + std::string(800 - head.size() - 1, 'a') + "\xC3\xA9" + "</controlURL>";
    EXPECT_EQ(find_control_url("http://h/d.xml", description), std::nullopt);
}

TEST(HttpReplyBody, IsTheTextAfterTheFirstBlankLine) {
    EXPECT_EQ(http_reply_body("HTTP/1.1 500 Oops\r\nA: b\r\n\r\nbody\r\n\r\nmore"), "body\r\n\r\nmore");
    EXPECT_EQ(http_reply_body("HTTP/1.1 200 OK\r\n\r\n"), "");
    EXPECT_EQ(http_reply_body("HTTP/1.1 200 OK\r\nA: b\r\n"), std::nullopt);
    EXPECT_EQ(http_reply_body("HTTP/1.1 200 OK\n\nbody"), std::nullopt);
}

TEST(SplitHttpUrl, TakesOnlyHttpWithAValidPort) {
    const auto plain = split_http_url("http://10.0.0.1:5000/ctl/IPConn?x=1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "10.0.0.1");
    EXPECT_EQ(plain->port, 5000);
    EXPECT_EQ(plain->authority, "10.0.0.1:5000");
    EXPECT_EQ(plain->path, "/ctl/IPConn?x=1");
    const auto bare = split_http_url("http://router");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 80);
    EXPECT_EQ(bare->path, "/");
    for (const char* bad : {"https://router/", "HTTP://router/", "ftp://r/", "router/desc.xml", "http://r:/x",
                            "http://r:65536/x", "http://r:-1/x", "http://r:80a/x", "http://r: 80/x"})
        EXPECT_EQ(split_http_url(bad), std::nullopt) << bad;
}

TEST(SoapMessage, RequestCarriesActionHeadersAndExactLength) {
    const auto target = split_http_url("http://10.0.0.1:5000/ctl");
    ASSERT_TRUE(target);
    const std::string body = add_port_mapping_body(18741, "10.0.0.2");
    const std::string request =
        http_request_text("POST", *target, soap_action("AddPortMapping"), body);
    EXPECT_EQ(request.substr(0, request.find("\r\n\r\n") + 4),
              "POST /ctl HTTP/1.1\r\nHost: 10.0.0.1:5000\r\nConnection: close\r\n"
              "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
              "Content-Type: text/xml\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_NE(body.find("<NewInternalClient>10.0.0.2</NewInternalClient>"), std::string::npos);
    EXPECT_NE(body.find("<NewLeaseDuration>3600</NewLeaseDuration>"), std::string::npos);
    EXPECT_NE(body.find("<NewPortMappingDescription>Quillrest</NewPortMappingDescription>"), std::string::npos);
    EXPECT_EQ(http_request_text("GET", *target, std::nullopt, std::nullopt),
              "GET /ctl HTTP/1.1\r\nHost: 10.0.0.1:5000\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(SoapMessage, FaultMeansRefused) {
    EXPECT_TRUE(soap_accepted(std::string("<s:Envelope><u:AddPortMappingResponse/></s:Envelope>")));
    EXPECT_TRUE(soap_accepted(std::string()));
    EXPECT_FALSE(soap_accepted(std::string("<s:Fault><faultcode>s:Client</faultcode></s:Fault>")));
    EXPECT_FALSE(soap_accepted(std::nullopt));
}

}  // namespace
}  // namespace quill::router
