#include "base/named_lock.hpp"

namespace quill::base {

Error poisoned_lock_error(std::string_view name) {
    return Error(std::string(name) + ": a holder of this lock failed while holding it");
}

}  // namespace quill::base
