#include "sdf/parsing/sdf_database_components.hpp"

#include <stdexcept>
#include <utility>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/exceptions.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"

namespace sdf::parsing {

SdfDatabaseComponents OpenSdfFile(const std::string& path, const std::string& password) {
    using domain::EncryptionMode;

    // The file is opened once and page 0 read once: the mode, the cipher's
    // salt and every page later read come from the same file, even when the
    // path is meanwhile given to another one.
    std::unique_ptr<infrastructure::FileStorage> storage = infrastructure::FileStorage::Open(path);
    const EncryptionMode mode = SdfPageCipher::ReadMode(domain::ByteSpan(storage->FirstPageRaw()));
    std::shared_ptr<const SdfPageCipher> cipher;
    if (!password.empty()) {
        // The cipher refuses an over-long password and a mode it cannot
        // decrypt; the storage then checks the size and the password.
        cipher = std::make_shared<const SdfPageCipher>(domain::ByteSpan(storage->FirstPageRaw()), password);
    } else if (mode != EncryptionMode::NONE) {
        throw domain::PasswordRequiredException();
    }
    storage->Finish(std::move(cipher));  // page 0's copy is released here
    return AssembleSdfComponents(std::move(storage), mode);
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
