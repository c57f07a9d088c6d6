// SqlceDatabase::Check: a full read of the file that reports what it skips.
//
// The walk is the one a user's full read makes (the same page walks, chain
// walker and decoders, reporting to the sink as they go), plus what a read
// leaves for later: every large value is read to its end and its length
// compared with the length its pointer gives, and every fragment of a table's
// pages that no row's chain reaches is reported (fragment_reach.hpp), from
// the pages the walk reads anyway.

#include <cstdint>
#include <string>
#include <variant>

#include "sdf/application/fragment_reach.hpp"
#include "sdf/application/sqlce_database.hpp"

namespace sdf::application {

namespace {

// Reads a large value in full; reports when its pages give another length
// than its pointer says.
void ReadLargeValue(const domain::LazyLob& lob, const std::string& column, domain::IDamageSink& sink) {
    if (lob.Unresolved()) return;  // reported by the decoder already
    std::uint64_t read = 0;
    const domain::LazyLobChunkRange chunks = lob.ReadChunks();
    for (auto it = chunks.begin(), end = chunks.end(); it != end; ++it) read += it->size();
    if (read == lob.TotalLength()) return;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::LargeValue;
    event.column = column;
    event.message = "large value of " + std::to_string(lob.TotalLength()) + " bytes: its pages hold " +
                    std::to_string(read);
    sink.Report(event);
}

}  // namespace

void SqlceDatabase::Check(domain::IDamageSink& sink, bool walkTables) const {
    // What the first pass over the pages found wrong with the page map.
    for (const domain::DamageEvent& event : pageDirectory_->Damage()) sink.Report(event);
    // What reading the catalog at open found. Past the log's limit the
    // events were only counted: each is reported as such, so that the
    // sink's own count of problems stays whole.
    for (const domain::DamageEvent& event : catalogDamage_.Events()) sink.Report(event);
    if (catalogDamage_.Dropped() > 0) {
        domain::DamageEvent unkept;
        unkept.kind = domain::DamageKind::CatalogRow;
        unkept.message = "a catalog problem past the first " + std::to_string(catalogDamage_.Events().size()) +
                         " (not kept)";
        for (std::uint64_t i = 0; i < catalogDamage_.Dropped(); ++i) sink.Report(unkept);
    }
    if (!walkTables) return;

    for (const auto& [name, table] : tables_) {
        // Events of the large-value reads get the row's location from the
        // walk's own sink, which forwards to `sink`.
        domain::LocatingSink located(&sink);
        located.SetTable(name);
        // The walk reads its pages through `reach`, which lists them for
        // the fragments no chain reaches.
        const FragmentReach reach(*storage_, *pageDirectory_, table.DataPageNumbers());
        TableRowRange range(&reach, &table, rowDecoder_.get(), pageDirectory_.get(), &sink);
        auto end = range.end();
        std::uint64_t row = 0;
        for (auto it = range.begin(); it != end; ++it, ++row) {
            for (const auto& [column, value] : it->Values()) {
                const auto* lob = std::get_if<domain::LazyLob>(&value.Storage());
                if (lob == nullptr) continue;
                located.SetRow(row, domain::kNoPlace, domain::kNoPlace);
                ReadLargeValue(*lob, column, located);
            }
        }
        reach.Report(sink, name);
    }
}

}  // namespace sdf::application
