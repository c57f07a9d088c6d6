#include "sdf/bindings/column_names.hpp"

#include <unordered_set>

#include <pybind11/pybind11.h>

#include "sdf/bindings/value_conversion.hpp"

namespace py = pybind11;

namespace sdf::bindings {

std::vector<std::string> DistinctColumnNames(const std::vector<std::string>& stored) {
    std::unordered_set<std::string> taken(stored.begin(), stored.end());
    std::unordered_set<std::string> used;
    std::vector<std::string> names;
    names.reserve(stored.size());
    for (const std::string& name : stored) {
        if (used.insert(name).second) {
            names.push_back(name);
            continue;
        }
        std::string candidate;
        for (unsigned n = 2;; ++n) {
            candidate = name + "_" + std::to_string(n);
            if (taken.count(candidate) == 0 && used.count(candidate) == 0) break;
        }
        used.insert(candidate);
        names.push_back(std::move(candidate));
    }
    return names;
}

std::vector<std::string> ColumnNamesOf(const domain::TableDef& table) {
    std::vector<std::string> stored;
    stored.reserve(table.Columns().size());
    for (const domain::ColumnDef& column : table.Columns()) stored.push_back(column.Name());
    std::vector<std::string> names = DistinctColumnNames(stored);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == stored[i]) continue;
        py::str message = py::str("table {!r}: another column named {!r} is read as {!r}")
                              .format(TextToPython(table.Name()), TextToPython(stored[i]), TextToPython(names[i]));
        py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning), 2);
    }
    return names;
}

}  // namespace sdf::bindings
