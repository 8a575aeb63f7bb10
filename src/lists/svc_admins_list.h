// Administrators: the clients (by client ID) who may moderate a network, with
// their details as last seen so that the list can be shown while they are
// offline. One admins file holds the lists of all networks, one line per
// administrator.
//
// Thread contract: as the mute and block lists. The reader and the grouping
// run on the service thread; a network's TPLXSVCAdminList then belongs to
// the network and is touched only on the timer thread. Nothing here locks or
// logs.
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

// Fields of one administrator.
struct TPLXSVCAdminData {
    std::int64_t add_RegUnixTime = 0; // when made; 0 unknown
    std::string add_AdmHashA;         // client ID (key)
    std::string add_CountryANSI;
    std::string add_CityCityPartANSI;
    std::string add_BandChannelANSI;
    std::string add_CallsignOpnameANSI;
    std::string add_CountryUTF8;
    std::string add_CityCityPartUTF8;
    std::string add_BandChannelUTF8;
    std::string add_CallsignOpnameUTF8;
    std::uint8_t add_ClientType = 2; // crosslink 0, gateway 1, PC 2
    bool add_UTF8 = false;           // UTF-8 forms present and valid

    bool operator==(const TPLXSVCAdminData&) const = default;
};

// One line of the admins file.
struct TPLXSVCAdminRecord {
    std::string adr_NetworkNameUTF8;
    TPLXSVCAdminData adr_Data;
    int rec_Line = 0; // line number in the file, for reports
};

// One administrator. Owned by its list.
class TPLXSVCAdmin {
public:
    TPLXSVCAdmin(std::string_view aNetworkNameUTF8, const TPLXSVCAdminData& aData);

    const TPLXSVCAdminData& Data() const { return f_Data; }
    const std::string& RecordForNetworkV0() const { return f_RecordForClientV0; }
    const std::string& RecordForNetworkV1() const { return f_RecordForClientV1; }
    const std::string& RecordForFile() const { return f_RecordForFile; }
    const std::string& AdmHashA() const { return f_Data.add_AdmHashA; }
    std::int64_t admRegUnixTime() const { return f_Data.add_RegUnixTime; }
    const std::string& Key() const { return f_Data.add_AdmHashA; }
    std::int64_t RegUnixTime() const { return f_Data.add_RegUnixTime; }

    // Takes the client's ID and details; with aNow the registration time
    // becomes aNowUnixTime, else it is kept. Rebuilds the texts.
    void SetAdminFromContext(bool aNow, std::int64_t aNowUnixTime, const TPLXClientDetails& aCtx);
    void SetAdminFromData(const TPLXSVCAdminData& aData);

    // ID, details and type equal (registration time not compared).
    bool IsEqualAdminCtx(const TPLXClientDetails& aCtx) const;
    bool IsEqualAdminData(const TPLXSVCAdminData& aData) const;

    // Checked-reference counter of the command channel (any thread).
    std::atomic<int> MemoryTest{0};

private:
    void Rebuild();

    std::string f_NetworkNameUTF8;
    TPLXSVCAdminData f_Data;
    std::string f_RecordForClientV0;
    std::string f_RecordForClientV1;
    std::string f_RecordForFile;
};

// One network's administrators, by client ID and by registration time.
class TPLXSVCAdminList {
public:
    explicit TPLXSVCAdminList(std::string aNetworkNameUTF8);

    const std::string& NetworkNameUTF8() const { return f_NetworkNameUTF8; }
    int Count() const { return f_Entries.Count(); }
    bool Empty() const { return Count() == 0; }

    const TPLXSVCAdmin* Find(std::string_view aClientId) const;
    const TPLXSVCAdmin* ByTime(int aIndex) const;

    // Whether the client is an administrator; rDiffers tells that the
    // entry's copy of its details differs from its current ones.
    bool FindAdminForClient(const TPLXClientDetails& aClient, bool& rDiffers) const;

    // An online client: an existing entry with other details is refreshed, a
    // new one is made at aNow. Returns whether the list changed.
    bool AddAdminFromClient(const TPLXClientDetails& aClient, std::int64_t aNow);
    // A record read from a file: an existing entry is replaced only by a
    // record registered later. Returns whether the list changed.
    bool AddAdminFromData(const TPLXSVCAdminData& aData);
    // Someone known only by client ID (offline): a new entry without details
    // at aNow; an existing entry stays. Returns whether the list changed.
    bool AddAdminForId(std::string_view aClientId, std::int64_t aNow);
    // Removes the administrator; returns whether it was listed.
    bool RemoveAdmin(std::string_view aClientId);

    // What a reread changed: every added or removed client is disconnected
    // by the network if online, so that it logs in with its new standing.
    using TMergeResult = TPLXTimedEntryList<TPLXSVCAdmin>::TMerge;
    TMergeResult MergeAdminsReread(TPLXSVCAdminList& aFresh, bool aCompareAttr);

    void AppendFileLines(std::vector<std::string>& rLines) const;
    // 0x06 (version 0) and 0x88 (version 1) list messages, by time.
    std::string PrepareListV0() const;
    std::string PrepareListV1() const;

private:
    std::string f_NetworkNameUTF8;
    TPLXTimedEntryList<TPLXSVCAdmin> f_Entries;
};

inline constexpr char kPLXListAdminsV0 = 0x06;
inline constexpr char kPLXListAdminsV1 = static_cast<char>(0x88);

// Parses one admins line. False with rReason when rejected; rRepaired when it
// loads but must be written back otherwise.
bool ParseAdminFileLine(std::string_view aLine, TPLXSVCAdminRecord& rRecord, std::string& rReason,
                        bool& rRepaired);

// Reads the admins file (see ReadMutesBlocksList); errors are prefixed
// "ReadAdminsList: ".
TPLXDataFileRead<TPLXSVCAdminRecord>
ReadAdminsList(const std::string& aFileName, std::uint64_t aSizeLimit = kPLXDataFileSizeLimit);
TPLXDataFileRead<TPLXSVCAdminRecord> ParseAdminsText(std::string_view aContent,
                                                     const std::string& aFileName);

// Sorts read records into one list per known network: unknown networks and
// duplicates (the later registration time stays) dropped and reported.
std::vector<std::unique_ptr<TPLXSVCAdminList>>
GroupAdminRecords(TPLXDataFileRead<TPLXSVCAdminRecord>& rRead, const TPLXKnownNetworks& aNetworks);

} // namespace plx
