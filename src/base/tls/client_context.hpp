#pragma once
// TLS client contexts for the website, the update download and the relays. They trust the root certificates
// compiled into the program (Debian's ca-certificates bundle at build time), never the store of the machine they
// run on, and verify both the chain and the server's name.

#include "base/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace quill::base::tls {

struct ClientOptions {
    // More anchors for this context alone: one or more PEM certificates.
    std::string extra_roots_pem;
};

// Adds one or more PEM certificates to the anchors of every client context made from now on, process-wide. The
// seam through which tests bring their own CA; the compiled-in bundle itself never changes.
Result<void> add_trust_anchor_pem(std::string_view pem);

// How many certificates the compiled-in bundle holds.
std::size_t compiled_in_root_count();

// A new client context: TLS 1.2 and 1.3, the server's chain verified against the compiled-in roots and the added
// anchors, no client certificate, no ALPN. Each call makes a fresh one.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(const ClientOptions& options = {});

// Prepares one connection, before its handshake, for the host it is meant to reach: a DNS name is sent as SNI
// and must be named by the certificate; an IP address (an IPv6 one with or without brackets) must be among the
// certificate's addresses and is not sent as SNI. A host that is neither fails with "invalid dns name".
Result<void> expect_server_name(ssl_st* connection, std::string_view host);

}  // namespace quill::base::tls
