// The upload address of a tus creation: the server's Location header resolved against the
// creation's address, accepted only on the base's own origin (scheme, host and port).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "upload_address_check.hpp"

// Input: base URL, NUL, Location, and optionally NUL and the creation's address (else the
// uploader's own, under the base).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::bytes(data, size);
    const std::string_view base = fuzz::take_field(rest);
    const std::string_view location = fuzz::take_field(rest);
    const std::string creation = rest.empty() ? fuzz::creation_url_of(base) : std::string(rest);
    fuzz::check_upload_address(base, creation, location);
    return 0;
}
