// The website address taken apart: the WebSocket URL, host, port and Host header, and the plain-text rule.

#include "webclient/website_address.hpp"

#include <gtest/gtest.h>

namespace quill::webclient {
namespace {

TEST(WebsiteAddress, ParsesHostPortAndHostHeader) {
    struct Case {
        const char* site;
        const char* host;
        const char* host_header;
        std::uint16_t port;
        bool tls;
    } cases[] = {
        {"https://quill.example", "quill.example", "quill.example", 443, true},
        {"https://quill.example/", "quill.example", "quill.example", 443, true},
        {"https://quill.example//", "quill.example", "quill.example", 443, true},
        {" \t\u00a0https://quill.example/path/ignored\u3000", "quill.example", "quill.example", 443, true},
        {"https://quill.example:443", "quill.example", "quill.example", 443, true},
        {"https://quill.example:8443", "quill.example", "quill.example:8443", 8443, true},
        {"https://quill.example:00080", "quill.example", "quill.example:80", 80, true},
        {"http://127.0.0.1:80", "127.0.0.1", "127.0.0.1", 80, false},
        {"http://127.0.0.1:8080", "127.0.0.1", "127.0.0.1:8080", 8080, false},
        {"http://127.45.0.9", "127.45.0.9", "127.45.0.9", 80, false},
        {"http://localhost:9000/", "localhost", "localhost:9000", 9000, false},
        {"http://[::1]:9000", "[::1]", "[::1]:9000", 9000, false},
        {"https://[::1]:8443", "[::1]", "[::1]:8443", 8443, true},
        // The text after the literal's last ":" is not all digits: no port.
        {"https://[::1]", "[::1]", "[::1]", 443, true},
        {"https://:8443", ":8443", ":8443", 443, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        auto address = parse_website_address(c.site);
        ASSERT_TRUE(address) << address.error().message();
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->host_header, c.host_header);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->tls, c.tls);
    }
}

TEST(WebsiteAddress, RefusesWhatIsNotUsable) {
    const std::string unusable = "website address is not usable";
    struct Case {
        const char* site;
        std::string error;
    } cases[] = {
        {"HTTPS://quill.example", unusable},
        {"Https://quill.example", unusable},
        {"ftp://quill.example", unusable},
        {"wss://quill.example", unusable},
        {"quill.example", unusable},
        {"https://", unusable},
        {"https:///path", unusable},
        {"https://user@quill.example", unusable},
        {"https://user:secret@quill.example:8443", unusable},
        {"https://quill.example:0", unusable},
        {"https://quill.example:", "cannot parse integer from empty string"},
        {"https://quill.example:65536", "number too large to fit in target type"},
        {"https://quill.example:99999999999999999999", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        auto address = parse_website_address(c.site);
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error().message(), c.error);
    }
}

// Plain text would carry the tokens and the password in the clear and let anyone on the path serve updates.
TEST(WebsiteAddress, PlainHttpOnlyForThisComputer) {
    for (const char* site : {"http://quill.example", "http://10.0.0.1:8080", "http://128.0.0.1", "http://[::2]",
                             "http://[::ffff:127.0.0.1]", "http://localhost.quill.example", "http://127.0.0.1.nip.io",
                             "http://0.0.0.0"}) {
        SCOPED_TRACE(site);
        auto address = parse_website_address(site);
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error().message().rfind("website address is not usable: ", 0), 0u);
        EXPECT_NE(address.error().message().find("https://"), std::string::npos);
        auto url = website_socket_url(site, "/agent");
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().message(), address.error().message());
    }
    for (const char* site : {"http://127.0.0.1", "http://LOCALHOST:1", "http://[::1]", "http://[0:0:0:0:0:0:0:1]:5"}) {
        SCOPED_TRACE(site);
        EXPECT_TRUE(parse_website_address(site));
        EXPECT_TRUE(website_socket_url(site, "/agent"));
    }
}

TEST(WebsiteAddress, SocketUrlSwapsTheSchemeAndAppendsThePath) {
    struct Case {
        const char* site;
        const char* url;  // nullptr: not usable
    } cases[] = {
        {"https://quill.example", "wss://quill.example/agent"},
        {"https://quill.example/", "wss://quill.example/agent"},
        {"https://quill.example//", "wss://quill.example/agent"},
        {"https://quill.example:8443/base", "wss://quill.example:8443/base/agent"},
        {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/agent"},
        {"http://[::1]:8080", "ws://[::1]:8080/agent"},
        {"HTTPS://quill.example", nullptr},
        {"Http://127.0.0.1", nullptr},
        {"wss://quill.example", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        auto url = website_socket_url(c.site, "/agent");
        if (c.url) {
            ASSERT_TRUE(url) << url.error().message();
            EXPECT_EQ(*url, c.url);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().message(), "website address is not usable");
        }
    }
}

}  // namespace
}  // namespace quill::webclient
