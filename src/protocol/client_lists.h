// Client lists: the list records of one member, the list messages a network
// sends to its members (full lists, the difference list, the member count),
// the in-place status patches, and the network's lines for command-channel
// listings.
//
// Every member keeps its record in three encodings: the version-0 record of
// tagged elements (network charset), and the version-1 records of a status
// byte and length-prefixed fields (network charset and UTF-8). A network joins
// them into a full version-0 list, a full version-1 list and a difference list
// that tells version-1 clients what changed since the last list they got.
//
// Everything here is a pure function or a template over the caller's lists:
// callable from any thread; the buffers belong to the caller. The network
// calls them on the service's timer thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "foundation/fast_string_a.h"

namespace plx {

// Flag bits of a member's status word that the lists read.
enum : std::uint32_t {
    clf_VisibleStatusMask = 0x3,
    clf_ListenOnly = 0x4,
    clf_Muted = 0x8,
    clf_ClientTypeMask = 0x30,
    clf_Utf8 = 0x80,
    clf_RecordChanged = 0x20000000,
    clf_StatusChanged = 0x40000000,
};

// Message type bytes of the list messages.
inline constexpr char kPLXListTypeV0 = 0x03;
inline constexpr char kPLXListTypeV1Full = static_cast<char>(0x83);
inline constexpr char kPLXListTypeCount = static_cast<char>(0x82);
inline constexpr char kPLXListTypeV1Diff = static_cast<char>(0x84);

// Where the patched characters sit inside a record.
inline constexpr int kPLXItemV0StatusOffset = 3;
inline constexpr int kPLXItemV0MuteOffset = 11;
inline constexpr int kPLXItemV1StatusLength = 2;

// Length of the difference list's header: type, speaker index, six count
// characters, CR LF.
inline constexpr int kPLXDiffHeaderLength = 11;
inline constexpr int kPLXDiffCountOffset = 3;
inline constexpr int kPLXDiffCountWidth = 6;

// The shown values of one member, in the encoding of the record being built.
struct TPLXClientListFields {
    std::uint32_t clf_Flags = 0; // the member's status word
    std::string_view clf_Country;
    std::string_view clf_City;
    std::string_view clf_BandChannel;
    std::string_view clf_CallsignOpname;
    std::string_view clf_ClientId;
    std::string_view clf_Description;
};

// The version-0 status character: "0" + visible status, or "5" + visible
// status when the member may not talk.
char PLXClientListStatusCharV0(std::uint32_t aFlags);
// The version-0 mute character: "1" muted, "0" not.
char PLXClientListMuteCharV0(std::uint32_t aFlags);
// Status bytes of the version-1 records: flags AND 0x3F for the charset
// record, AND 0xBF for the UTF-8 record (bit 7 marks a UTF-8 member).
inline std::uint8_t PLXClientListStatusV1A(std::uint32_t aFlags) {
    return static_cast<std::uint8_t>(aFlags & 0x3F);
}
inline std::uint8_t PLXClientListStatusV1U(std::uint32_t aFlags) {
    return static_cast<std::uint8_t>(aFlags & 0xBF);
}

// "<S>s</S><M>m</M><NN>..</NN><CT>..</CT><BC>..</BC><CL>d</CL><ON>..</ON>
// <ID>..</ID><DS>..</DS>" CR LF.
std::string PLXClientListItemV0(const TPLXClientListFields& aFields);
// Two upper-case hex digits of aStatus, then the fields "5" country, "6" city,
// "3" band and channel, "2" callsign and name, "8" client ID, "4" description,
// each as tag, hex length and bytes; then CR LF.
std::string PLXClientListItemV1(std::uint8_t aStatus, const TPLXClientListFields& aFields);

// Patches the status and mute characters of a version-0 record that starts at
// aOffset of aList. False, with nothing written, when the record does not lie
// inside the list.
bool PLXPatchClientListStatusV0(FastStringA& aList, std::int32_t aOffset, std::uint32_t aFlags);
// Patches the two status digits of a version-1 record at aOffset.
bool PLXPatchClientListStatusV1(FastStringA& aList, std::int32_t aOffset, std::uint8_t aStatus);

// Empties aList and writes a full-list header: aType, two zero bytes for the
// speaker index, aCount in decimal, CR LF.
void PLXStartFullList(FastStringA& aList, char aType, int aCount);
// Writes the speaker index into bytes 1 and 2, most significant first. Lists
// shorter than three bytes are left alone.
void PLXSetListSpeakerIndex(FastStringA& aList, std::uint16_t aSpeakerIndex);
// The member-count message: 0x82, aCount in decimal, CR LF.
std::string PLXCountListCommand(int aCount);

// Upper-case hex with the length prefix of the version-1 records: two digits
// below 128, else "81".."84" and the bytes of the number.
std::string PLXHexNum(std::uint32_t aValue);
// aValue preceded by its hex length.
std::string PLXHexLengthField(std::string_view aValue);

// The header line of command-channel listings: the length-prefixed network
// name (UTF-8), charset name (UTF-8) and the server's parrot hash, CR LF.
std::string PLXChannelListHeader(std::string_view aNetworkNameUTF8,
                                 std::string_view aCharsetNameUTF8, std::string_view aParrotHash);

// One member's line of a command-channel listing.
struct TPLXChannelListMember {
    int clm_Privilege = 0; // 0 to 3
    std::string_view clm_PeerName;
    std::string_view clm_EMail;
    // Per system manager: whether its answer is shown (manager in use and
    // answered) and the answer text.
    std::array<bool, 3> clm_HasAnswer{};
    std::array<std::string_view, 3> clm_Answer{};
    std::uint32_t clm_AnswExtFlags = 0;
};
// privilege digit, peer name and e-mail with length prefixes, "03", per
// manager the length-prefixed answer or "00", the extension flags in decimal,
// CR LF.
std::string PLXChannelListLine(const TPLXChannelListMember& aMember);

// ---------------------------------------------------------------------------
// The difference list.

// What one difference pass wrote.
struct TPLXDiffCounts {
    int dc_Added = 0;
    int dc_Removed = 0;
    int dc_Changed = 0;       // changed records
    int dc_StatusChanged = 0; // changed statuses
    int Entries() const { return dc_Added + dc_Removed + dc_Changed + dc_StatusChanged; }
};

// Empties aList and writes the difference header: 0x84, the speaker index,
// "000000", CR LF.
void PLXStartDiffList(FastStringA& aList, std::uint16_t aSpeakerIndex);
// Writes aEntries right-aligned (zero-filled) into the header's count field.
void PLXFinishDiffList(FastStringA& aList, int aEntries);
// The entries; positions are written as four upper-case hex digits.
void PLXAppendDiffChanged(FastStringA& aList, int aPosition, std::string_view aRecord);
void PLXAppendDiffStatus(FastStringA& aList, int aPosition, std::string_view aRecord);
void PLXAppendDiffRemoved(FastStringA& aList, int aPosition, int aCount);
void PLXAppendDiffAdded(FastStringA& aList, int aPosition, std::string_view aRecord);

// The members' side of a difference pass. TOps provides, for a member pointer
// `m` of type TItem*:
//   std::uint16_t Index(TItem* m)     1-based position at the last pass, 0 = new
//   std::uint32_t Flags(TItem* m)     status word (bits 29 and 30 read)
//   void ClearChanges(TItem* m)       clears bits 29 and 30
//   std::string_view Record(TItem* m) the version-1 record that member shows
//   void Dropped(TItem* m)            m left the sent order
//   int NewCount()                    members now, in their order
//   TItem* NewAt(int i)
//
// Walks the order last sent (aBias) against the order now, writes the entries
// into aList (header and count included) and brings aBias to the new order.
// Positions are 0-based places in the new order. A member whose index is not
// above the index of the member before it (its place in the order changed)
// is treated as removed at its old place and added at its new one, so the
// walk always ends and never drops a member that is still present without
// re-adding it; Dropped is then called for a member that is still in the
// order, and the caller must not free it for that.
template <typename TItem, typename TOps>
TPLXDiffCounts PLXDiffClientsList(TPLXObjectList<TItem>& aBias, TOps& aOps, FastStringA& aList,
                                  std::uint16_t aSpeakerIndex);

// ---------------------------------------------------------------------------

template <typename TItem, typename TOps>
TPLXDiffCounts PLXDiffClientsList(TPLXObjectList<TItem>& aBias, TOps& aOps, FastStringA& aList,
                                  std::uint16_t aSpeakerIndex) {
    TPLXDiffCounts counts;
    int entries = 0;
    PLXStartDiffList(aList, aSpeakerIndex);

    // The index each member of the new order is matched by: its last index
    // when the member really sits there in the old order and the new order
    // keeps the old one's sequence, else 0 (added).
    const int newCount = aOps.NewCount();
    const int oldCount = aBias.Count();
    std::vector<int> matchIndex(static_cast<std::size_t>(newCount), 0);
    int lastIndex = 0;
    for (int n = 0; n < newCount; ++n) {
        TItem* member = aOps.NewAt(n);
        const int index = aOps.Index(member);
        if (index > lastIndex && index <= oldCount && aBias.GetObject(index - 1) == member) {
            matchIndex[static_cast<std::size_t>(n)] = index;
            lastIndex = index;
        }
    }

    int i = 0;       // place in the new order, also the place in aBias
    int oldNext = 1; // last index of the old member now at place i of aBias
    int runStart = 0;
    int runCount = 0;
    auto flushRun = [&] {
        if (runCount == 0) {
            return;
        }
        PLXAppendDiffRemoved(aList, runStart, runCount);
        ++entries;
        runCount = 0;
    };
    auto removeOld = [&] {
        TItem* member = aBias.Pull(i);
        if (runCount == 0) {
            runStart = i;
        }
        ++runCount;
        ++counts.dc_Removed;
        ++oldNext;
        aOps.Dropped(member);
    };
    auto addNew = [&] {
        flushRun();
        TItem* member = aOps.NewAt(i);
        PLXAppendDiffAdded(aList, i, aOps.Record(member));
        ++entries;
        ++counts.dc_Added;
        aOps.ClearChanges(member);
        aBias.InsertItem(i, member);
        ++i;
    };
    auto matchNext = [&] {
        flushRun();
        TItem* member = aOps.NewAt(i);
        const std::uint32_t flags = aOps.Flags(member);
        if (flags & clf_RecordChanged) {
            PLXAppendDiffChanged(aList, i, aOps.Record(member));
            ++entries;
            ++counts.dc_Changed;
        } else if (flags & clf_StatusChanged) {
            PLXAppendDiffStatus(aList, i, aOps.Record(member));
            ++entries;
            ++counts.dc_StatusChanged;
        }
        aOps.ClearChanges(member);
        ++i;
        ++oldNext;
    };

    while (i < newCount) {
        while (i < newCount && i < aBias.Count() && matchIndex[static_cast<std::size_t>(i)] != 0 &&
               matchIndex[static_cast<std::size_t>(i)] == oldNext) {
            matchNext();
        }
        if (i >= newCount) {
            break;
        }
        int k = i;
        while (k < newCount && matchIndex[static_cast<std::size_t>(k)] == 0) {
            ++k;
        }
        const int keepFrom = k < newCount ? matchIndex[static_cast<std::size_t>(k)] : oldCount + 1;
        while (i < aBias.Count() && oldNext < keepFrom) {
            removeOld();
        }
        while (i < k) {
            addNew();
        }
    }
    while (i < aBias.Count()) {
        removeOld();
    }
    flushRun();
    PLXFinishDiffList(aList, entries);
    return counts;
}

} // namespace plx
