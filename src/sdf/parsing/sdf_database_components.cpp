#include "sdf/parsing/sdf_database_components.hpp"

#include <stdexcept>
#include <utility>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/exceptions.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"
#include "sdf/parsing/file_header.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"

namespace sdf::parsing {

SdfDatabaseComponents OpenSdfFile(const std::string& path, const std::string& password) {
    using domain::EncryptionMode;

    SdfDatabaseComponents components;
    {
        // Page 0 as stored and the mode field (u32 at offset 184, in clear),
        // each read before anything else is checked.
        domain::ByteVector page0 = infrastructure::ReadFirstPageRaw(path);
        components.encryptionMode = ReadSdfEncryptionMode(path);

        if (!password.empty()) {
            // The cipher refuses an over-long password and a mode it cannot
            // decrypt; the storage then sizes the file and checks the password.
            auto cipher = std::make_shared<const SdfPageCipher>(domain::ByteSpan(page0), password);
            components.storage = std::make_unique<infrastructure::FileStorage>(path, cipher);
        } else {
            if (components.encryptionMode != EncryptionMode::NONE) {
                throw domain::PasswordRequiredException();
            }
            components.storage = std::make_unique<infrastructure::FileStorage>(path);
        }
    }  // page 0's copy is released here

    return AssembleSdfComponents(std::move(components.storage), components.encryptionMode);
}

SdfDatabaseComponents AssembleSdfComponents(std::unique_ptr<domain::IPageStorage> storage,
                                            domain::EncryptionMode mode) {
    SdfDatabaseComponents components;
    components.storage = std::move(storage);
    components.encryptionMode = mode;
    const domain::IPageStorage& pages = *components.storage;
    components.pageDirectory = std::make_shared<const PageDirectory>(pages);
    components.catalogScanner = std::make_shared<CatalogPageScanner>(components.pageDirectory);
    auto catalogRowDecoder = std::make_shared<CatalogRowDecoder>();
    components.catalogBuilder = std::make_shared<TableCatalogBuilder>(components.catalogScanner, catalogRowDecoder);
    components.lobRegistry = std::make_shared<LobChainRegistry>(pages, components.pageDirectory);
    components.rowDecoder = std::make_shared<RowDecoder>(components.lobRegistry);
    components.fragmentReassembler = std::make_shared<RowFragmentReassembler>(components.pageDirectory);
    components.tableInfoReader =
        std::make_shared<TableInfoReader>(components.catalogScanner, catalogRowDecoder, components.pageDirectory);
    return components;
}

}  // namespace sdf::parsing
