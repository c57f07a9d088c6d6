#pragma once

// The composition root: a path and a password become one bundle holding the
// page storage and every parsing component, each made once and wired to the
// others.

#include <memory>
#include <string>

#include "sdf/domain/encryption_mode.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"
#include "sdf/parsing/table_catalog_builder.hpp"
#include "sdf/parsing/table_info_reader.hpp"

namespace sdf::parsing {

// Members are released in reverse order, so the storage goes last: the
// directory, the registry and every large-value source read through it
// without owning it.
struct SdfDatabaseComponents {
    std::unique_ptr<domain::IPageStorage> storage;
    domain::EncryptionMode encryptionMode = domain::EncryptionMode::NONE;
    // One pass over every page: page summaries and the logical page map,
    // shared by the scanner, the reassembler and the LOB registry.
    std::shared_ptr<const PageDirectory> pageDirectory;
    std::shared_ptr<ICatalogPageScanner> catalogScanner;
    std::shared_ptr<ITableCatalogBuilder> catalogBuilder;
    std::shared_ptr<ILobChainRegistry> lobRegistry;
    std::shared_ptr<IRowDecoder> rowDecoder;
    std::shared_ptr<IRowFragmentReassembler> fragmentReassembler;
    // Whole table definitions, read on request only.
    std::shared_ptr<const TableInfoReader> tableInfoReader;

    SdfDatabaseComponents() = default;
    SdfDatabaseComponents(SdfDatabaseComponents&&) noexcept = default;
    SdfDatabaseComponents& operator=(SdfDatabaseComponents&&) noexcept = default;
    SdfDatabaseComponents(const SdfDatabaseComponents&) = delete;
    SdfDatabaseComponents& operator=(const SdfDatabaseComponents&) = delete;
    ~SdfDatabaseComponents() = default;
};

// Opens the file; an empty password means none. Failures, in the order the
// checks run:
//   "cannot open file: PATH", "file is smaller than one page, not a valid
//   .sdf: PATH" (std::runtime_error); with a password, "password exceeds
//   maximum supported length" (std::invalid_argument) and an encryption mode
//   that cannot be decrypted (UnsupportedEncryptionModeException), then
//   "file size is not a multiple of page size, not a valid .sdf: PATH"
//   (std::runtime_error) and a wrong password (InvalidPasswordException);
//   without one, an encrypted file: "file is password-protected, password
//   required" (std::runtime_error); last, "failed to read page N" while the
//   pages are first read.
SdfDatabaseComponents OpenSdfFile(const std::string& path, const std::string& password);

// The parsing components wired over a storage that is already open (and, for
// an encrypted file, already verified); OpenSdfFile ends with this. Reads
// every page once. `mode` is recorded as the bundle's encryption mode.
SdfDatabaseComponents AssembleSdfComponents(std::unique_ptr<domain::IPageStorage> storage,
                                            domain::EncryptionMode mode);

}  // namespace sdf::parsing
