// Damage events: the page walk and the chain walker report what they skip,
// with the page and slot, and a sink keeps or counts them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "rows_test_support.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using domain::DamageEvent;
using domain::DamageKind;
using domain::DamageLog;
using testing::MemoryStorage;
using namespace testing::rows;

// A row body of n bytes all equal to tag, so rows from different slots compare unequal.
ByteVector Body(std::uint8_t tag, std::size_t n = 3) { return ByteVector(n, tag); }

// The rows and damage events from one walk of a page list.
struct Walked {
    std::vector<ByteVector> rows;
    std::vector<DamageEvent> events;
};

// Every row of the pages in `list`, walked with and without a sink: the rows
// must not depend on whether anyone listens.
Walked Walk(const std::vector<ByteVector>& pages, const std::vector<std::uint64_t>& list) {
    MemoryStorage storage(pages);
    PageDirectory directory(storage);
    Walked out;
    DamageLog log;
    TableScan listened(storage, directory, list, {}, &log);
    while (listened.Next()) out.rows.push_back(listened.RowBytes().ToVector());
    std::vector<ByteVector> quiet;
    TableScan unheard(storage, directory, list);
    while (unheard.Next()) quiet.push_back(unheard.RowBytes().ToVector());
    EXPECT_EQ(quiet, out.rows);
    // Events are read only after the scan has run out of rows, so they cover the whole walk.
    out.events = log.Events();
    return out;
}

// One bad link for page 1 slot 0 and a phrase that the event message must contain; name becomes
// the instance name.
struct ChainCase {
    const char* name;
    std::uint32_t link;        // the link of the row in page 1, slot 0
    const char* because;       // what the message must say
};

// Page 1 slot 0 starts a row whose link goes wrong; slot 1 is a sound row.
class BrokenChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(BrokenChainTest, ReportsTheRowsPageAndSlot) {
    PageBuilder p1, p2;
    p1.Add(Body(1), GetParam().link);
    p1.Add(Body(2));
    // Page 2 holds a single entry, marked free, so links to page 2 reach either a free slot or a
    // slot past that entry, and page 500 lies beyond the three pages.
    p2.AddEntry(kFree | (8u << 12));
    std::vector<ByteVector> pages{BlankPage(), p1.Bytes(), p2.Bytes()};
    const Walked w = Walk(pages, {1});
    // Both bodies still come out: the bad link ends slot 0's row at its first fragment, and slot 1
    // is unaffected.
    ASSERT_EQ(w.rows, (std::vector<ByteVector>{Body(1), Body(2)}));
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0].kind, DamageKind::BrokenChain);
    EXPECT_EQ(w.events[0].page, 1u);
    EXPECT_EQ(w.events[0].slot, 0u);
    EXPECT_NE(w.events[0].message.find(GetParam().because), std::string::npos) << w.events[0].message;
}

// Instances are named after each case's name field.
INSTANTIATE_TEST_SUITE_P(Links, BrokenChainTest,
                         ::testing::Values(ChainCase{"PastTheFile", PlainLink(500, 0), "not in the file"},
                                           ChainCase{"FreeSlot", PlainLink(2, 0), "holds no record"},
                                           ChainCase{"AbsentSlot", PlainLink(2, 7), "holds no record"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Page 1 slot 0 links to page 2 slot 0, which links to page 1 slot 1, which links back to page 2
// slot 0. The two slots added with false are continuations, so one row starts and the walker goes
// round until its limit. Each fragment is 1 byte, so 65 bytes means 64 hops were followed.
TEST(DamageReportTest, ChainGoingRoundReportsTheHopLimit) {
    PageBuilder p1, p2;
    p1.Add(Body(1, 1), PlainLink(2, 0));
    p1.Add(Body(3, 1), PlainLink(2, 0), false);
    p2.Add(Body(2, 1), PlainLink(1, 1), false);
    const Walked w = Walk({BlankPage(), p1.Bytes(), p2.Bytes()}, {1});
    ASSERT_EQ(w.rows.size(), 1u);
    EXPECT_EQ(w.rows[0].size(), 65u);  // the first fragment and 64 continuations
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0].kind, DamageKind::BrokenChain);
    EXPECT_NE(w.events[0].message.find("limit"), std::string::npos);
}

// Slot 0's row continues into page 2 slot 0, whose link 0 ends the chain. Only slots 1 and 4 are
// reported: the free and never-used entries are not damage, and a continuation reached through a
// sound link causes no event.
TEST(DamageReportTest, SkippedRecordsAreReportedAndSoundChainsAreNot) {
    PageBuilder p1, p2;
    p1.Add(Body(1), PlainLink(2, 0));
    p1.AddEntry(kRowStart | (16u << 12) | 0xFFF);  // runs past the page
    p1.AddEntry(kFree | (16u << 12));              // free: no damage
    p1.AddEntry(0);                                // never used: no damage
    p1.AddEntry(kRowStart | (8u << 12));           // overlaps slot 0's record
    p2.Add(Body(2), 0, false);
    const Walked w = Walk({BlankPage(), p1.Bytes(), p2.Bytes()}, {1});
    // Cat joins the two fragments, so the chained row reads as one 6-byte row.
    ASSERT_EQ(w.rows, (std::vector<ByteVector>{Cat({Body(1), Body(2)})}));
    std::vector<std::uint64_t> slots;
    for (const DamageEvent& e : w.events) {
        EXPECT_EQ(e.kind, DamageKind::SkippedRecord);
        EXPECT_EQ(e.page, 1u);
        slots.push_back(e.slot);
    }
    EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 4}));
}

// DamageLog(2) keeps the first two events in arrival order, those for rows 0 and 1, and only
// counts the other three.
TEST(DamageReportTest, LogKeepsEventsUpToItsLimitAndCountsTheRest) {
    DamageLog log(2);
    for (int i = 0; i < 5; ++i) {
        DamageEvent e;
        e.kind = DamageKind::Cell;
        e.row = static_cast<std::uint64_t>(i);
        log.Report(e);
    }
    ASSERT_EQ(log.Events().size(), 2u);
    EXPECT_EQ(log.Events()[1].row, 1u);
    EXPECT_EQ(log.Dropped(), 3u);
}

// The sink fills in table, row and slot from SetTable and SetRow. Page 9, which the event already
// carries, is kept and not replaced by the located value.
TEST(DamageReportTest, LocatingSinkFillsOnlyWhatTheEventLacks) {
    DamageLog log;
    domain::LocatingSink located(&log);
    located.SetTable("Orders");
    located.SetRow(7, 3, 2);
    DamageEvent own;
    own.kind = DamageKind::LargeValue;
    own.page = 9;
    located.Report(own);
    ASSERT_EQ(log.Events().size(), 1u);
    const DamageEvent& e = log.Events()[0];
    EXPECT_EQ(e.table, "Orders");
    EXPECT_EQ(e.row, 7u);
    EXPECT_EQ(e.page, 9u);
    EXPECT_EQ(e.slot, 2u);
}

// Each kind from 0 to kDamageKindCount - 1 must have a name other than "unknown"; sorting the
// names and finding no adjacent equal pair shows that no two kinds share a name.
TEST(DamageReportTest, EveryKindHasItsOwnName) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < domain::kDamageKindCount; ++k) {
        names.emplace_back(domain::NameOf(static_cast<DamageKind>(k)));
        EXPECT_NE(names.back(), "unknown");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace sdf::parsing
