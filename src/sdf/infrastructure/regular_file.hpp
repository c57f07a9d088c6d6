#pragma once

// Opening the file a database is read from.
//
// Only a regular file can be a database. Anything else is refused before a
// read can block: a FIFO would wait forever for a writer, a character device
// never ends, a directory and a socket have no pages. When the system refuses
// the open, its reason (no such file, permission denied, too many symlinks)
// is part of the message.

#include <string>

namespace sdf::infrastructure {

// A read-only descriptor (close-on-exec) on the regular file at `path`.
// Throws std::runtime_error "cannot open file: PATH: REASON" otherwise.
int OpenRegularFile(const std::string& path);

}  // namespace sdf::infrastructure
