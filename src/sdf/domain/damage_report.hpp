#pragma once

// Damage found while reading a file, reported as it is found.
//
// Reading never stops at damaged content: a walk skips what it cannot read
// and goes on. Every place that decides to skip (the page map, the slot walk,
// the chain walker, the row and large-value decoders) tells a sink what it
// skipped and where, as one DamageEvent. The sink decides what to keep: a
// walk's skip counters count them, `check` lists them, a fuzz target notes
// that there were some. A walk without a sink pays one null test per skip.
//
// Each layer fills in the part of the location it knows: the decoder a
// column, the row walk the table, row, page and slot.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sdf::domain {

enum class DamageKind : std::uint8_t {
    Truncated,        // the page map names pages past the end of the file
    InvalidPage,      // a page the map names is not a valid page (type, id, zeroed)
    CatalogRow,       // a catalog row failing its checks
    ColumnLayout,     // a table whose columns cannot be laid out
    BrokenChain,      // a row's continuation chain breaks off: the row is read in part
    SkippedRecord,    // a record skipped as malformed: its row, or part of one, is lost
    MalformedRecord,  // a record too short for the cells it says it holds: read in part
    RowCount,         // the table's stored row count differs from the rows read
    LargeValue,       // a large value whose pointer does not resolve, or reads short
    Cell,             // a cell whose bytes do not decode to a value
};

inline constexpr std::size_t kDamageKindCount = 10;

// The kind's name in reports: "truncated", "invalid_page", ...
std::string_view NameOf(DamageKind kind);

inline constexpr std::uint64_t kNoPlace = ~std::uint64_t{0};

struct DamageEvent {
    DamageKind kind = DamageKind::MalformedRecord;
    std::string table;                // empty when no table is concerned
    std::uint64_t page = kNoPlace;    // physical page number
    std::uint64_t slot = kNoPlace;    // slot on that page
    std::uint64_t row = kNoPlace;     // 0-based place of the row in the table walk
    std::string column;               // empty when no column is concerned
    std::string message;
};

class IDamageSink {
public:
    virtual ~IDamageSink() = default;
    virtual void Report(const DamageEvent& event) = 0;
};

// Counts per kind.
class DamageTally final : public IDamageSink {
public:
    void Report(const DamageEvent& event) override { ++counts_[static_cast<std::size_t>(event.kind)]; }
    std::uint64_t Count(DamageKind kind) const { return counts_[static_cast<std::size_t>(kind)]; }
    std::uint64_t Total() const;
    void Clear() { counts_.fill(0); }

private:
    std::array<std::uint64_t, kDamageKindCount> counts_{};
};

// Keeps the events, in the order reported, up to a limit (a hostile file can
// describe a damaged cell in every row); past it they are only counted.
class DamageLog final : public IDamageSink {
public:
    static constexpr std::size_t kDefaultLimit = 10000;

    explicit DamageLog(std::size_t limit = kDefaultLimit) : limit_(limit) {}
    void Report(const DamageEvent& event) override;

    const std::vector<DamageEvent>& Events() const { return events_; }
    // Events reported beyond the limit and not kept.
    std::uint64_t Dropped() const { return dropped_; }

private:
    std::size_t limit_;
    std::vector<DamageEvent> events_;
    std::uint64_t dropped_ = 0;
};

// Forwards to another sink, adding the location its owner knows (the table,
// and the row, page and slot being read) to every event that lacks it.
class LocatingSink final : public IDamageSink {
public:
    explicit LocatingSink(IDamageSink* target) : target_(target) {}

    void SetTable(std::string_view table) { table_ = table; }
    void SetRow(std::uint64_t row, std::uint64_t page, std::uint64_t slot) {
        row_ = row;
        page_ = page;
        slot_ = slot;
    }
    void Report(const DamageEvent& event) override;

private:
    IDamageSink* target_;
    std::string_view table_;
    std::uint64_t row_ = kNoPlace, page_ = kNoPlace, slot_ = kNoPlace;
};

// Reports to a sink that may be absent.
inline void ReportDamage(IDamageSink* sink, const DamageEvent& event) {
    if (sink != nullptr) sink->Report(event);
}

}  // namespace sdf::domain
