#pragma once

// The Arrow C data interface and C stream interface: the plain C structs
// through which any Arrow implementation (pyarrow, polars, DuckDB, ...)
// takes columnar data from another without copying it. Their layout is a
// fixed, public ABI; these definitions are written out from it, guarded by
// the same macros every producer and consumer uses so that a translation
// unit seeing another definition as well keeps exactly one.
//
// Ownership: whoever receives a struct with a non-null `release` owns it and
// must call release once; release frees what private_data holds and sets
// release to null. A moved struct is marked released by setting release to
// null in the source.

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

// A type, as a format string ("i" int32, "u" utf8, "+s" struct, ...), with
// a field name, key/value metadata and children for nested types.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

// The values of one array: `length` slots, its buffers (validity bitmap
// first, then the type's own: values, or offsets then data) and children.
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

// A sequence of arrays of one schema. get_schema and get_next return 0 or an
// errno value (get_last_error then describes it); get_next marks the end of
// the stream by giving an array whose release is null.
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
