#include "sdf/parsing/page_directory.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "sdf/infrastructure/byte_search.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/infrastructure/page_buffer.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

namespace {

using domain::ByteSpan;
using domain::ByteVector;
using infrastructure::ReadUInt32LE;
using infrastructure::ReadUInt64LE;
namespace L = layout;

// The catalog's marker: any data page holding these bytes belongs to a
// catalog object.
constexpr std::uint8_t kSysMarker[] = {'_', '_', 'S', 'y', 's'};

bool ContainsSysMarker(ByteSpan page) {
    return infrastructure::ContainsBytes(page, ByteSpan(kSysMarker, sizeof kSysMarker));
}

// Cores this process may run on: its CPU affinity where the system tells it
// (a process pinned to one core of many gains nothing from threads), else
// the machine's count; at least 1.
unsigned UsableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// u32@4 & 0xFFFFFF: the page type over the low 16 bits of the lid. Bits 16-19
// of the lid and the low nibble of the type are the same bits.
std::uint32_t TypeAndLid(const PageSummary& s) {
    return (static_cast<std::uint32_t>(s.type) << 16) | (s.lid & 0xFFFFu);
}

// Id k of a packed list starting at byteOffset: word k/3, bits 20*(k%3).
// The caller keeps the word inside the page.
std::uint32_t PackedId(ByteSpan page, std::uint64_t byteOffset, std::uint64_t k) {
    std::uint64_t word = ReadUInt64LE(page, byteOffset + (k / L::kPackedIdsPerWord) * 8);
    return static_cast<std::uint32_t>(word >> (L::kPackedIdBits * (k % L::kPackedIdsPerWord))) & L::kPackedIdMask;
}

// One map page as read: its 1527 entries and whether its stored count of
// used entries agrees with them.
struct MapPageContents {
    std::vector<std::uint32_t> entries;
    bool readable = false;
};

MapPageContents ReadMapPage(ByteSpan page) {
    MapPageContents out;
    out.entries.resize(L::kMapEntriesPerPage);
    std::uint64_t used = 0;
    for (std::uint64_t k = 0; k < L::kMapEntriesPerPage; ++k) {
        out.entries[k] = PackedId(page, L::kMapListOffset, k);
        if (out.entries[k] != 0) ++used;
    }
    out.readable = ReadUInt32LE(page, L::kMapCountOffset) == used;
    return out;
}

// "0x4f" for 0x4F.
std::string HexByte(std::uint8_t b) {
    const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

bool IsZeroed(const PageSummary& s) { return s.typeByte == 0 && s.lid == 0 && s.ownerWord == 0 && s.counter == 0; }

// What a page the map names wrongly holds, for a damage message: "carries id
// 1030 (type 0x4f)".
std::string HeldId(const PageSummary& s) {
    return "carries id " + std::to_string(s.lid) + " (type " + HexByte(s.typeByte) + ")";
}

}  // namespace

PageDirectory::PageDirectory(const domain::IPageStorage& storage, unsigned threads) {
    const std::uint64_t count = storage.PageCount();
    summaries_.resize(count);
    std::uint64_t rootPage = 0;
    if (threads == 0) threads = std::min(kMaxParts, UsableCores());
    const std::uint64_t parts = storage.ConcurrentCopies() ? std::min<std::uint64_t>(threads, count / kMinPagesPerPart) : 1;
    if (parts >= 2) {
        SummariseInParts(storage, static_cast<unsigned>(parts), rootPage);
    } else {
        SummarisePages(storage, 0, count, false, rootPage);
    }
    if (count == 0 || !LoadPageMap(storage, rootPage)) UseEveryPage();
    SettleTypesAndOwners();
    NoteCutLastPage(storage);
}

void PageDirectory::NoteCutLastPage(const domain::IPageStorage& storage) {
    // A file whose copy stopped part-way through a page: its whole pages are
    // read, and the cut is the same damage as a cut at a page boundary. It
    // joins the map's truncation report when the map noticed the cut too.
    const std::uint64_t trailing = storage.TrailingBytes();
    if (trailing == 0) return;
    const std::string cut = "its last page holds " + std::to_string(trailing) + " of " +
                            std::to_string(domain::kPageSize) + " bytes";
    for (domain::DamageEvent& event : damage_) {
        if (event.kind != domain::DamageKind::Truncated) continue;
        event.message += "; " + cut;
        return;
    }
    domain::DamageEvent event;
    event.kind = domain::DamageKind::Truncated;
    event.page = summaries_.size();
    event.message = "file is truncated: " + cut;
    damage_.insert(damage_.begin(), std::move(event));
}

void PageDirectory::SettleTypesAndOwners() {
    for (PageSummary& s : summaries_) s.type = TypeOf(s.typeByte);
    // Owners are table-page lids only when every current data page names a
    // current table page that way; one that does not means the word at 16
    // is not what engine files keep there, and the one-byte owner stands.
    wideOwners_ = hasPageMap_;
    if (wideOwners_) {
        for (std::uint64_t page : walkPages_) {
            const PageSummary& s = summaries_[page];
            if (s.type != L::kDataPageType) continue;
            const std::optional<std::uint64_t> tablePage = PhysicalPageOf(s.ownerWord & L::kWideOwnerMask);
            if (!tablePage || summaries_[*tablePage].type != L::kTablePageType) {
                wideOwners_ = false;
                break;
            }
        }
    }
    const std::uint32_t mask = wideOwners_ ? L::kWideOwnerMask : L::kNarrowOwnerMask;
    for (PageSummary& s : summaries_) s.owner = s.ownerWord & mask;
}

void PageDirectory::SummarisePages(const domain::IPageStorage& storage, std::uint64_t from, std::uint64_t to,
                                   bool ownBuffer, std::uint64_t& rootPage) {
    // A part running beside others copies into a buffer of its own; a
    // single walk takes the storage's runs.
    constexpr std::uint64_t kPartRunPages = 64;
    infrastructure::PageBuffer buffer(ownBuffer ? kPartRunPages : 0);
    for (std::uint64_t i = from; i < to;) {
        ByteSpan run;
        if (ownBuffer) {
            const std::uint64_t got = storage.CopyPages(i, std::min(kPartRunPages, to - i), buffer.data());
            run = ByteSpan(buffer.data(), got * domain::kPageSize);
        } else {
            run = storage.PageRun(i, to - i);
        }
        const std::uint64_t pages = std::min<std::uint64_t>(run.size() / domain::kPageSize, to - i);
        if (pages == 0) throw std::runtime_error("failed to read page " + std::to_string(i));
        for (std::uint64_t k = 0; k < pages; ++k, ++i) {
            const ByteSpan page = run.subspan(k * domain::kPageSize, domain::kPageSize);
            PageSummary& s = summaries_[i];
            s.typeByte = page[L::kPageTypeOffset];
            s.ownerWord = ReadUInt32LE(page, L::kOwnerOffset);
            s.type = s.typeByte;
            s.owner = s.ownerWord & L::kNarrowOwnerMask;
            s.lid = ReadUInt32LE(page, L::kLidWordOffset) & L::kLidMask;
            s.counter = ReadUInt32LE(page, L::kCounterOffset);
            // Whether this is a data page is only settled once the map is
            // known; the marker is looked for on every candidate.
            s.hasSysMarker = (s.typeByte & L::kPageTypeNibbleMask) == L::kDataPageType && ContainsSysMarker(page);
            if (i == 0) rootPage = ReadUInt32LE(page, L::kMapRootPointerOffset);
        }
    }
}

void PageDirectory::SummariseInParts(const domain::IPageStorage& storage, unsigned parts, std::uint64_t& rootPage) {
    // Part k covers pages [bounds[k], bounds[k + 1]); the calling thread
    // takes part 0, one thread each the others. Each part fills its own
    // summaries only. A thread that cannot be started leaves its part to the
    // calling thread.
    const std::uint64_t count = summaries_.size();
    std::vector<std::uint64_t> bounds(parts + 1);
    for (unsigned k = 0; k <= parts; ++k) bounds[k] = count * k / parts;
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](unsigned k) {
        try {
            std::uint64_t unused = 0;
            SummarisePages(storage, bounds[k], bounds[k + 1], true, k == 0 ? rootPage : unused);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    std::vector<unsigned> leftOver;
    workers.reserve(parts - 1);
    for (unsigned k = 1; k < parts; ++k) {
        try {
            workers.emplace_back(run, k);
        } catch (const std::system_error&) {
            leftOver.push_back(k);
        }
    }
    run(0);
    for (unsigned k : leftOver) run(k);
    for (std::thread& worker : workers) worker.join();
    // The lowest failing page is in the lowest failing part, each part
    // stopping at its first failure: the error a single walk would report.
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

void PageDirectory::UseEveryPage() {
    hasPageMap_ = false;
    const std::uint64_t count = summaries_.size();
    walkPages_.resize(count);
    lidToPage_.clear();
    lidToPage_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        summaries_[i].isCurrent = true;
        walkPages_[i] = i;
        lidToPage_.emplace_back(summaries_[i].lid, i);
    }
    // Several pages may carry one lid: the highest page number wins. A stable
    // sort keeps pages ascending within a lid, so the last of each run stays.
    std::stable_sort(lidToPage_.begin(), lidToPage_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint32_t, std::uint64_t>> unique;
    unique.reserve(lidToPage_.size());
    for (std::size_t k = 0; k < lidToPage_.size(); ++k) {
        if (k + 1 < lidToPage_.size() && lidToPage_[k + 1].first == lidToPage_[k].first) continue;
        unique.push_back(lidToPage_[k]);
    }
    lidToPage_ = std::move(unique);
}

std::vector<std::uint64_t> PageDirectory::MapPagesUpToFirstZero(ByteSpan root) const {
    // The root's packed list names map page j as entry j and ends at its
    // first 0. Map pages past the one holding lid 0xFFFFF cannot name a lid.
    const std::uint64_t count = summaries_.size();
    constexpr std::uint64_t kMaxMapPages =
        (L::kLidMask + 1 - L::kFirstMappedLid + L::kMapEntriesPerPage - 1) / L::kMapEntriesPerPage;
    std::vector<std::uint64_t> pages;
    for (std::uint64_t k = 0; k < std::min(L::kMapEntriesPerPage, kMaxMapPages); ++k) {
        const std::uint32_t id = PackedId(root, L::kMapListOffset, k);
        if (id == 0) break;
        pages.push_back(id);
    }
    if (pages.empty() || pages[0] >= count || TypeAndLid(summaries_[pages[0]]) != L::kFirstMapPageTypeAndLid) return {};
    // A later entry that is out of range, repeated, or not a map page with
    // lid 2 + j leaves its lids to the per-lid fallback.
    std::vector<std::uint64_t> seen{pages[0]};
    for (std::uint64_t j = 1; j < pages.size(); ++j) {
        const std::uint64_t p = pages[j];
        const bool repeated = std::find(seen.begin(), seen.end(), p) != seen.end();
        if (p >= count || repeated || (summaries_[p].typeByte & L::kPageTypeNibbleMask) != L::kMapPageType ||
            summaries_[p].lid != L::kFirstMapPageLid + j) {
            pages[j] = 0;
        } else {
            seen.push_back(p);
        }
    }
    return pages;
}

std::vector<std::uint64_t> PageDirectory::MapPagesByCount(ByteSpan root) const {
    // The older reading: u32@4088 of the root counts the map pages, named by
    // its packed list (or, failing that, by a list of u32), every one valid.
    const std::uint64_t count = summaries_.size();
    const std::uint64_t c = ReadUInt32LE(root, L::kMapCountOffset);
    if (c < 1 || c > L::kMapEntriesPerPage) return {};

    auto acceptable = [&](const std::vector<std::uint64_t>& pages) {
        std::vector<std::uint64_t> sorted = pages;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
        for (std::uint64_t p : pages) {
            if (p == 0 || p >= count || summaries_[p].typeByte != L::kMapPageType) return false;
        }
        return TypeAndLid(summaries_[pages[0]]) == L::kFirstMapPageTypeAndLid;
    };

    // 1527 packed ids fill bytes 16..4087, so every word read stays in the page.
    std::vector<std::uint64_t> packed(c);
    for (std::uint64_t k = 0; k < c; ++k) packed[k] = PackedId(root, L::kMapListOffset, k);
    if (acceptable(packed)) return packed;
    if (c > L::kMaxU32RootList) return {};
    std::vector<std::uint64_t> plain(c);
    for (std::uint64_t k = 0; k < c; ++k) plain[k] = ReadUInt32LE(root, L::kMapListOffset + 4 * k);
    if (acceptable(plain)) return plain;
    return {};
}

bool PageDirectory::LoadPageMap(const domain::IPageStorage& storage, std::uint64_t rootPage) {
    const std::uint64_t count = summaries_.size();
    if (rootPage >= count) NoteMapDamage(rootPage, {});
    if (rootPage >= count) return false;
    if (rootPage < 1 || TypeAndLid(summaries_[rootPage]) != L::kMapRootTypeAndLid) {
        NoteLostRoot(rootPage);
        return false;
    }

    // The page view does not survive the next read: keep the root.
    const ByteVector root = storage.PageBytes(rootPage).ToVector();
    // Engine files name their map pages in the root's list, whatever its
    // count says. The count is read too, for a root listing its pages some
    // other way: the reading naming more usable map pages goes first.
    std::vector<std::uint64_t> first = MapPagesUpToFirstZero(ByteSpan(root));
    std::vector<std::uint64_t> second = MapPagesByCount(ByteSpan(root));
    auto usable = [](const std::vector<std::uint64_t>& pages) {
        return std::count_if(pages.begin(), pages.end(), [](std::uint64_t p) { return p != 0; });
    };
    if (usable(second) > usable(first)) std::swap(first, second);
    // From here on the root is there: a map that fails its checks is a
    // damaged map, and every page is read instead.
    const char* why = "its root lists no map pages";
    std::uint64_t where = rootPage;
    if (!first.empty() && BuildMap(storage, rootPage, first, why, where)) return true;
    if (!second.empty() && second != first && BuildMap(storage, rootPage, second, why, where)) return true;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::InvalidPage;
    event.page = where;
    event.message = std::string("the page map cannot be used (") + why + "): every page is read, stale copies too";
    damage_.push_back(std::move(event));
    return false;
}

bool PageDirectory::BuildMap(const domain::IPageStorage& storage, std::uint64_t rootPage,
                             const std::vector<std::uint64_t>& mapPages, const char*& why,
                             std::uint64_t& where) {
    const std::uint64_t count = summaries_.size();

    auto lidOf = [](std::uint64_t j, std::uint64_t k) {
        return static_cast<std::uint32_t>(L::kFirstMappedLid + L::kMapEntriesPerPage * j + k);
    };
    auto isValid = [&](std::uint32_t entry, std::uint32_t lid) {
        return entry < count && summaries_[entry].lid == lid;
    };

    // Map page 0 decides whether the map is used at all: it must be readable
    // and more than half of its used entries must name a page carrying the
    // entry's lid.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> mapped;  // lid -> page
    std::vector<std::uint32_t> fallbackLids;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> invalid;  // (lid, entry) of entries naming a wrong page
    std::vector<bool> excluded(count, false);  // claimed, root or map pages
    excluded[rootPage] = true;
    for (std::uint64_t p : mapPages) excluded[p] = true;

    for (std::uint64_t j = 0; j < mapPages.size(); ++j) {
        if (mapPages[j] == 0) {
            // Not a usable map page: every lid it would cover falls back.
            for (std::uint64_t k = 0; k < L::kMapEntriesPerPage; ++k) fallbackLids.push_back(lidOf(j, k));
            continue;
        }
        MapPageContents contents = ReadMapPage(storage.PageBytes(mapPages[j]));
        if (j == 0) {
            if (!contents.readable) {
                why = "its first map page's count of entries disagrees with them";
                where = mapPages[0];
                return false;
            }
            std::uint64_t used = 0, valid = 0;
            for (std::uint64_t k = 0; k < contents.entries.size(); ++k) {
                if (contents.entries[k] == 0) continue;
                ++used;
                if (isValid(contents.entries[k], lidOf(j, k))) ++valid;
            }
            if (2 * valid <= used) {
                why = "most entries of its first map page name wrong pages";
                where = mapPages[0];
                return false;
            }
        }
        for (std::uint64_t k = 0; k < contents.entries.size(); ++k) {
            const std::uint32_t lid = lidOf(j, k);
            const std::uint32_t entry = contents.entries[k];
            if (!contents.readable) {
                fallbackLids.push_back(lid);
            } else if (entry == 0) {
                continue;
            } else if (isValid(entry, lid)) {
                mapped.emplace_back(lid, entry);
                excluded[entry] = true;
            } else {
                fallbackLids.push_back(lid);
                invalid.emplace_back(lid, entry);
            }
        }
    }
    NoteMapDamage(rootPage, invalid);

    // Lids the map cannot answer go to the unclaimed page carrying the lid
    // with the highest write counter, the later page on a tie.
    if (!fallbackLids.empty()) {
        std::sort(fallbackLids.begin(), fallbackLids.end());
        std::vector<std::pair<std::uint32_t, std::uint64_t>> best;  // lid -> page, sorted by lid
        for (std::uint64_t i = 0; i < count; ++i) {
            if (excluded[i]) continue;
            const std::uint32_t lid = summaries_[i].lid;
            if (!std::binary_search(fallbackLids.begin(), fallbackLids.end(), lid)) continue;
            auto it = std::lower_bound(best.begin(), best.end(), lid,
                                       [](const auto& e, std::uint32_t v) { return e.first < v; });
            if (it != best.end() && it->first == lid) {
                if (summaries_[i].counter >= summaries_[it->second].counter) it->second = i;
            } else {
                best.emplace(it, lid, i);
            }
        }
        mapped.insert(mapped.end(), best.begin(), best.end());
    }

    std::sort(mapped.begin(), mapped.end());
    hasPageMap_ = true;
    lidToPage_ = std::move(mapped);
    walkPages_.clear();
    walkPages_.reserve(lidToPage_.size());
    for (PageSummary& s : summaries_) s.isCurrent = false;
    for (const auto& [lid, page] : lidToPage_) {
        (void)lid;
        summaries_[page].isCurrent = true;
        walkPages_.push_back(page);
    }
    std::sort(walkPages_.begin(), walkPages_.end());
    return true;
}

void PageDirectory::NoteLostRoot(std::uint64_t rootPage) {
    // Files without a page map keep noise at page 0's pointer, and are read
    // whole as they should be. A file holding the first map page (type 0x20,
    // lid 2) has a map, so a pointer naming no root means its root is lost:
    // every page is read then, stale copies too, and that is damage.
    const bool hasMapPages = std::any_of(summaries_.begin(), summaries_.end(), [](const PageSummary& s) {
        return TypeAndLid(s) == L::kFirstMapPageTypeAndLid;
    });
    if (!hasMapPages) return;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::InvalidPage;
    event.page = rootPage;
    const PageSummary& s = summaries_[rootPage];
    event.message = "the page map cannot be used (page " + std::to_string(rootPage) + ", named as its root, " +
                    (rootPage == 0 ? std::string("is the file header")
                     : IsZeroed(s) ? std::string("is zeroed")
                                   : "is not a root page but " + HeldId(s)) +
                    "): every page is read, stale copies too";
    damage_.push_back(std::move(event));
}

void PageDirectory::NoteMapDamage(std::uint64_t rootPage,
                                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& invalid) {
    // Page 0's pointer is noise in files without a page map, so a root past
    // the end counts only when it is a page number the map's 20-bit entries
    // could hold.
    constexpr std::uint64_t kMaxPageNumber = L::kPackedIdMask;
    const std::uint64_t count = summaries_.size();
    // Entries past the end tell how long the file was when they name the
    // pages that followed its end: the pages past the end of a cut file were
    // current for some ids, so their numbers follow one another with short
    // gaps. Taken in ascending order, an entry counts towards the file's
    // length while it lies below twice the length known so far and its gap
    // from that length is short (kMaxCutGap pages, or a 64th of the length
    // in a large file); one beyond (a flipped bit in an entry makes one far
    // past the end) is an invalid entry of its own, not a file cut there.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pastEnd;  // (entry, lid)
    std::uint64_t length = rootPage >= count && rootPage <= kMaxPageNumber ? rootPage + 1 : count;
    for (const auto& [lid, entry] : invalid) {
        if (entry >= count) {
            pastEnd.emplace_back(entry, lid);
            continue;
        }
        domain::DamageEvent event;
        event.kind = domain::DamageKind::InvalidPage;
        event.page = entry;
        const PageSummary& s = summaries_[entry];
        event.message = "the page map names page " + std::to_string(entry) + " for id " + std::to_string(lid) +
                        ", but the page " + (IsZeroed(s) ? std::string("is zeroed") : HeldId(s));
        damage_.push_back(std::move(event));
    }
    std::sort(pastEnd.begin(), pastEnd.end());
    constexpr std::uint64_t kMaxCutGap = 16;
    for (const auto& [entry, lid] : pastEnd) {
        if (entry < 2 * length && entry - length < std::max(kMaxCutGap, length / 64)) {
            length = std::max<std::uint64_t>(length, entry + std::uint64_t{1});
            continue;
        }
        domain::DamageEvent event;
        event.kind = domain::DamageKind::InvalidPage;
        event.message = "the page map names page " + std::to_string(entry) + " for id " + std::to_string(lid) +
                        ", far past the end of the file (" + std::to_string(count) + " pages)";
        damage_.push_back(std::move(event));
    }
    if (length > count) {
        domain::DamageEvent event;
        event.kind = domain::DamageKind::Truncated;
        const bool mapLost = rootPage + 1 == length;
        event.message = std::string("file is truncated: ") + (mapLost ? "at least " : "") +
                        std::to_string(length - count) + " of " + std::to_string(length) + " pages missing" +
                        (mapLost ? " (the page map lies past the end)" : "");
        damage_.insert(damage_.begin(), std::move(event));
    }
}

std::optional<std::uint64_t> PageDirectory::PhysicalPageOf(std::uint32_t lid) const {
    auto it = std::lower_bound(lidToPage_.begin(), lidToPage_.end(), lid,
                               [](const auto& e, std::uint32_t v) { return e.first < v; });
    if (it == lidToPage_.end() || it->first != lid) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> PageDirectory::ResolveLink(std::uint32_t link) const {
    if (link < L::kMinContinuationLink) return std::nullopt;
    const std::uint32_t target = link >> L::kLinkPageShift;
    if (hasPageMap_) return PhysicalPageOf(target);
    return static_cast<std::uint64_t>(target) - L::kPlainLinkPageBias;
}

}  // namespace sdf::parsing
