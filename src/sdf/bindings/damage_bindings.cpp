#include "sdf/bindings/damage_bindings.hpp"

#include <string>
#include <variant>

#include "sdf/application/sqlce_database.hpp"
#include "sdf/bindings/database_handle.hpp"
#include "sdf/bindings/python_signals.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/parsing/row_decoder.hpp"

namespace py = pybind11;

namespace sdf::bindings {

namespace {

py::object Place(std::uint64_t value) {
    if (value == domain::kNoPlace) return py::none();
    return py::int_(value);
}

py::object Text(const std::string& text) {
    if (text.empty()) return py::none();
    return TextToPython(text);
}

py::dict EventToPython(const domain::DamageEvent& event) {
    py::dict out;
    const std::string_view kind = domain::NameOf(event.kind);
    out["kind"] = py::str(kind.data(), kind.size());
    out["table"] = Text(event.table);
    out["page"] = Place(event.page);
    out["slot"] = Place(event.slot);
    out["row"] = Place(event.row);
    out["column"] = Text(event.column);
    out["message"] = TextToPython(event.message);
    return out;
}

// Every problem of the file, in the order found; the log's limit reached,
// one last entry says how many more there were.
// The walk keeps the interpreter lock: it reads through the facade's shared
// page buffer and row decoder, as every row read does, and those reads (and
// close()) run under the lock. Ctrl-C is looked for between page runs.
py::list Check(const DatabaseHandle& self, bool walkTables) {
    const application::SqlceDatabase& db = self.Require();
    domain::DamageLog log;
    {
        InterruptibleByPython interruptible;
        db.Check(log, walkTables);
    }
    py::list problems;
    for (const domain::DamageEvent& event : log.Events()) problems.append(EventToPython(event));
    if (log.Dropped() > 0) {
        domain::DamageEvent more;
        more.kind = domain::DamageKind::MalformedRecord;
        more.message = std::to_string(log.Dropped()) + " more problems not listed";
        py::dict entry = EventToPython(more);
        entry["kind"] = py::str("more");
        problems.append(entry);
    }
    return problems;
}

}  // namespace

py::dict WalkDamageToPython(const application::TableRowRange::Iterator& walk) {
    return WalkDamageToPython(walk.Damage(), walk.RowsRead(), walk.StoredRowCount());
}

py::dict WalkDamageToPython(const domain::DamageTally& tally, std::uint64_t rowsRead,
                            std::optional<std::uint32_t> storedRowCount) {
    using domain::DamageKind;
    py::dict out;
    out["records_skipped"] = tally.Count(DamageKind::SkippedRecord);
    out["rows_in_part"] = tally.Count(DamageKind::BrokenChain) + tally.Count(DamageKind::MalformedRecord);
    out["large_values_unresolved"] = tally.Count(DamageKind::LargeValue);
    out["cells_undecodable"] = tally.Count(DamageKind::Cell);
    out["rows_read"] = rowsRead;
    if (storedRowCount) {
        out["rows_stored"] = *storedRowCount;
    } else {
        out["rows_stored"] = py::none();
    }
    return out;
}

py::dict RowToDictUndecodableAsNone(const domain::Row& row, RowKeys& keys, const ValueOwner& owner) {
    py::dict dict;
    const auto& values = row.Values();
    keys.Match(values);  // a repeated name gets a key of its own, as in RowToDict
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* key = keys.Key(i);
        py::object cell;
        // A numeric whose stored precision or scale names no value is None,
        // as the columnar read gives it (its digits mean nothing).
        const auto* number = std::get_if<domain::NumericValue>(&values[i].second.Storage());
        if (number != nullptr && !parsing::NumericLengthIsValid(number->Precision(), number->Scale())) {
            if (PyDict_SetItem(dict.ptr(), key, Py_None) != 0) throw py::error_already_set();
            continue;
        }
        try {
            cell = ColumnValueToPython(values[i].second, owner);
        } catch (const py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
            cell = py::none();
        }
        if (PyDict_SetItem(dict.ptr(), key, cell.ptr()) != 0) throw py::error_already_set();
    }
    return dict;
}

void RegisterCheck(py::module_& m) {
    py::object cls = m.attr("SqlceDatabase");
    cls.attr("check") = py::cpp_function(
        &Check, py::name("check"), py::is_method(cls), py::sibling(py::getattr(cls, "check", py::none())),
        py::kw_only(), py::arg("walk_tables") = true,
        "Read the whole file and return every problem found, each a dict with kind, table, page, slot, row, "
        "column (None where not known) and message. walk_tables=False: only what opening the file found "
        "(a truncated file, pages the page map names wrongly, the catalog's damage), at no further cost.");
}

}  // namespace sdf::bindings
