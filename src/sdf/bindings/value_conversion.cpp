#include "sdf/bindings/value_conversion.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

#include <pybind11/gil_safe_call_once.h>

namespace py = pybind11;

namespace sdf::bindings {
namespace {

// A class of the standard library, looked up the first time a value of its
// kind is converted and kept for the life of the process. A failed import is
// raised by that conversion and tried again by the next one.
PyObject* StandardClass(py::gil_safe_call_once_and_store<py::object>& storage, const char* module,
                        const char* name) {
    return storage
        .call_once_and_store_result([module, name]() { return py::module_::import(module).attr(name); })
        .get_stored()
        .ptr();
}

PyObject* DateTimeClass() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return StandardClass(storage, "datetime", "datetime");
}

PyObject* DecimalClass() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return StandardClass(storage, "decimal", "Decimal");
}

PyObject* UuidClass() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return StandardClass(storage, "uuid", "UUID");
}

PyObject* BytesLeKeyword() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([]() { return py::make_tuple("bytes_le"); }).get_stored().ptr();
}

py::object Steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object BytesToPython(const std::uint8_t* data, std::size_t size) {
    return Steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

// datetime(year, month, day, hour, minute, second, microsecond); the stored
// time has millisecond precision.
py::object DateTimeToPython(const domain::DateTimeValue& value) {
    domain::CalendarDate date = value.Date();
    std::uint32_t ms = value.MillisecondsSinceMidnight();
    py::object args[7] = {
        py::int_(date.year),
        py::int_(date.month),
        py::int_(date.day),
        py::int_((ms / 3600000u) % 24u),
        py::int_((ms / 60000u) % 60u),
        py::int_((ms / 1000u) % 60u),
        py::int_((ms % 1000u) * 1000u),
    };
    PyObject* raw[7];
    for (int i = 0; i < 7; ++i) raw[i] = args[i].ptr();
    return Steal(PyObject_Vectorcall(DateTimeClass(), raw, 7, nullptr));
}

// Decimal((sign, digits, -scale)): keeps the stored scale, so 1.00 stays 1.00
// and a negative zero stays -0.00.
py::object NumericToPython(const domain::NumericValue& value) {
    std::string digits = value.UnscaledDigits();
    py::tuple digitTuple(digits.size());
    for (std::size_t i = 0; i < digits.size(); ++i) digitTuple[i] = py::int_(digits[i] - '0');
    py::tuple triple = py::make_tuple(value.IsPositive() ? 0 : 1, std::move(digitTuple), -int(value.Scale()));
    PyObject* raw[1] = {triple.ptr()};
    return Steal(PyObject_Vectorcall(DecimalClass(), raw, 1, nullptr));
}

// UUID(bytes_le=...): the stored bytes are the little-endian GUID layout.
py::object GuidToPython(const domain::Guid& value) {
    py::object bytes = BytesToPython(value.Bytes().data(), value.Bytes().size());
    PyObject* raw[1] = {bytes.ptr()};
    return Steal(PyObject_Vectorcall(UuidClass(), raw, 0, BytesLeKeyword()));
}

}  // namespace

void ValueOwner::RequireOpen() const {
    if (handle != nullptr) handle->Require();
}

py::str TextToPython(std::string_view utf8) {
    PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

bool TextArgument(py::handle object, std::string& out) {
    PyObject* o = object.ptr();
    if (PyUnicode_Check(o)) {
        PyObject* encoded = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
        if (encoded == nullptr) {
            PyErr_Clear();
            return false;
        }
        out.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
        return true;
    }
    if (PyBytes_Check(o)) {
        out.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    if (PyByteArray_Check(o)) {
        out.assign(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
        return true;
    }
    return false;
}

PyObject* RowKeys::KeyAt(std::size_t i, const std::string& name) {
    if (i < keys_.size() && keys_[i].first == name) return keys_[i].second.ptr();
    PyObject* key = TextToPython(name).release().ptr();
    PyUnicode_InternInPlace(&key);
    py::object owned = py::reinterpret_steal<py::object>(key);
    if (i >= keys_.size()) keys_.resize(i + 1);
    keys_[i] = {name, std::move(owned)};
    return keys_[i].second.ptr();
}

py::object ColumnValueToPython(const domain::ColumnValue& value, const ValueOwner& owner) {
    return std::visit(
        [&owner](const auto& v) -> py::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, domain::NullValue>) {
                return py::none();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return Steal(PyLong_FromLongLong(v));
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return Steal(PyLong_FromUnsignedLongLong(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return Steal(PyFloat_FromDouble(v));
            } else if constexpr (std::is_same_v<T, bool>) {
                return py::bool_(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return TextToPython(v);
            } else if constexpr (std::is_same_v<T, domain::ByteVector>) {
                return BytesToPython(v.data(), v.size());
            } else if constexpr (std::is_same_v<T, domain::DateTimeValue>) {
                return DateTimeToPython(v);
            } else if constexpr (std::is_same_v<T, domain::NumericValue>) {
                return NumericToPython(v);
            } else if constexpr (std::is_same_v<T, domain::Guid>) {
                return GuidToPython(v);
            } else {
                static_assert(std::is_same_v<T, domain::LazyLob>);
                return py::cast(LazyLobObject{v, owner});
            }
        },
        value.Storage());
}

py::dict RowToDict(const domain::Row& row, RowKeys& keys, const ValueOwner& owner) {
    const auto& values = row.Values();
    // Sized for the row up front: growing a dict key by key resizes it
    // several times for a wide row.
    PyObject* raw = _PyDict_NewPresized(static_cast<Py_ssize_t>(values.size()));
    if (raw == nullptr) throw py::error_already_set();
    py::dict dict = py::reinterpret_steal<py::dict>(raw);
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* key = keys.KeyAt(i, values[i].first);
        py::object cell = ColumnValueToPython(values[i].second, owner);
        if (PyDict_SetItem(dict.ptr(), key, cell.ptr()) != 0) throw py::error_already_set();
    }
    return dict;
}

}  // namespace sdf::bindings
