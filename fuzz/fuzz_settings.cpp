// Settings decoding: the strict JSON reader, the settings.json decoder, and the checks that turn
// a settings record into an account and the rules of the files taken.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/settings_store.hpp"
#include "backend/account.hpp"
#include "backend/failure_text.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "upload/intake.hpp"

namespace {

// A failure that reaches the user has a sentence, in UTF-8.
void check_failure(const vantra::Failure& failure) {
    const std::string sentence = vantra::explain(failure);
    FUZZ_CHECK(!sentence.empty());
    FUZZ_CHECK(vantra::text::is_valid_utf8(sentence));
}

bool all_utf8(const vantra::Settings& s) {
    using vantra::text::is_valid_utf8;
    for (const std::string* field : {&s.url, &s.login, &s.object_type, &s.representation_type,
                                     &s.import_path, &s.idno_pattern, &s.watch_folder}) {
        if (!is_valid_utf8(*field)) return false;
    }
    for (const auto& [from, to] : s.idno_replace) {
        if (!is_valid_utf8(from) || !is_valid_utf8(to)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytes(data, size);

    if (const auto document = vantra::json_text::parse_strict(input)) {
        // Every recorded key position lies within the text.
        for (const auto& [pointer, position] : document->key_positions) {
            FUZZ_CHECK(position.line >= 1 && position.column >= 1);
            FUZZ_CHECK(position.line <= size + 1);
            (void)document->key_position(pointer);
        }
        (void)vantra::json_text::describe_type(document->value);
        (void)document->value.dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace);
    } else {
        check_failure(document.error());
    }

    const auto settings = vantra::parse_settings_text(input);
    if (!settings) {
        check_failure(settings.error());
        return 0;
    }
    // What is written back reads back the same (the password is never written).
    const auto& s = *settings;
    const std::string written = vantra::settings_file_text(s);
    FUZZ_CHECK(vantra::text::is_valid_utf8(written));
    if (!s.password.empty()) FUZZ_CHECK(written.find("\"password\"") == std::string::npos);
    if (all_utf8(s)) {
        const auto again = vantra::parse_settings_text(written);
        FUZZ_CHECK(again.has_value());
        vantra::Settings expected = s;
        expected.password.clear();
        FUZZ_CHECK(*again == expected);
    }

    // The account and the intake rules: a value or an invalid_input failure with a sentence.
    if (const auto account = vantra::account_of(s); !account) {
        FUZZ_CHECK(account.error().kind == vantra::FailureKind::invalid_input);
        check_failure(account.error());
    }
    if (const auto rules = vantra::intake_rules(s)) {
        FUZZ_CHECK(rules->max_size == std::uint64_t{s.max_size_mb} * 1024 * 1024);
    } else {
        FUZZ_CHECK(rules.error().kind == vantra::FailureKind::invalid_input);
        check_failure(rules.error());
    }
    return 0;
}
