/*
 * Makes a table's column names distinct for Python and warns once about the names it had to
 * change. DistinctColumnNames keeps the first use of each name and renames each later repeat to
 * the name plus _2, _3 and so on, skipping any candidate that a stored name or an earlier result
 * already holds. ColumnNamesOf applies this to a table's columns and raises one UserWarning that
 * lists up to three of the renames.
 */
#include "sdf/bindings/column_names.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <pybind11/pybind11.h>

#include "sdf/bindings/value_conversion.hpp"

namespace py = pybind11;

namespace sdf::bindings {

std::vector<std::string> DistinctColumnNames(const std::vector<std::string>& stored) {
    // Holding every stored name here means a repeat is never renamed to a name that appears later
    // in the list.
    std::unordered_set<std::string> taken(stored.begin(), stored.end());
    std::unordered_set<std::string> used;
    // The next suffix to try per name: a hostile catalog may repeat one name
    // thousands of times, and each repeat must not count up from 2 again.
    std::unordered_map<std::string, std::uint64_t> next;
    std::vector<std::string> names;
    names.reserve(stored.size());
    for (const std::string& name : stored) {
        if (used.insert(name).second) {
            names.push_back(name);
            continue;
        }
        std::uint64_t& n = next.try_emplace(name, 2).first->second;
        std::string candidate = name + "_" + std::to_string(n++);
        while (taken.count(candidate) != 0 || used.count(candidate) != 0) candidate = name + "_" + std::to_string(n++);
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
    // One warning per call, naming the first renamed columns and how many there are.
    constexpr std::size_t kNamed = 3;
    py::list renamed;
    std::size_t count = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == stored[i]) continue;
        // Only the first three renames are spelled out; with five renames, the message ends with
        // "and 2 more".
        if (count++ < kNamed) {
            renamed.append(py::str("{!r} as {!r}").format(TextToPython(stored[i]), TextToPython(names[i])));
        }
    }
    if (count > 0) {
        py::str message = py::str("table {!r}: repeated column names are read under new ones: {}{}")
                              .format(TextToPython(table.Name()), py::str(", ").attr("join")(renamed),
                                      count > kNamed ? py::str(" and {} more").format(count - kNamed) : py::str(""));
        py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning), 2);
    }
    return names;
}

}  // namespace sdf::bindings
