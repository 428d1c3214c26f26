#include "base/tls/client_context.hpp"

#include "base/tls/root_certificates.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

namespace quill::base::tls {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The text of the newest OpenSSL error on this thread, or the fallback.
std::string openssl_error(std::string_view fallback) {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

Result<std::vector<X509Ptr>> parse_pem_certificates(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Error("out of memory");
    std::vector<X509Ptr> certificates;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certificates.emplace_back(x);
    // The loop ends with "no start line" once the text is used up; anything else is a broken certificate.
    unsigned long last = ERR_peek_last_error();
    bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (last != 0 && !clean_end) return Error("a trust anchor is not a readable certificate: " + openssl_error(""));
    ERR_clear_error();
    if (certificates.empty()) return Error("a trust anchor is not a readable certificate");
    return certificates;
}

// Parsed once; shared by every context (the store takes its own reference to each).
const std::vector<X509Ptr>& compiled_in_roots() {
    static const std::vector<X509Ptr> roots = [] {
        std::vector<X509Ptr> out;
        for (std::string_view pem : detail::compiled_in_root_pems()) {
            // A bundle entry OpenSSL cannot read is left out rather than failing every connection.
            if (auto parsed = parse_pem_certificates(pem)) {
                for (auto& x : *parsed) out.push_back(std::move(x));
            }
        }
        return out;
    }();
    return roots;
}

std::mutex added_mutex;
std::vector<X509Ptr>& added_roots() {
    static std::vector<X509Ptr> roots;
    return roots;
}

Result<void> add_all(X509_STORE* store, const std::vector<X509Ptr>& certificates) {
    for (const auto& x : certificates) {
        // The same anchor twice (say, added by a test and in the bundle) is no failure.
        if (X509_STORE_add_cert(store, x.get()) != 1) {
            unsigned long code = ERR_peek_last_error();
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                return Error("could not add a trust anchor: " + openssl_error(""));
            }
            ERR_clear_error();
        }
    }
    return {};
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

}  // namespace

Result<void> add_trust_anchor_pem(std::string_view pem) {
    auto parsed = parse_pem_certificates(pem);
    if (!parsed) return parsed.error();
    std::lock_guard lock(added_mutex);
    for (auto& x : *parsed) added_roots().push_back(std::move(x));
    return {};
}

std::size_t compiled_in_root_count() { return compiled_in_roots().size(); }

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(const ClientOptions& options) {
    std::shared_ptr<boost::asio::ssl::context> context;
    try {
        context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return Error(std::string("could not make a TLS context: ") + e.what());
    }
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return Error("could not set the TLS versions: " + openssl_error(""));
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    // The context's own, empty store: the machine's default paths are never loaded.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (auto r = add_all(store, compiled_in_roots()); !r) return r.error();
    {
        std::lock_guard lock(added_mutex);
        if (auto r = add_all(store, added_roots()); !r) return r.error();
    }
    if (!options.extra_roots_pem.empty()) {
        auto extra = parse_pem_certificates(options.extra_roots_pem);
        if (!extra) return extra.error();
        if (auto r = add_all(store, *extra); !r) return r.error();
    }
    return context;
}

Result<void> expect_server_name(ssl_st* connection, std::string_view host) {
    // Brackets only ever hold an IPv6 literal.
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::string name(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);

    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(name, ec);
    if (bracketed && (ec || !address.is_v6())) return Error("invalid dns name");
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Error("invalid dns name");
        return {};
    }
    if (!is_dns_name(name)) return Error("invalid dns name");
    if (SSL_set_tlsext_host_name(connection, name.c_str()) != 1) {
        return Error("could not set the server name: " + openssl_error(""));
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
        return Error("could not set the server name: " + openssl_error(""));
    }
    return {};
}

}  // namespace quill::base::tls
