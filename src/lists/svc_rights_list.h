// Rights: per network, the e-mail addresses allowed on it (the access list),
// each optionally marked. With the network's connect-only-listed mode only
// listed people may log in; with talk-only-marked only marked people may
// talk. The list is keyed by the e-mail address itself (administrators list
// people who have never connected), padded to the list key.
//
// Thread contract: as the mute and block lists (reader on the service thread,
// a network's list on the timer thread); nothing here locks or logs.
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

// Fields of one rights entry.
struct TPLXSVCAccessData {
    std::int64_t acd_RegUnixTime = 0;
    std::string acd_EMailA;    // the e-mail address as given
    std::string acd_EMailSort; // list key: acd_EMailA padded with zero bytes to 4
    std::string acd_CountryANSI;
    std::string acd_CityCityPartANSI;
    std::string acd_BandChannelANSI;
    std::string acd_CallsignOpnameANSI;
    std::string acd_CountryUTF8;
    std::string acd_CityCityPartUTF8;
    std::string acd_BandChannelUTF8;
    std::string acd_CallsignOpnameUTF8;
    bool acd_Marked = false;
    std::uint8_t acd_ClientType = 2;
    bool acd_UTF8 = false;

    bool operator==(const TPLXSVCAccessData&) const = default;
};

// One line of the rights file.
struct TPLXSVCAccessRecord {
    std::string acr_NetworkNameUTF8;
    TPLXSVCAccessData acr_Data;
    int rec_Line = 0; // line number in the file, for reports
};

// One rights entry. Owned by its list.
class TPLXSVCAccess {
public:
    TPLXSVCAccess(std::string_view aNetworkNameUTF8, const TPLXSVCAccessData& aData);

    const TPLXSVCAccessData& Data() const { return f_Data; }
    const std::string& AccessRecordV0() const { return f_AccessRecordV0; }
    const std::string& AccessRecordV1() const { return f_AccessRecordV1; }
    const std::string& AccessRecordFile() const { return f_AccessRecordFile; }
    bool accMarked() const { return f_Data.acd_Marked; }
    std::int64_t accRegUnixTime() const { return f_Data.acd_RegUnixTime; }
    const std::string& Key() const { return f_Data.acd_EMailSort; }
    std::int64_t RegUnixTime() const { return f_Data.acd_RegUnixTime; }

    // Takes e-mail, key and details from the client; keeps mark and time.
    void SetFromContext(const TPLXClientDetails& aCtx);
    // SetFromContext when the details differ; returns whether it did.
    bool UpdateAccessFromContext(const TPLXClientDetails& aCtx);
    void SetRightFromData(const TPLXSVCAccessData& aData);
    // Returns false when unchanged.
    bool SetMarked(bool aMarked);

    bool IsEqualRightCtx(const TPLXClientDetails& aCtx) const;
    // Time, e-mail, details and type (not the mark).
    bool IsEqualRightData(const TPLXSVCAccessData& aData) const;

    // Checked-reference counter of the command channel (any thread).
    std::atomic<int> MemoryCheck{0};

private:
    void Rebuild();

    std::string f_NetworkNameUTF8;
    TPLXSVCAccessData f_Data;
    std::string f_AccessRecordV0;
    std::string f_AccessRecordV1;
    std::string f_AccessRecordFile;
};

// What the rights give one client.
struct TPLXRightsVerdict {
    bool Listed = false;       // the client's e-mail has an entry
    bool Differs = false;      // the entry's details differ from the client's
    bool AccessEnabled = true; // connect-only-listed off, or listed
    bool TalkEnabled = true;   // talk-only-marked off, or listed and marked
};

// One network's rights, by e-mail key and by registration time.
class TPLXSVCRightsList {
public:
    explicit TPLXSVCRightsList(std::string aNetworkNameUTF8);

    const std::string& NetworkNameUTF8() const { return f_NetworkNameUTF8; }
    int Count() const { return f_Entries.Count(); }
    bool Empty() const { return Count() == 0; }

    // The entry of an e-mail address (as given, not padded), or nullptr.
    const TPLXSVCAccess* FindEMail(std::string_view aEMailA) const;
    const TPLXSVCAccess* ByTime(int aIndex) const;

    // The rights of a client under the network's two switches.
    TPLXRightsVerdict GetRights(const TPLXClientDetails& aClient, bool aConnectOnlyListed,
                                bool aTalkOnlyMarked) const;

    // Adds an address: an existing entry is refreshed from the online client
    // (aOnline may be nullptr); a new one is made from the online client or
    // from the address alone, at aNow. Returns whether the list changed.
    bool RightsAddEmail(std::string_view aEMailA, const TPLXClientDetails* aOnline,
                        std::int64_t aNow);
    // Removes an address; returns whether it was listed.
    bool RightsDelEmail(std::string_view aEMailA);
    // Sets or clears the mark; returns whether it changed (false when not
    // listed).
    bool RightsSetMarked(std::string_view aEMailA, bool aMarked);
    // Refreshes a listed person's details when they connect; returns
    // whether the entry changed.
    bool UpdateAccessFromContext(const TPLXClientDetails& aClient);

    // A record read from a file: an existing entry is replaced only by a
    // record registered later.
    bool AddRightFromData(const TPLXSVCAccessData& aData);

    // Brings the list in line with a freshly read one. A key in both whose
    // mark differs counts as a change (the mark is taken over only with
    // aCompareAttr together with other differing data). aFresh is left empty.
    bool MergeRightsReread(TPLXSVCRightsList& aFresh, bool aCompareAttr);

    void AppendFileLines(std::vector<std::string>& rLines) const;
    // 0x07 (version 0) and 0x8B (version 1) list messages, by time.
    std::string PrepareListOfRightsV0() const;
    std::string PrepareListOfRightsV1U() const;

private:
    TPLXSVCAccess* FindMutable(std::string_view aEMailA) const;

    std::string f_NetworkNameUTF8;
    TPLXTimedEntryList<TPLXSVCAccess> f_Entries;
};

inline constexpr char kPLXListRightsV0 = 0x07;
inline constexpr char kPLXListRightsV1 = static_cast<char>(0x8B);

bool ParseAccessFileLine(std::string_view aLine, TPLXSVCAccessRecord& rRecord, std::string& rReason,
                         bool& rRepaired);

// Reads the rights file (see ReadMutesBlocksList); errors are prefixed
// "ReadRightsList: ".
TPLXDataFileRead<TPLXSVCAccessRecord>
ReadRightsList(const std::string& aFileName, std::uint64_t aSizeLimit = kPLXDataFileSizeLimit);
TPLXDataFileRead<TPLXSVCAccessRecord> ParseRightsText(std::string_view aContent,
                                                      const std::string& aFileName);

// One list per known network; unknown networks and duplicates dropped and
// reported (the later registration time stays, equal: the first read).
std::vector<std::unique_ptr<TPLXSVCRightsList>>
GroupRightsRecords(TPLXDataFileRead<TPLXSVCAccessRecord>& rRead,
                   const TPLXKnownNetworks& aNetworks);

} // namespace plx
