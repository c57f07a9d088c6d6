#pragma once

// The native side of a Python SqlceDatabase object, and the owner reference
// that every object reading through its file carries.

#include <memory>

#include <pybind11/pybind11.h>

namespace sdf::application {
class SqlceDatabase;
}

namespace sdf::bindings {

// The native side of a Python SqlceDatabase object. The facade is destroyed
// by close() (releasing the file at once) or with the object; everything
// handed out by the database checks Require() before it touches the file.
struct DatabaseHandle {
    DatabaseHandle();
    explicit DatabaseHandle(std::unique_ptr<application::SqlceDatabase> database);
    DatabaseHandle(DatabaseHandle&&) noexcept;
    DatabaseHandle& operator=(DatabaseHandle&&) noexcept;
    ~DatabaseHandle();

    bool IsClosed() const { return database == nullptr; }
    // The open facade; raises ValueError "database is closed" after close().
    application::SqlceDatabase& Require() const;
    void Close() noexcept;

    // Shared only with a scan building a batch without the interpreter lock
    // (scan_bindings.cpp), which keeps the facade alive until it is done.
    std::shared_ptr<application::SqlceDatabase> database;
};

// Who produced a value: the Python database object, kept alive by every
// object that may still read through its file, and its native handle.
struct ValueOwner {
    pybind11::object database;  // the Python SqlceDatabase
    const DatabaseHandle* handle = nullptr;

    void RequireOpen() const;
};

}  // namespace sdf::bindings
