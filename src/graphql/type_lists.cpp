// Listing the object and representation types: the schema first, then the items of the list
// that holds the types of the two known tables.

#include <array>

#include "common/text.hpp"
#include "graphql/answer_rules.hpp"
#include "graphql/graphql_v2_backend.hpp"

namespace vantra::graphql {

namespace {

// A table and the code of the list that holds its types, looked up only when the schema query
// gives no types for that table.
struct TypeList {
    std::string_view table;
    std::string_view list_code;
};

// Only these two tables have a fallback; for any other table list_types answers the schema's
// outcome as it is, whether empty or failed.
constexpr std::array<TypeList, 2> known_type_lists{{
    {"ca_objects", "object_types"},
    {"ca_object_representations", "object_representation_types"},
}};

// One search over every list item whose idno matches "*", each with its list's code and its
// singular name, capped at 10000 hits; types_from_list_items keeps the items of the wanted list.
constexpr std::string_view list_items_query =
    R"(query { find(table: "ca_list_items", criteria: [{ name: "idno", operator: LIKE, value: "*" }], bundles: ["ca_lists.list_code", "ca_list_items.preferred_labels.name_singular"], limit: 10000) { count, result { idno, bundles { name, values { value } } } } })";

}  // namespace

Result<std::vector<TypeInfo>> GraphqlV2Backend::list_types(std::string_view table) {
    const std::string schema_query =
        "query { types(table: \"" + esc(table) + "\") { types { code, name } } }";
    // Holds the schema's types, or the call's failure wrapped with context; an empty list and a
    // failure both go on to the fallback below.
    Result<std::vector<TypeInfo>> from_schema;
    if (auto data = client_.call("Schema", schema_query)) {
        from_schema = types_from_schema(*data);
    } else {
        // Refused credentials leave nothing to fall back on.
        if (data.error().kind == FailureKind::credentials_refused) return fail(data.error());
        from_schema =
            fail_within(data, "Récupération des types de " + std::string(table) + " échouée");
    }
    // A non-empty list from the schema is answered at once, so the list search is made only when
    // the schema gives nothing usable.
    if (from_schema && !from_schema->empty()) return from_schema;

    const TypeList* known = nullptr;
    for (const TypeList& entry : known_type_lists) {
        if (entry.table == table) known = &entry;
    }
    // For a table with no known list, the schema's outcome stands: its failure, or its empty list.
    if (!known) return from_schema;

    const std::string list_code(known->list_code);
    // A failing search fails the whole call, and any schema failure held in from_schema is dropped
    // in its favour.
    const auto items = client_.call("Search", list_items_query);
    if (!items) {
        return fail_within(items, "Récupération des items de la liste " + list_code + " échouée");
    }
    auto types = types_from_list_items(*items, list_code);
    // A list that holds no item for this table is a not_found failure, never an empty success.
    if (types.empty()) {
        return fail(FailureKind::not_found, "Aucun type trouvé dans la liste " +
                                                text::quoted(list_code) + " de l'instance.");
    }
    return types;
}

}  // namespace vantra::graphql
