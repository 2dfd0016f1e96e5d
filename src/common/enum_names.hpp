#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace vantra {

// The value of the enum `E` whose name is `name`, read back through the one function that names
// the enum's values: `Name` is a switch over every enumerator with no `default:` (so that a value
// added to the enum and not named fails the build, -Wswitch being an error), which gives an empty
// name to a number that is no enumerator. The enumerators are numbered from 0 without a gap.
template <class E, std::string_view (*Name)(E)>
requires std::is_enum_v<E> std::optional<E> value_named(std::string_view name) {
    using Number = std::underlying_type_t<E>;
    for (Number number = 0;; ++number) {
        const std::string_view candidate = Name(static_cast<E>(number));
        if (candidate.empty()) return std::nullopt;
        if (candidate == name) return static_cast<E>(number);
    }
}

}  // namespace vantra
