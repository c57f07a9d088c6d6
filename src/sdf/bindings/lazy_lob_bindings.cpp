// The Python class LazyLob: a large text or binary value (ntext, image) read
// only when asked for. Each instance keeps the SqlceDatabase object that
// produced it alive, and refuses to read once that database is closed.

#include <string>

#include <pybind11/pybind11.h>

#include "sdf/bindings/registration.hpp"
#include "sdf/bindings/value_conversion.hpp"

namespace py = pybind11;

namespace sdf::bindings {
namespace {

py::object Read(const LazyLobObject& self) {
    self.owner.RequireOpen();
    if (self.lob.IsText()) return TextToPython(self.lob.ReadText());
    domain::ByteVector bytes = self.lob.ReadBytes();
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::list ReadChunks(const LazyLobObject& self) {
    self.owner.RequireOpen();
    py::list chunks;
    domain::LazyLobChunkRange range = self.lob.ReadChunks();
    const auto end = range.end();
    for (auto it = range.begin(); it != end; ++it) {
        // Making each bytes object may run arbitrary code (a collection);
        // look again before the next page is read.
        self.owner.RequireOpen();
        const domain::ByteVector& chunk = *it;
        chunks.append(py::bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    }
    return chunks;
}

py::object Equals(const LazyLobObject& self, const py::object& other) {
    py::object mine;
    if (py::isinstance<LazyLobObject>(other)) {
        mine = Read(self);
        py::object theirs = Read(other.cast<const LazyLobObject&>());
        return py::bool_(mine.equal(theirs));
    }
    if (PyBytes_Check(other.ptr()) || PyUnicode_Check(other.ptr())) {
        mine = Read(self);
        return py::bool_(mine.equal(other));
    }
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

std::string Repr(const LazyLobObject& self) {
    return std::string("<LazyLob ") + (self.lob.IsText() ? "text" : "binary") +
           " length=" + std::to_string(self.lob.TotalLength()) + ">";
}

}  // namespace

void RegisterLazyLob(py::module_& m) {
    auto cls = py::class_<LazyLobObject>(m, "LazyLob", "Ленивое LOB-значение (NText/Image), читаемое по требованию.")
        .def("read", &Read)
        .def("read_chunks", &ReadChunks)
        .def_property_readonly(
            "resolved", [](const LazyLobObject& self) { return !self.lob.Unresolved(); },
            "False when the value's pointer names pages that cannot be found: read() then returns the pointer's "
            "own bytes.")
        .def("__eq__", &Equals, py::arg("other"))
        .def("__repr__", &Repr);
    RefuseConstructionFromPython(cls);
}

}  // namespace sdf::bindings
