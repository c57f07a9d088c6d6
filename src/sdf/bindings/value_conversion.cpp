#include "sdf/bindings/value_conversion.hpp"

#include "sdf/bindings/column_names.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include <pybind11/gil_safe_call_once.h>

// CPython's datetime C API (PyDateTime_CAPI and its capsule name), and the
// member descriptors of slots (PyMemberDef, T_OBJECT_EX, READONLY).
#include <datetime.h>
#include <structmember.h>

namespace py = pybind11;

namespace sdf::bindings {
namespace {

// A class of the standard library, looked up the first time a value of its
// kind is converted and kept for the life of the process. A failed import is
// raised by that conversion and tried again by the next one. `cache` spares
// every later call the once-guard: calls hold the GIL, and the stored object
// is never released.
PyObject* StandardClass(py::gil_safe_call_once_and_store<py::object>& storage, PyObject*& cache,
                        const char* module, const char* name) {
    if (cache != nullptr) return cache;
    cache = storage
                .call_once_and_store_result([module, name]() { return py::module_::import(module).attr(name); })
                .get_stored()
                .ptr();
    return cache;
}

PyObject* DateTimeClass() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    static PyObject* cache = nullptr;
    return StandardClass(storage, cache, "datetime", "datetime");
}

PyObject* DecimalClass() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    static PyObject* cache = nullptr;
    return StandardClass(storage, cache, "decimal", "Decimal");
}

PyObject* UuidClass() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    static PyObject* cache = nullptr;
    return StandardClass(storage, cache, "uuid", "UUID");
}

py::object Steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object BytesToPython(const std::uint8_t* data, std::size_t size) {
    return Steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

// The datetime module's C interface when its datetime class is the class
// looked up by name (CPython's own); null otherwise, and values are then
// made by calling the class. Both make the same object; the interface skips
// boxing seven ints and parsing them back.
PyDateTime_CAPI* DateTimeApi() {
    static PyDateTime_CAPI* api = nullptr;
    static bool looked = false;
    if (!looked) {
        PyObject* cls = DateTimeClass();  // a failed import throws and is tried again next time
        auto* found = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (found == nullptr) {
            PyErr_Clear();
        } else if (reinterpret_cast<PyObject*>(found->DateTimeType) == cls) {
            api = found;
        }
        looked = true;
    }
    return api;
}

// datetime(year, month, day, hour, minute, second, microsecond); the stored
// time has millisecond precision. A year outside 1..9999 raises the class's
// own ValueError either way.
py::object DateTimeToPython(const domain::DateTimeValue& value) {
    domain::CalendarDate date = value.Date();
    std::uint32_t ms = value.MillisecondsSinceMidnight();
    const int hour = static_cast<int>((ms / 3600000u) % 24u);
    const int minute = static_cast<int>((ms / 60000u) % 60u);
    const int second = static_cast<int>((ms / 1000u) % 60u);
    const int microsecond = static_cast<int>((ms % 1000u) * 1000u);
    if (PyDateTime_CAPI* api = DateTimeApi()) {
        return Steal(api->DateTime_FromDateAndTime(date.year, date.month, date.day, hour, minute, second,
                                                   microsecond, Py_None, api->DateTimeType));
    }
    py::object args[7] = {
        py::int_(date.year), py::int_(date.month), py::int_(date.day), py::int_(hour),
        py::int_(minute),    py::int_(second),     py::int_(microsecond),
    };
    PyObject* raw[7];
    for (int i = 0; i < 7; ++i) raw[i] = args[i].ptr();
    return Steal(PyObject_Vectorcall(DateTimeClass(), raw, 7, nullptr));
}

// Decimal("[-]<digits>E-<scale>"). The tuple form Decimal((sign, digits,
// -scale)) is turned into exactly this text by the class and parsed, so both
// give the same value, keeping the stored scale: 1.00 stays 1.00 and a
// negative zero stays -0.00.
py::object NumericToPython(const domain::NumericValue& value) {
    char text[64];  // sign, at most 39 digits, "E-" and at most three digits
    std::size_t n = 0;
    if (!value.IsPositive()) text[n++] = '-';
    n += value.UnscaledDigitsInto(text + n);
    if (unsigned scale = value.Scale(); scale != 0) {  // "E-" and one to three digits
        text[n++] = 'E';
        text[n++] = '-';
        if (scale >= 100) text[n++] = static_cast<char>('0' + scale / 100);
        if (scale >= 10) text[n++] = static_cast<char>('0' + scale / 10 % 10);
        text[n++] = static_cast<char>('0' + scale % 10);
    }
    py::object str = Steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(n)));
    PyObject* cls = DecimalClass();
    // Decimal has no __init__ of its own: its tp_new is the whole
    // construction, and calling it spares the generic call path.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (PyType_Check(cls) && type->tp_new != nullptr && type->tp_init == PyBaseObject_Type.tp_init) {
        py::object args = Steal(PyTuple_Pack(1, str.ptr()));
        return Steal(type->tp_new(type, args.ptr(), nullptr));
    }
    PyObject* raw[1] = {str.ptr()};
    return Steal(PyObject_Vectorcall(cls, raw, 1, nullptr));
}

PyObject* BytesLeKeyword() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    static PyObject* cache = nullptr;
    if (cache == nullptr) {
        cache = storage.call_once_and_store_result([]() { return py::make_tuple("bytes_le"); }).get_stored().ptr();
    }
    return cache;
}

PyObject* UuidBySlowPath(const std::uint8_t* le) {
    py::object bytes = BytesToPython(le, 16);
    PyObject* raw[1] = {bytes.ptr()};
    return PyObject_Vectorcall(UuidClass(), raw, 0, BytesLeKeyword());
}

// uuid.UUID keeps its whole state in two slots: `int`, the 128-bit value of
// the bytes in big-endian GUID order, and `is_safe`, SafeUUID.unknown unless
// given. UUID(bytes_le=b) reorders b, converts it and sets both slots through
// object.__setattr__; setting them the same way here skips the Python-level
// constructor. A probe made both ways must agree before this is used;
// otherwise every value is made by calling the class.
struct UuidSlots {
    PyObject* cls = nullptr;
    PyObject* unknown = nullptr;  // SafeUUID.unknown
    PyObject* intName = nullptr;
    PyObject* isSafeName = nullptr;
    Py_ssize_t intOffset = -1;     // where the slots lie in an instance
    Py_ssize_t isSafeOffset = -1;
};

// Where the object slot `name` of `type` lies in an instance (what its
// member descriptor writes); -1 when `name` is not such a writable slot.
Py_ssize_t SlotOffset(PyTypeObject* type, const char* name) {
    PyObject* descr = type->tp_dict ? PyDict_GetItemString(type->tp_dict, name) : nullptr;  // borrowed
    if (descr == nullptr || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != T_OBJECT_EX || (member->flags & READONLY) != 0) return -1;
    return member->offset;
}

PyObject* UuidBySlots(const UuidSlots& s, const std::uint8_t* le) {
    // bytes_le: a 32-bit and two 16-bit groups least significant byte
    // first, then eight bytes in order.
    const std::uint8_t be[16] = {le[3], le[2], le[1], le[0], le[5],  le[4],  le[7],  le[6],
                                 le[8], le[9], le[10], le[11], le[12], le[13], le[14], le[15]};
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = PyLong_FromUnsignedNativeBytes(be, sizeof be, Py_ASNATIVEBYTES_BIG_ENDIAN);
#else
    PyObject* value = _PyLong_FromByteArray(be, sizeof be, /*little_endian=*/0, /*is_signed=*/0);
#endif
    if (value == nullptr) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(s.cls);
    PyObject* uuid = type->tp_alloc(type, 0);  // slots start out empty
    if (uuid == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    // What object.__setattr__ does through the slots' descriptors.
    char* base = reinterpret_cast<char*>(uuid);
    *reinterpret_cast<PyObject**>(base + s.intOffset) = value;  // takes our reference
    Py_INCREF(s.unknown);
    *reinterpret_cast<PyObject**>(base + s.isSafeOffset) = s.unknown;
    // Its two slots hold an int and an enum member, neither of which can lead
    // back to it, so it can never be part of a reference cycle: the cycle
    // collector need not track it (as it does not track tuples and dicts of
    // such values).
    PyObject_GC_UnTrack(uuid);
    return uuid;
}

// The two ways agree on a probe value: same type, equal, same is_safe.
bool SlotsMatchConstructor(const UuidSlots& s) {
    static const std::uint8_t probe[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    py::object slow = py::reinterpret_steal<py::object>(UuidBySlowPath(probe));
    py::object fast = py::reinterpret_steal<py::object>(UuidBySlots(s, probe));
    if (!slow || !fast || Py_TYPE(slow.ptr()) != Py_TYPE(fast.ptr())) return false;
    if (PyObject_RichCompareBool(slow.ptr(), fast.ptr(), Py_EQ) != 1) return false;
    py::object slowSafe = py::reinterpret_steal<py::object>(PyObject_GetAttr(slow.ptr(), s.isSafeName));
    py::object fastSafe = py::reinterpret_steal<py::object>(PyObject_GetAttr(fast.ptr(), s.isSafeName));
    return slowSafe && slowSafe.ptr() == fastSafe.ptr();
}

// The slots when the probe agrees; null when values must go through the class.
const UuidSlots* UuidSlotsIfUsable() {
    static UuidSlots slots;
    static const UuidSlots* usable = nullptr;
    static bool looked = false;
    if (looked) return usable;
    PyObject* cls = UuidClass();  // a failed import throws and is tried again next time
    looked = true;
    if (!PyType_Check(cls)) return nullptr;
    PyObject* module = PyImport_ImportModule("uuid");
    PyObject* safe = module ? PyObject_GetAttrString(module, "SafeUUID") : nullptr;
    PyObject* unknown = safe ? PyObject_GetAttrString(safe, "unknown") : nullptr;
    Py_XDECREF(safe);
    Py_XDECREF(module);
    slots.cls = cls;
    slots.unknown = unknown;  // kept for the life of the process
    slots.intName = PyUnicode_InternFromString("int");
    slots.isSafeName = PyUnicode_InternFromString("is_safe");
    slots.intOffset = SlotOffset(reinterpret_cast<PyTypeObject*>(cls), "int");
    slots.isSafeOffset = SlotOffset(reinterpret_cast<PyTypeObject*>(cls), "is_safe");
    if (unknown != nullptr && slots.intName != nullptr && slots.isSafeName != nullptr && slots.intOffset > 0 &&
        slots.isSafeOffset > 0 && slots.intOffset != slots.isSafeOffset && SlotsMatchConstructor(slots)) {
        usable = &slots;
    }
    PyErr_Clear();
    return usable;
}

// UUID(bytes_le=...): the stored bytes are the little-endian GUID layout.
py::object GuidToPython(const domain::Guid& value) {
    if (const UuidSlots* slots = UuidSlotsIfUsable()) return Steal(UuidBySlots(*slots, value.Bytes().data()));
    return Steal(UuidBySlowPath(value.Bytes().data()));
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

void RowKeys::Match(const std::vector<std::pair<std::string, domain::ColumnValue>>& values) {
    bool same = names_.size() == values.size();
    for (std::size_t i = 0; same && i < values.size(); ++i) same = names_[i] == values[i].first;
    if (same) return;
    names_.clear();
    keys_.clear();
    for (const auto& value : values) names_.push_back(value.first);
    for (const std::string& name : DistinctColumnNames(names_)) {
        PyObject* key = TextToPython(name).release().ptr();
        PyUnicode_InternInPlace(&key);
        keys_.push_back(py::reinterpret_steal<py::object>(key));
    }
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
    keys.Match(values);
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* key = keys.Key(i);
        py::object cell = ColumnValueToPython(values[i].second, owner);
        if (PyDict_SetItem(dict.ptr(), key, cell.ptr()) != 0) throw py::error_already_set();
    }
    // No value holds a reference to a container (they are numbers, text,
    // bytes, datetime, Decimal, UUID and LazyLob objects made just now), so
    // the dict cannot be part of a reference cycle until something is stored
    // into it, and storing an object that can be makes the dict tracked
    // again. Untracked, a table of rows costs the cycle collector nothing.
    if (PyObject_GC_IsTracked(dict.ptr())) PyObject_GC_UnTrack(dict.ptr());
    return dict;
}

}  // namespace sdf::bindings
