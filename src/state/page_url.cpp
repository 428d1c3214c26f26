#include "state/page_url.hpp"

#include "state/test_copy.hpp"

namespace quill::state {

std::string page_url() {
    const TestCopy* copy = TEST_COPY.get();
    unsigned port = copy ? copy->page_port : NORMAL_PAGE_PORT;
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quill::state
