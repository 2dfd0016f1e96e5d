#include "backend/backend.hpp"

namespace vantra {

// One look-up per number; a dialect that can ask for many numbers at once does so.
Result<std::vector<NumberLookup>> Backend::find_objects_of(std::span<const std::string> idnos) {
    std::vector<NumberLookup> answers;
    answers.reserve(idnos.size());
    for (const std::string& idno : idnos) {
        auto objects = find_objects(idno);
        if (!objects && objects.error().kind != FailureKind::invalid_input) {
            return fail(objects.error());
        }
        answers.push_back({.idno = idno, .objects = std::move(objects)});
    }
    return answers;
}

}  // namespace vantra
