#pragma once

#include <optional>
#include <string>

#include "app/settings_store.hpp"

namespace vantra::testing {

// Version k of a settings record: the version number in the address, and an import path long
// enough that writing the file takes a while, made of one letter repeated a number of times that
// both depend on k. The password stays empty (the credential store entry is removed).
inline Settings settings_version(unsigned long k) {
    return Settings{
        .url = "https://collection.example/v" + std::to_string(k),
        .login = "crash-" + std::to_string(k),
        .password = "",
        .object_type = "image",
        .representation_type = "front",
        .import_path = std::string(150000 + (k % 7) * 10000, static_cast<char>('a' + k % 26)),
    };
}

// The version a record is, or nothing when it is no version whole.
inline std::optional<unsigned long> version_of(const Settings& settings) {
    constexpr std::string_view prefix = "https://collection.example/v";
    if (!settings.url.starts_with(prefix)) return std::nullopt;
    const std::string digits = settings.url.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long k = std::stoul(digits);
    if (settings != settings_version(k)) return std::nullopt;
    return k;
}

}  // namespace vantra::testing
