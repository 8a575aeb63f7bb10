// Mutes and blocks: a network's administrators keep a client quiet (mute) or
// out (block), by client ID, for good or for a number of seconds.
//
// TPLXSVCMuteBlock is one entry with its three prepared texts (the records
// for list-format-0 and list-format-1 clients and the data file line);
// TPLXSVCMuteBlockList is one network's mute list or block list, indexed by
// client ID and ordered by registration time. The mutes file and the blocks
// file share one format: one "|"-separated line per entry of any network.
//
// Thread contract: a TPLXSVCMuteBlockList belongs to one thread at a time.
// The reader and the grouping run on the service thread, which hands finished
// per-network lists to the timer thread; from then on the network owns its
// lists and touches them only on the timer thread. Nothing here locks or
// logs: operations report what the network must do to online clients (mute,
// unmute, disconnect) and readers report dropped lines in their result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lists/svc_client_details.h"
#include "lists/svc_data_lines.h"
#include "lists/svc_timed_list.h"

namespace plx {

// Fields of one mute or block.
struct TPLXSVCMuteBlockData {
    std::int64_t mbd_RegUnixTime = 0;     // when made; 0 unknown
    std::int64_t mbd_ReleaseUnixTime = 0; // reg time + mbd_Time for a temporary entry, else 0
    std::string mbd_EMailHashA;           // client ID of the muted or blocked client (key)
    std::string mbd_CountryANSI;
    std::string mbd_CityCityPartANSI;
    std::string mbd_BandChannelANSI;
    std::string mbd_CallsignOpnameANSI;
    std::string mbd_ByAdminNameANSI;
    std::string mbd_CountryUTF8;
    std::string mbd_CityCityPartUTF8;
    std::string mbd_BandChannelUTF8;
    std::string mbd_CallsignOpnameUTF8;
    std::string mbd_ByAdminNameUTF8;
    std::string mbd_ByAdminId;       // client ID of the administrator; empty unknown
    std::int32_t mbd_Time = 0;       // seconds of a temporary entry; 0 permanent
    std::uint8_t mbd_ClientType = 2; // crosslink 0, gateway 1, PC 2
    std::uint8_t mbd_ByAdminPrivlege = kPLXPrivilegeAdmin; // user 0 .. server owner 3
    bool mbd_UTF8 = false; // the entry carries the client's UTF-8 details

    bool operator==(const TPLXSVCMuteBlockData&) const = default;
};

// One line of a mutes or blocks file.
struct TPLXSVCMuteBlockRecord {
    std::string mbr_NetworkNameUTF8;
    TPLXSVCMuteBlockData mbr_Data;
    int rec_Line = 0; // line number in the file, for reports
};

// Which list a TPLXSVCMuteBlockList is; it decides the list message types.
enum class TPLXMuteBlockKind : std::uint8_t { mbk_Mutes, mbk_Blocks };

// The network's rules for mutes and blocks (its "TempMuteBlock",
// "LevelMuteBlock" and "ExactMuteBlock" options).
struct TPLXMuteBlockRules {
    bool Temporary = true; // durations are honoured; when off every entry is permanent
    bool Level = false;    // an entry may be removed only by an equal or higher privilege
    bool Exact = false;    // an entry may be removed only by its author (between equal levels
                           // when Level is on too)
};

// Who makes or removes an entry.
struct TPLXMuteBlockIssuer {
    std::string NameANSI; // callsign
    std::string NameUTF8;
    std::string Id; // client ID
    std::uint8_t Privilege = kPLXPrivilegeAdmin;
};

// One mute or block. Owned by its list.
class TPLXSVCMuteBlock {
public:
    TPLXSVCMuteBlock(std::string_view aNetworkNameUTF8, const TPLXSVCMuteBlockData& aData);

    const TPLXSVCMuteBlockData& Data() const { return f_Data; }
    const std::string& RecordForClientV0() const { return f_RecordForClientV0; }
    const std::string& RecordForClientV1() const { return f_RecordForClientV1; }
    const std::string& RecordForFile() const { return f_RecordForFile; }
    // Decimal release time of a temporary entry, else empty.
    const std::string& ReleaseTime() const { return f_ReleaseTime; }
    bool IsTemporary() const { return f_Data.mbd_Time >= 1; }
    const std::string& Key() const { return f_Data.mbd_EMailHashA; }
    std::int64_t RegUnixTime() const { return f_Data.mbd_RegUnixTime; }

    // Takes the patient's ID and details and the given administrator data,
    // registration time and duration; rebuilds the texts.
    void SetFromContext(const TPLXClientDetails& aPatient, const TPLXMuteBlockIssuer& aBy,
                        std::int64_t aRegUnixTime, std::int32_t aTime);
    // Takes a whole data record (release time recomputed) and rebuilds the texts.
    void SetFromData(const TPLXSVCMuteBlockData& aData);

    // The client's current details (texts, type) equal the entry's copy.
    bool IsEqualMuteBlockCtx(const TPLXClientDetails& aCtx) const;
    // Registration time, details and type equal.
    bool IsEqualMuteBlockData(const TPLXSVCMuteBlockData& aData) const;

    // Checked-reference counter of the command channel (any thread).
    std::atomic<int> f_MemoryTest{0};

private:
    void Rebuild();

    std::string f_NetworkNameUTF8;
    TPLXSVCMuteBlockData f_Data;
    std::string f_RecordForClientV0;
    std::string f_RecordForClientV1;
    std::string f_RecordForFile;
    std::string f_ReleaseTime;
};

// One network's mutes or blocks: by client ID (owning) and by registration
// time (ascending, the order of the list messages).
class TPLXSVCMuteBlockList {
public:
    TPLXSVCMuteBlockList(std::string aNetworkNameUTF8, TPLXMuteBlockKind aKind);

    TPLXMuteBlockKind Kind() const { return f_Kind; }
    const std::string& NetworkNameUTF8() const { return f_NetworkNameUTF8; }
    int Count() const { return f_Entries.Count(); }
    bool Empty() const { return Count() == 0; }

    // The entry of a client ID, or nullptr.
    const TPLXSVCMuteBlock* Find(std::string_view aClientId) const;
    // The i-th entry by registration time (0 = oldest).
    const TPLXSVCMuteBlock* ByTime(int aIndex) const;

    // Whether the client has an entry; rDiffers tells that the entry's copy
    // of its details differs from its current ones.
    bool FindMuteBlockForClient(const TPLXClientDetails& aClient, bool& rDiffers) const;

    // An online patient: an existing entry whose details differ is refreshed
    // (its administrator data, duration and registration time kept); a new
    // entry is made by aBy at aNow for aTime seconds (0, or Temporary off:
    // permanent). Returns whether the list changed.
    bool AddMuteBlockFromClient(const TPLXClientDetails& aPatient, const TPLXMuteBlockIssuer& aBy,
                                std::int32_t aTime, std::int64_t aNow,
                                const TPLXMuteBlockRules& aRules);
    // A record read from a file: an existing entry is replaced only by a
    // record registered later. Returns whether the list changed.
    bool AddMuteBlockFromData(const TPLXSVCMuteBlockData& aData);
    // An offline patient known only by client ID: a new entry without
    // details is made by aBy at aNow for aTime seconds; an existing entry
    // stays as it is. Returns whether the list changed.
    bool AddMuteBlockForId(std::string_view aClientId, const TPLXMuteBlockIssuer& aBy,
                           std::int32_t aTime, std::int64_t aNow, const TPLXMuteBlockRules& aRules);

    // Whether aBy may remove the entry under the rules (true when there is
    // no entry).
    bool MayRemove(std::string_view aClientId, const TPLXMuteBlockIssuer& aBy,
                   const TPLXMuteBlockRules& aRules) const;
    // Removes the entry when MayRemove allows it; returns whether it did.
    bool RemoveMuteBlock(std::string_view aClientId, const TPLXMuteBlockIssuer& aBy,
                         const TPLXMuteBlockRules& aRules);
    // Removes an entry without rules (the command channel's own removal).
    bool RemoveMuteBlockById(std::string_view aClientId);

    // Removes every temporary entry whose release time is earlier than
    // aNow; returns the client IDs removed (for mutes the network unmutes
    // those clients).
    std::vector<std::string> ReleaseExpiredMuteBlocks(std::int64_t aNow);

    // What a reread changed: the clients to mute or disconnect (Added) and to
    // unmute (Removed).
    using TMergeResult = TPLXTimedEntryList<TPLXSVCMuteBlock>::TMerge;
    // Brings this list in line with a freshly read one: new keys added,
    // missing keys removed, and with aCompareAttr entries whose data differ
    // updated. aFresh is left empty.
    TMergeResult MergeMuteBlocksReread(TPLXSVCMuteBlockList& aFresh, bool aCompareAttr);

    // Appends the file line of every entry (by registration time).
    void AppendFileLines(std::vector<std::string>& rLines) const;
    // The list messages: version 0 (0x09 mutes, 0x08 blocks) and version 1
    // (0x87 mutes, 0x86 blocks), records by registration time.
    std::string PrepareListV0() const;
    std::string PrepareListV1() const;

private:
    std::string f_NetworkNameUTF8;
    TPLXMuteBlockKind f_Kind;
    TPLXTimedEntryList<TPLXSVCMuteBlock> f_Entries;
};

// List message type bytes.
inline constexpr char kPLXListMutesV0 = 0x09;
inline constexpr char kPLXListMutesV1 = static_cast<char>(0x87);
inline constexpr char kPLXListBlocksV0 = 0x08;
inline constexpr char kPLXListBlocksV1 = static_cast<char>(0x86);

// The reason a temporary entry whose time ran out is left out of its list:
// routine, so it is logged as information, not as a warning.
inline constexpr std::string_view kPLXTemporaryEntryExpired = "temporary entry expired";

// Parses one entry line (fields as written by RecordForFile). False, with
// rReason set, when the line is rejected; rRepaired is set when the line
// loads but must be written back in another form (repaired ID, older time
// form, bad UTF-8 details emptied); rExpired when a temporary entry is over
// at aNow.
bool ParseMuteBlockFileLine(std::string_view aLine, std::int64_t aNow,
                            TPLXSVCMuteBlockRecord& rRecord, std::string& rReason, bool& rRepaired,
                            bool& rExpired);

// Reads a mutes or blocks file; expired temporary entries are left out, and
// records of one network and client ID are folded into the one registered
// last (see TPLXDataFileRead). A missing file gives no records and Missing; a
// file that cannot be read or holds more than aSizeLimit bytes raises
// EPLXFileError with the prefix "ReadMutesBlocksList: ".
TPLXDataFileRead<TPLXSVCMuteBlockRecord>
ReadMutesBlocksList(const std::string& aFileName, std::int64_t aNow,
                    std::uint64_t aSizeLimit = kPLXDataFileSizeLimit);
// The same over a file's content (aFileName names it in the reports).
TPLXDataFileRead<TPLXSVCMuteBlockRecord>
ParseMutesBlocksText(std::string_view aContent, const std::string& aFileName, std::int64_t aNow);

// Sorts read records into one list per known network (network index order):
// a record of an unknown network is dropped; of two records for one client
// the later registration time stays (equal: the first read). Each drop is
// reported in rRead.Issues and sets rRead.Changed.
std::vector<std::unique_ptr<TPLXSVCMuteBlockList>>
GroupMuteBlockRecords(TPLXDataFileRead<TPLXSVCMuteBlockRecord>& rRead,
                      const TPLXKnownNetworks& aNetworks, TPLXMuteBlockKind aKind);

} // namespace plx
