#pragma once

#include <string>

#include "sdf/domain/encryption_mode.hpp"

namespace sdf::parsing {

// The encryption mode of a file, read from page 0 without a password and
// without opening the database. The value is returned unchecked.
domain::EncryptionMode ReadSdfEncryptionMode(const std::string& path);

}  // namespace sdf::parsing
