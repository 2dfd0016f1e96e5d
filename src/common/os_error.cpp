#include "common/os_error.hpp"

#include <system_error>

namespace vantra {

std::string os_error_text(int error_number) {
    return std::generic_category().message(error_number);
}

}  // namespace vantra
