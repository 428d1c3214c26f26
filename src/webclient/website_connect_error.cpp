#include "webclient/website_connect_error.hpp"

#include <stdexcept>

namespace quill::webclient {

void throw_exception_from_error(const WebsiteConnectError& e, const boost::source_location&) {
    switch (e.kind) {
        case WebsiteConnectError::Kind::no_address: throw std::runtime_error("no address of that family");
        case WebsiteConnectError::Kind::refused: throw std::runtime_error("the website refused the connection");
        case WebsiteConnectError::Kind::other: break;
    }
    throw std::runtime_error(e.error.message());
}

}  // namespace quill::webclient
