// The Python classes TableInfo, ColumnInfo, Identity, Key, ForeignKey and
// Index: read-only values made by SqlceDatabase.describe(), compared by
// value. Each holds its own copy of the native value, so it stays usable
// after the database is closed.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "sdf/application/sqlce_database.hpp"
#include "sdf/bindings/arguments.hpp"
#include "sdf/bindings/registration.hpp"
#include "sdf/bindings/value_conversion.hpp"
#include "sdf/domain/table_info.hpp"

namespace py = pybind11;

namespace sdf::bindings {

namespace {

using domain::ColumnInfo;
using domain::ForeignKeyInfo;
using domain::IdentityInfo;
using domain::IndexInfo;
using domain::KeyInfo;
using domain::TableInfo;

using NameList = py::typing::List<py::str>;

// The list is sized first and then filled by index, with each name converted through TextToPython.
NameList NamesToPython(const std::vector<std::string>& names) {
    NameList result(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) result[i] = TextToPython(names[i]);
    return result;
}

template <typename T>
py::typing::List<T> ValuesToPython(const std::vector<T>& values) {
    py::typing::List<T> result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) result[i] = py::cast(values[i]);
    return result;
}

template <typename T>
py::typing::Optional<T> OptionalToPython(const std::optional<T>& value) {
    // An empty optional becomes None; otherwise the value is cast to its registered Python class.
    if (!value) return py::none();
    return py::cast(*value);
}

// The string_view from NameOf may not end in NUL, so its length is passed explicitly.
py::str ActionToPython(domain::ReferentialAction action) {
    const std::string_view name = domain::NameOf(action);
    return py::str(name.data(), name.size());
}

// Equality by value with another instance of the same class; anything else
// is left to Python (NotImplemented).
template <typename T, typename Class>
void DefineValueEquality(Class& cls) {
    // Another type gets NotImplemented, so Python then tries the other operand's __eq__ and,
    // failing that, falls back to identity, which gives False for ==.
    cls.def("__eq__", [](const T& self, const py::object& other) -> py::object {
        if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // The comparison itself is the domain type's operator==, so every field it compares takes
        // part.
        return py::bool_(self == other.cast<const T&>());
    }, py::arg("other"));
}

// Gives a class a __repr__ and value equality. The listed fields must then be defined as
// properties, because __repr__ reads them by attribute each time it runs.
template <typename T>
py::class_<T> ValueClass(py::module_& m, const char* name, const char* doc,
                         std::initializer_list<const char*> fields) {
    py::class_<T> cls(m, name, doc);
    // The initializer_list's array lives only for this call, so the names are copied into a vector
    // that the lambda captures by value. className is a pointer, and every caller passes a string
    // literal.
    std::vector<const char*> kept(fields);
    const char* className = name;
    cls.def("__repr__", [className, kept](const py::object& self) {
        std::string text = std::string(className) + "(";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i > 0) text += ", ";
            // Each field shows its own repr, for example Key(name='PK_Orders', columns=['Id']).
            text += std::string(kept[i]) + "=" + py::repr(self.attr(kept[i])).cast<std::string>();
        }
        return text + ")";
    });
    DefineValueEquality<T>(cls);
    return cls;
}

}  // namespace

TableInfo Describe(const DatabaseHandle& self, const TextArg& tableName) {
    // The TableInfo is returned by value, so the Python object owns it independently of the
    // database.
    return self.Require().DescribeTable(tableName.value);
}

void RegisterSchemaClasses(py::module_& m) {
    // Each class follows the same steps: ValueClass with its repr fields, one property per field,
    // then RefuseConstructionFromPython. Instances therefore come only from the values that
    // Describe returns.
    auto identity = ValueClass<IdentityInfo>(m, "Identity", "An identity column's seed, increment and next value.",
                                             {"seed", "increment", "next"});
    identity.def_property_readonly("seed", [](const IdentityInfo& i) { return i.seed; })
        .def_property_readonly("increment", [](const IdentityInfo& i) { return i.increment; })
        .def_property_readonly("next", [](const IdentityInfo& i) -> py::typing::Optional<py::int_> {
            // An identity with no next value reads as None rather than 0.
            if (!i.next) return py::none();
            return py::int_(*i.next);
        });
    RefuseConstructionFromPython(identity);

    auto column = ValueClass<ColumnInfo>(m, "ColumnInfo", "The whole definition of one column of a table.",
                                         {"name", "ordinal", "sql_type", "nullable", "default", "identity"});
    column.def_property_readonly("name", [](const ColumnInfo& c) { return TextToPython(c.name); })
        .def_property_readonly("ordinal", [](const ColumnInfo& c) { return c.ordinal; })
        .def_property_readonly("sql_type", [](const ColumnInfo& c) { return py::str(c.sqlType); })
        .def_property_readonly("nullable", [](const ColumnInfo& c) { return c.nullable; })
        .def_property_readonly("default", [](const ColumnInfo& c) -> py::typing::Optional<py::str> {
            if (!c.defaultExpression) return py::none();
            return TextToPython(*c.defaultExpression);
        })
        .def_property_readonly("identity", [](const ColumnInfo& c) { return OptionalToPython(c.identity); });
    RefuseConstructionFromPython(column);

    auto key = ValueClass<KeyInfo>(m, "Key", "A primary key or UNIQUE constraint: its name and columns in key order.",
                                   {"name", "columns"});
    key.def_property_readonly("name", [](const KeyInfo& k) { return TextToPython(k.name); })
        .def_property_readonly("columns", [](const KeyInfo& k) { return NamesToPython(k.columns); });
    RefuseConstructionFromPython(key);

    auto foreignKey = ValueClass<ForeignKeyInfo>(
        m, "ForeignKey", "A foreign key: its columns, the table and columns they reference, and its actions.",
        {"name", "columns", "ref_table", "ref_columns", "on_delete", "on_update"});
    foreignKey.def_property_readonly("name", [](const ForeignKeyInfo& f) { return TextToPython(f.name); })
        .def_property_readonly("columns", [](const ForeignKeyInfo& f) { return NamesToPython(f.columns); })
        .def_property_readonly("ref_table", [](const ForeignKeyInfo& f) { return TextToPython(f.refTable); })
        .def_property_readonly("ref_columns", [](const ForeignKeyInfo& f) { return NamesToPython(f.refColumns); })
        .def_property_readonly("on_delete", [](const ForeignKeyInfo& f) { return ActionToPython(f.onDelete); })
        .def_property_readonly("on_update", [](const ForeignKeyInfo& f) { return ActionToPython(f.onUpdate); });
    RefuseConstructionFromPython(foreignKey);

    // The unique flag here is distinct from the Key class used for UNIQUE constraints, which this
    // class does not cover.
    auto index = ValueClass<IndexInfo>(m, "Index", "An index that backs no primary key or UNIQUE constraint.",
                                       {"name", "columns", "unique"});
    index.def_property_readonly("name", [](const IndexInfo& i) { return TextToPython(i.name); })
        .def_property_readonly("columns", [](const IndexInfo& i) { return NamesToPython(i.columns); })
        .def_property_readonly("unique", [](const IndexInfo& i) { return i.unique; });
    RefuseConstructionFromPython(index);

    auto table = ValueClass<TableInfo>(
        m, "TableInfo", "The whole definition of a table, as SqlceDatabase.describe() returns it.",
        {"name", "columns", "primary_key", "unique", "foreign_keys", "indexes", "row_count"});
    table.def_property_readonly("name", [](const TableInfo& t) { return TextToPython(t.name); })
        .def_property_readonly("columns", [](const TableInfo& t) { return ValuesToPython(t.columns); })
        .def_property_readonly("primary_key", [](const TableInfo& t) { return OptionalToPython(t.primaryKey); })
        .def_property_readonly("unique", [](const TableInfo& t) { return ValuesToPython(t.unique); })
        .def_property_readonly("foreign_keys", [](const TableInfo& t) { return ValuesToPython(t.foreignKeys); })
        .def_property_readonly("indexes", [](const TableInfo& t) { return ValuesToPython(t.indexes); })
        .def_property_readonly("row_count", [](const TableInfo& t) -> py::typing::Optional<py::int_> {
            // None when the row count is not known.
            if (!t.rowCount) return py::none();
            return py::int_(*t.rowCount);
        });
    RefuseConstructionFromPython(table);
}

}  // namespace sdf::bindings
