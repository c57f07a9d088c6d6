#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sdf/domain/encryption_mode.hpp"

namespace sdf::domain {

// The password given does not open the file.
class InvalidPasswordException : public std::runtime_error {
public:
    explicit InvalidPasswordException(const std::string& message) : std::runtime_error(message) {}
};

// The file is encrypted and no password was given.
class PasswordRequiredException : public std::runtime_error {
public:
    PasswordRequiredException() : std::runtime_error("file is password-protected, password required") {}
};

// No table of the database has the name asked for.
class NoSuchTableException : public std::out_of_range {
public:
    explicit NoSuchTableException(const std::string& name) : std::out_of_range("no such table: " + name) {}
};

// The file uses an encryption mode this reader cannot decrypt.
class UnsupportedEncryptionModeException : public std::runtime_error {
public:
    explicit UnsupportedEncryptionModeException(EncryptionMode mode)
        : std::runtime_error("unsupported .sdf encryption mode: " +
                             std::to_string(static_cast<std::uint32_t>(mode))),
          mode_(mode) {}

    EncryptionMode Mode() const noexcept { return mode_; }

private:
    EncryptionMode mode_;
};

// An output file the reader was asked to make could not be created or
// written (the only files it writes are new ones, never the database).
// Carries the system's error number, so callers can tell a full disk from an
// existing file.
class OutputFileException : public std::runtime_error {
public:
    OutputFileException(const std::string& message, int error) : std::runtime_error(message), error_(error) {}

    int Error() const noexcept { return error_; }

private:
    int error_;
};

}  // namespace sdf::domain
