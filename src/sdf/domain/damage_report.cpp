/*
 * Implements the damage sinks declared in the header: a kind's report name, a tally's sum, a log
 * capped at a limit, and a forwarder that stamps location before passing events on.
 */
#include "sdf/domain/damage_report.hpp"

namespace sdf::domain {

std::string_view NameOf(DamageKind kind) {
    switch (kind) {
        case DamageKind::Truncated: return "truncated";
        case DamageKind::InvalidPage: return "invalid_page";
        case DamageKind::CatalogRow: return "catalog_row";
        case DamageKind::ColumnLayout: return "column_layout";
        case DamageKind::BrokenChain: return "broken_chain";
        case DamageKind::SkippedRecord: return "skipped_record";
        case DamageKind::MalformedRecord: return "malformed_record";
        case DamageKind::RowCount: return "row_count";
        case DamageKind::LargeValue: return "large_value";
        case DamageKind::Cell: return "cell";
    }
    // A value cast from a number that no enumerator names falls through the switch to here.
    return "unknown";
}

std::uint64_t DamageTally::Total() const {
    std::uint64_t total = 0;
    for (std::uint64_t n : counts_) total += n;
    return total;
}

void DamageLog::Report(const DamageEvent& event) {
    // With the default limit of 10000, the 10001st event is only counted in dropped_; a limit of 0
    // keeps none.
    if (events_.size() >= limit_) {
        ++dropped_;
        return;
    }
    events_.push_back(event);
}

void LocatingSink::Report(const DamageEvent& event) {
    // Without a target the event is dropped outright.
    if (target_ == nullptr) return;
    DamageEvent located = event;
    // Only fields the event left unset (empty table, kNoPlace) take this sink's location, so a
    // place a deeper layer already gave is kept.
    if (located.table.empty()) located.table = std::string(table_);
    if (located.row == kNoPlace) located.row = row_;
    if (located.page == kNoPlace) located.page = page_;
    if (located.slot == kNoPlace) located.slot = slot_;
    target_->Report(located);
}

}  // namespace sdf::domain
