// Tables of test cases that mean "every operation", checked against
// libvesmora's export list (drivers/export_list.h): a table that lacks an
// export fails a test that names it, so a new export cannot be left out of
// one unnoticed.
//
// A case belongs to the export its name begins with: the export's name
// alone, or followed by '_', ' ' or '/' and what tells the case apart
// ("i2c_write_read_write_only", "i2c_read_reg fails").
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "export_list.h"

namespace export_cases {

// The names of the list's exports of the given kinds ("operation": the
// functions of the record; "function": those of other signatures, such as
// get_i2c_bus_name; "object"), in the list's order.
inline std::vector<std::string> of_kinds(std::initializer_list<std::string> kinds) {
    struct Entry {
        const char *kind, *name;
    };
#define EXPORT_CASES_ENTRY(kind, name) {#kind, #name},
    static const Entry kList[] = {VESMORA_EXPORTS(EXPORT_CASES_ENTRY)};
#undef EXPORT_CASES_ENTRY
    std::vector<std::string> names;
    for (const Entry &entry : kList)
        for (const std::string &kind : kinds)
            if (kind == entry.kind) names.push_back(entry.name);
    return names;
}

inline bool belongs(const std::string &case_name, const std::string &export_name) {
    if (case_name.compare(0, export_name.size(), export_name) != 0) return false;
    if (case_name.size() == export_name.size()) return true;
    const char next = case_name[export_name.size()];
    return next == '_' || next == ' ' || next == '/';
}

// A test failure for each of `exports` that no case of `case_names` belongs
// to, naming the export and the table.
inline void expect_a_case_for_each(const std::vector<std::string> &exports,
                                   const std::vector<std::string> &case_names,
                                   const char *table) {
    for (const std::string &name : exports) {
        bool found = false;
        for (const std::string &case_name : case_names) found = found || belongs(case_name, name);
        if (!found)
            ADD_FAILURE() << name << " is in drivers/export_list.h, but " << table
                          << " has no case for it";
    }
}

}  // namespace export_cases
