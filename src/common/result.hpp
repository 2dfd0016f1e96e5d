#pragma once

#include <expected>
#include <string>

namespace vantra {

// Every operation that can fail yields its value or one French message meant for the user.
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning a failure: `return fail("message");`
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace vantra
