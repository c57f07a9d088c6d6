#pragma once

// Cell values and rows to Python objects: the one place where the binding
// code turns decoded data into Python values.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "sdf/bindings/database_handle.hpp"
#include "sdf/domain/lazy_lob.hpp"
#include "sdf/domain/values.hpp"

namespace sdf::bindings {

// The Python LazyLob: a shared handle to the value's bytes plus its owner.
struct LazyLobObject {
    domain::LazyLob lob;
    ValueOwner owner;
};

// Stored text as a Python str. Stored text is decoded to UTF-8 in which a
// lone UTF-16 surrogate keeps its own code point (three bytes ED A0 80 ..
// ED BF BF); such a surrogate becomes that code point in the str, and any
// other malformed UTF-8 raises UnicodeDecodeError.
pybind11::str TextToPython(std::string_view utf8);

// The inverse for arguments: a str is encoded to UTF-8 letting surrogates
// through, so names read from the file round-trip; bytes pass unchanged.
// Returns false for any other type.
bool TextArgument(pybind11::handle object, std::string& out);

// The column-name keys of one table, made once and reused for every row.
// Keys are distinct even where names repeat (see column_names.hpp).
class RowKeys {
public:
    // Makes the keys for a row's column names unless they are the ones of
    // the previous row.
    void Match(const std::vector<std::pair<std::string, domain::ColumnValue>>& values);
    // The key of column i of the row last matched.
    PyObject* Key(std::size_t i) const { return keys_[i].ptr(); }

private:
    std::vector<std::string> names_;
    std::vector<pybind11::object> keys_;
};

// One cell. `owner` is attached to large values so they can read later.
pybind11::object ColumnValueToPython(const domain::ColumnValue& value, const ValueOwner& owner);

// One row as a dict in column order; a repeated name gets a key of its own
// (NAME_2, ...), so no value is lost.
pybind11::dict RowToDict(const domain::Row& row, RowKeys& keys, const ValueOwner& owner);

}  // namespace sdf::bindings
