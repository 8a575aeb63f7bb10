// Mutes and blocks: entries, per-network lists, the file line parser and the
// reader.
#include "lists/svc_muteblock_list.h"

#include <limits>

#include "foundation/inifile_utf8.h"
#include "lists/svc_data_read.h"
#include "protocol/client_id.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Fields of a mutes or blocks line.
enum : std::size_t {
    // Field order of a mutes or blocks line, the same order FileLine writes: network, client ID,
    // five ANSI hex texts, client type, registration time, five UTF-8 hex texts, privilege,
    // administrator ID and duration. mbf_Count is 17.
    mbf_Network,
    mbf_Id,
    mbf_AdminANSI,
    mbf_CountryANSI,
    mbf_CityANSI,
    mbf_BandANSI,
    mbf_CallsignANSI,
    mbf_ClientType,
    mbf_RegTime,
    mbf_AdminUTF8,
    mbf_CountryUTF8,
    mbf_CityUTF8,
    mbf_BandUTF8,
    mbf_CallsignUTF8,
    mbf_Privilege,
    mbf_AdminId,
    mbf_Time,
    mbf_Count,
};

// A temporary entry is released at its registration time plus its duration. For example,
// registration 1000 and duration 600 give 1600. A duration below 1 means permanent, and the result
// is then 0.
std::int64_t ReleaseOf(const TPLXSVCMuteBlockData& aData) {
    return aData.mbd_Time >= 1 ? aData.mbd_RegUnixTime + aData.mbd_Time : 0;
}

// Compares only the client's ANSI and UTF-8 texts and its client type. The client ID, the UTF-8
// flag, the registration time and the administrator fields are not compared.
bool SameDetails(const TPLXSVCMuteBlockData& aData, const TPLXClientDetails& aCtx) {
    return aData.mbd_CountryANSI == aCtx.CountryANSI &&
           aData.mbd_CityCityPartANSI == aCtx.CityCityPartANSI &&
           aData.mbd_BandChannelANSI == aCtx.BandChannelANSI &&
           aData.mbd_CallsignOpnameANSI == aCtx.CallsignOpnameANSI &&
           aData.mbd_ClientType == aCtx.ClientType && aData.mbd_CountryUTF8 == aCtx.CountryUTF8 &&
           aData.mbd_CityCityPartUTF8 == aCtx.CityCityPartUTF8 &&
           aData.mbd_BandChannelUTF8 == aCtx.BandChannelUTF8 &&
           aData.mbd_CallsignOpnameUTF8 == aCtx.CallsignOpnameUTF8;
}

// The client details an entry holds a copy of.
TPLXClientDetails DetailsOf(const TPLXSVCMuteBlockData& aData) {
    // Builds client details from stored data so that IsEqualMuteBlockData can reuse SameDetails.
    TPLXClientDetails details;
    details.CliHashA = aData.mbd_EMailHashA;
    details.CountryANSI = aData.mbd_CountryANSI;
    details.CityCityPartANSI = aData.mbd_CityCityPartANSI;
    details.BandChannelANSI = aData.mbd_BandChannelANSI;
    details.CallsignOpnameANSI = aData.mbd_CallsignOpnameANSI;
    details.CountryUTF8 = aData.mbd_CountryUTF8;
    details.CityCityPartUTF8 = aData.mbd_CityCityPartUTF8;
    details.BandChannelUTF8 = aData.mbd_BandChannelUTF8;
    details.CallsignOpnameUTF8 = aData.mbd_CallsignOpnameUTF8;
    details.ClientType = aData.mbd_ClientType;
    details.UTF8 = aData.mbd_UTF8;
    return details;
}

// Every text field is written as hex, so a '|' inside a name cannot split the line. The client ID,
// client type and administrator ID are written as they are.
std::string FileLine(std::string_view aNetworkNameUTF8, const TPLXSVCMuteBlockData& aData) {
    std::string line(aNetworkNameUTF8);
    const auto field = [&line](std::string_view aValue) {
        line += '|';
        line += aValue;
    };
    field(aData.mbd_EMailHashA);
    for (const std::string* text :
         {&aData.mbd_ByAdminNameANSI, &aData.mbd_CountryANSI, &aData.mbd_CityCityPartANSI,
          &aData.mbd_BandChannelANSI, &aData.mbd_CallsignOpnameANSI})
        field(PLXHexBytes(*text));
    field(std::to_string(aData.mbd_ClientType));
    field(PLXFormatRegTime(aData.mbd_RegUnixTime));
    for (const std::string* text :
         {&aData.mbd_ByAdminNameUTF8, &aData.mbd_CountryUTF8, &aData.mbd_CityCityPartUTF8,
          &aData.mbd_BandChannelUTF8, &aData.mbd_CallsignOpnameUTF8})
        field(PLXHexBytes(*text));
    field(std::to_string(aData.mbd_ByAdminPrivlege));
    field(aData.mbd_ByAdminId);
    // A duration that is not positive is written as an empty field, which ReadAdminAndTime reads
    // back as permanent.
    field(aData.mbd_Time > 0 ? std::to_string(aData.mbd_Time) : std::string());
    line += "\r\n";
    return line;
}

// Tagged record for version 0 clients, built from ANSI texts only. The RT release time is added
// only for a temporary entry.
std::string RecordV0(const TPLXSVCMuteBlockData& aData, const std::string& aReleaseTime) {
    std::string out;
    PLXAppendTaggedElement(out, "AI", aData.mbd_ByAdminNameANSI);
    PLXAppendTaggedElement(out, "NN", aData.mbd_CountryANSI);
    PLXAppendTaggedElement(out, "CT", aData.mbd_CityCityPartANSI);
    PLXAppendTaggedElement(out, "BC", aData.mbd_BandChannelANSI);
    PLXAppendTaggedElement(out, "CM", std::to_string(aData.mbd_ClientType));
    PLXAppendTaggedElement(out, "ON", aData.mbd_CallsignOpnameANSI);
    PLXAppendTaggedElement(out, "ID", aData.mbd_EMailHashA);
    if (!aReleaseTime.empty())
        PLXAppendTaggedElement(out, "RT", aReleaseTime);
    out += "\r\n";
    return out;
}

// The version 1 record starts with the UTF-8 flag character, then the client type as a single
// character offset from '0'. The client texts come from the UTF-8 or the ANSI copies according to
// the flag.
std::string RecordV1(const TPLXSVCMuteBlockData& aData, const std::string& aReleaseTime) {
    const bool utf8 = aData.mbd_UTF8;
    std::string out(1, utf8 ? '1' : '0');
    out += static_cast<char>('0' + aData.mbd_ClientType);
    PLXAppendRecordFieldV1(out, '9', aData.mbd_ByAdminNameANSI);
    // The ANSI administrator name is always sent; its UTF-8 copy is added only on a UTF-8 entry.
    if (utf8)
        PLXAppendRecordFieldV1(out, 'A', aData.mbd_ByAdminNameUTF8);
    PLXAppendRecordFieldV1(out, '5', utf8 ? aData.mbd_CountryUTF8 : aData.mbd_CountryANSI);
    PLXAppendRecordFieldV1(out, '6',
                           utf8 ? aData.mbd_CityCityPartUTF8 : aData.mbd_CityCityPartANSI);
    PLXAppendRecordFieldV1(out, '3', utf8 ? aData.mbd_BandChannelUTF8 : aData.mbd_BandChannelANSI);
    PLXAppendRecordFieldV1(out, '2',
                           utf8 ? aData.mbd_CallsignOpnameUTF8 : aData.mbd_CallsignOpnameANSI);
    PLXAppendRecordFieldV1(out, '8', aData.mbd_EMailHashA);
    // The registration time is sent as decimal Unix seconds.
    PLXAppendRecordFieldV1(out, 'C', std::to_string(aData.mbd_RegUnixTime));
    if (!aReleaseTime.empty())
        PLXAppendRecordFieldV1(out, 'B', aReleaseTime);
    out += "\r\n";
    return out;
}

// The UTF-8 details of a read line: when a client detail is not valid UTF-8,
// all five UTF-8 texts are emptied; an administrator name that is not is
// emptied alone.
void CheckUtf8Details(TPLXSVCMuteBlockData& rData, std::string& rReason, bool& rRepaired) {
    // rRepaired is cleared first so that only PLXCheckUtf8Details' own repair is seen here; the
    // earlier value is ORed back in at the end.
    const bool repairedBefore = rRepaired;
    rRepaired = false;
    rData.mbd_UTF8 =
        PLXCheckUtf8Details({&rData.mbd_CountryUTF8, &rData.mbd_CityCityPartUTF8,
                             &rData.mbd_BandChannelUTF8, &rData.mbd_CallsignOpnameUTF8},
                            rReason, rRepaired);
    // When the client texts were emptied as invalid, the UTF-8 administrator name is emptied
    // together with them.
    if (rRepaired)
        rData.mbd_ByAdminNameUTF8.clear();
    if (!PLXIsValidUtf8(rData.mbd_ByAdminNameUTF8)) {
        rData.mbd_ByAdminNameUTF8.clear();
        rReason = "administrator name is not valid UTF-8, emptied";
        rRepaired = true;
    }
    rRepaired = rRepaired || repairedBefore;
}

// Fields 14 to 16: privilege, administrator ID, duration.
void ReadAdminAndTime(const std::vector<std::string_view>& aFields, TPLXSVCMuteBlockData& rData,
                      std::string& rReason, bool& rRepaired) {
    // A missing privilege is silently taken as kPLXPrivilegeAdmin. A present but unparsable or
    // out-of-range value is taken the same way, but it also marks the line repaired.
    std::int32_t privilege = -1;
    const std::string_view privText = PLXFieldAt(aFields, mbf_Privilege);
    if (!PLXParseDecimal32(privText, privilege) || privilege < 0 ||
        privilege > kPLXClientPrivilegeMax) {
        privilege = kPLXPrivilegeAdmin;
        if (!privText.empty()) {
            rReason = "invalid administrator privilege, taken as 1";
            rRepaired = true;
        }
    }
    rData.mbd_ByAdminPrivlege = static_cast<std::uint8_t>(privilege);

    std::string adminId(PLXFieldAt(aFields, mbf_AdminId));
    bool changed = false;
    // An administrator ID that NormalizeClientId rejects is emptied. Both a normalised and an
    // emptied ID are reported as repaired.
    if (!adminId.empty() && !NormalizeClientId(adminId, changed)) {
        adminId.clear();
        changed = true;
    }
    if (changed) {
        rReason = "administrator ID repaired or emptied";
        rRepaired = true;
    }
    rData.mbd_ByAdminId = std::move(adminId);

    // A duration longer than the field holds stays temporary: the longest
    // the field holds, not "permanent".
    const std::string_view timeText = PLXFieldAt(aFields, mbf_Time);
    constexpr std::int64_t kLongest = std::numeric_limits<std::int32_t>::max();
    std::int64_t given = 0;
    // Negative durations down to the int32 minimum pass this check. Only unparsable text or a
    // smaller value is reset to permanent.
    if (!timeText.empty() &&
        (!PLXParseDecimal64(timeText, given) || given < std::numeric_limits<std::int32_t>::min())) {
        given = 0;
        rReason = "invalid duration, taken as permanent";
        rRepaired = true;
    }
    const auto time = static_cast<std::int32_t>(LimitDuration(given, kLongest));
    // A positive duration that LimitDuration changed is reported as cut to kLongest, which is
    // 2147483647 seconds, rather than made permanent.
    if (time != given && given > 0) {
        rReason = "duration longer than " + std::to_string(kLongest) + " seconds, taken as " +
                  std::to_string(kLongest);
        rRepaired = true;
    }
    // A duration is stored only when it is positive and a registration time exists, because the
    // release time is computed from both. For example, registration 0 with duration 600 is
    // reported and stays unstored.
    if (time > 0 && rData.mbd_RegUnixTime != 0) {
        rData.mbd_Time = time;
    } else if (!timeText.empty() && time != 0) {
        rReason = "duration without registration time, taken as permanent";
        rRepaired = true;
    }
    // Computed last, after mbd_Time and mbd_RegUnixTime are final.
    rData.mbd_ReleaseUnixTime = ReleaseOf(rData);
}

} // namespace

// ---------------------------------------------------------------------------

TPLXSVCMuteBlock::TPLXSVCMuteBlock(std::string_view aNetworkNameUTF8,
                                   const TPLXSVCMuteBlockData& aData)
    : f_NetworkNameUTF8(aNetworkNameUTF8) {
    // Going through SetFromData fills the release time and the cached record strings at
    // construction.
    SetFromData(aData);
}

// Builds entry data from the client's details and the issuer. A duration that is not positive is
// stored as 0, which makes the entry permanent.
void TPLXSVCMuteBlock::SetFromContext(const TPLXClientDetails& aPatient,
                                      const TPLXMuteBlockIssuer& aBy, std::int64_t aRegUnixTime,
                                      std::int32_t aTime) {
    TPLXSVCMuteBlockData data;
    data.mbd_RegUnixTime = aRegUnixTime;
    data.mbd_EMailHashA = aPatient.CliHashA;
    data.mbd_CountryANSI = aPatient.CountryANSI;
    data.mbd_CityCityPartANSI = aPatient.CityCityPartANSI;
    data.mbd_BandChannelANSI = aPatient.BandChannelANSI;
    data.mbd_CallsignOpnameANSI = aPatient.CallsignOpnameANSI;
    data.mbd_ByAdminNameANSI = aBy.NameANSI;
    data.mbd_CountryUTF8 = aPatient.CountryUTF8;
    data.mbd_CityCityPartUTF8 = aPatient.CityCityPartUTF8;
    data.mbd_BandChannelUTF8 = aPatient.BandChannelUTF8;
    data.mbd_CallsignOpnameUTF8 = aPatient.CallsignOpnameUTF8;
    data.mbd_ByAdminNameUTF8 = aBy.NameUTF8;
    data.mbd_ByAdminId = aBy.Id;
    data.mbd_Time = aTime > 0 ? aTime : 0;
    data.mbd_ClientType = aPatient.ClientType;
    data.mbd_ByAdminPrivlege = aBy.Privilege;
    data.mbd_UTF8 = aPatient.UTF8;
    SetFromData(data);
}

// Every change of data passes through here, so the release time and the four cached strings always
// match f_Data.
void TPLXSVCMuteBlock::SetFromData(const TPLXSVCMuteBlockData& aData) {
    f_Data = aData;
    f_Data.mbd_ReleaseUnixTime = ReleaseOf(f_Data);
    Rebuild();
}

bool TPLXSVCMuteBlock::IsEqualMuteBlockCtx(const TPLXClientDetails& aCtx) const {
    return SameDetails(f_Data, aCtx);
}

bool TPLXSVCMuteBlock::IsEqualMuteBlockData(const TPLXSVCMuteBlockData& aData) const {
    // Unlike IsEqualMuteBlockCtx, this also requires the same registration time.
    return f_Data.mbd_RegUnixTime == aData.mbd_RegUnixTime && SameDetails(f_Data, DetailsOf(aData));
}

void TPLXSVCMuteBlock::Rebuild() {
    // The release time text is empty for a permanent entry, so RecordV0 and RecordV1 leave out
    // their release field.
    f_ReleaseTime = IsTemporary() ? std::to_string(f_Data.mbd_ReleaseUnixTime) : std::string();
    f_RecordForClientV0 = RecordV0(f_Data, f_ReleaseTime);
    f_RecordForClientV1 = RecordV1(f_Data, f_ReleaseTime);
    f_RecordForFile = FileLine(f_NetworkNameUTF8, f_Data);
}

// ---------------------------------------------------------------------------

TPLXSVCMuteBlockList::TPLXSVCMuteBlockList(std::string aNetworkNameUTF8, TPLXMuteBlockKind aKind)
    : f_NetworkNameUTF8(std::move(aNetworkNameUTF8)), f_Kind(aKind) {}

const TPLXSVCMuteBlock* TPLXSVCMuteBlockList::Find(std::string_view aClientId) const {
    return f_Entries.Find(aClientId);
}

const TPLXSVCMuteBlock* TPLXSVCMuteBlockList::ByTime(int aIndex) const {
    return f_Entries.ByTime(aIndex);
}

bool TPLXSVCMuteBlockList::FindMuteBlockForClient(const TPLXClientDetails& aClient,
                                                  bool& rDiffers) const {
    rDiffers = false;
    // Looks up by the client's ID. rDiffers reports that the entry exists but holds details that
    // differ from the client's current ones.
    const TPLXSVCMuteBlock* entry = Find(aClient.CliHashA);
    if (entry == nullptr)
        return false;
    rDiffers = !entry->IsEqualMuteBlockCtx(aClient);
    return true;
}

bool TPLXSVCMuteBlockList::AddMuteBlockFromClient(const TPLXClientDetails& aPatient,
                                                  const TPLXMuteBlockIssuer& aBy,
                                                  std::int32_t aTime, std::int64_t aNow,
                                                  const TPLXMuteBlockRules& aRules) {
    // An existing entry with the same details is left unchanged and returns false. When the
    // details differ, only they are refreshed; the old issuer, registration time and duration are
    // kept, and aBy, aTime and aNow are unused.
    if (TPLXSVCMuteBlock* entry = f_Entries.Find(aPatient.CliHashA)) {
        if (entry->IsEqualMuteBlockCtx(aPatient))
            return false;
        const TPLXSVCMuteBlockData& old = entry->Data();
        const TPLXMuteBlockIssuer by{old.mbd_ByAdminNameANSI, old.mbd_ByAdminNameUTF8,
                                     old.mbd_ByAdminId, old.mbd_ByAdminPrivlege};
        entry->SetFromContext(aPatient, by, old.mbd_RegUnixTime, old.mbd_Time);
        return true;
    }
    auto entry = std::make_unique<TPLXSVCMuteBlock>(f_NetworkNameUTF8, TPLXSVCMuteBlockData{});
    // When aRules.Temporary is off, the duration is forced to 0, so every new entry is permanent.
    entry->SetFromContext(aPatient, aBy, aNow, aRules.Temporary ? aTime : 0);
    f_Entries.Insert(std::move(entry));
    return true;
}

bool TPLXSVCMuteBlockList::AddMuteBlockForId(std::string_view aClientId,
                                             const TPLXMuteBlockIssuer& aBy, std::int32_t aTime,
                                             std::int64_t aNow, const TPLXMuteBlockRules& aRules) {
    // Unlike AddMuteBlockFromClient, an ID already in the list returns false rather than
    // refreshing the entry's details.
    if (f_Entries.Find(aClientId) != nullptr)
        return false;
    return AddMuteBlockFromClient(PLXClientDetailsOfId(aClientId), aBy, aTime, aNow, aRules);
}

bool TPLXSVCMuteBlockList::AddMuteBlockFromData(const TPLXSVCMuteBlockData& aData) {
    if (TPLXSVCMuteBlock* entry = f_Entries.Find(aData.mbd_EMailHashA)) {
        // Only a strictly newer registration time replaces an existing entry. ReTime is called
        // because the entry's registration time changed.
        if (aData.mbd_RegUnixTime <= entry->RegUnixTime())
            return false;
        entry->SetFromData(aData);
        f_Entries.ReTime(entry);
        return true;
    }
    f_Entries.Insert(std::make_unique<TPLXSVCMuteBlock>(f_NetworkNameUTF8, aData));
    return true;
}

bool TPLXSVCMuteBlockList::MayRemove(std::string_view aClientId, const TPLXMuteBlockIssuer& aBy,
                                     const TPLXMuteBlockRules& aRules) const {
    const TPLXSVCMuteBlock* entry = Find(aClientId);
    if (entry == nullptr)
        return true;
    const std::uint8_t entryLevel = entry->Data().mbd_ByAdminPrivlege;
    // With the Level rule, an issuer below the entry's privilege may not remove it. For example,
    // entry privilege 3 and issuer privilege 2 are refused.
    if (aRules.Level && entryLevel > aBy.Privilege)
        return false;
    // With the Exact rule, only the administrator ID that created the entry may remove it. When
    // Level is also on, this applies only at equal privilege, so a higher privilege overrides it.
    const bool exactApplies = aRules.Exact && (!aRules.Level || entryLevel == aBy.Privilege);
    return !exactApplies || entry->Data().mbd_ByAdminId == aBy.Id;
}

bool TPLXSVCMuteBlockList::RemoveMuteBlock(std::string_view aClientId,
                                           const TPLXMuteBlockIssuer& aBy,
                                           const TPLXMuteBlockRules& aRules) {
    return MayRemove(aClientId, aBy, aRules) && f_Entries.Erase(aClientId);
}

bool TPLXSVCMuteBlockList::RemoveMuteBlockById(std::string_view aClientId) {
    return f_Entries.Erase(aClientId);
}

std::vector<std::string> TPLXSVCMuteBlockList::ReleaseExpiredMuteBlocks(std::int64_t aNow) {
    std::vector<std::string> released;
    // Walks the entries by time index from the last down to 0.
    for (int i = f_Entries.Count() - 1; i >= 0; --i) {
        const TPLXSVCMuteBlock* entry = f_Entries.ByTime(i);
        // An entry is released only when it is temporary and its release time is strictly before
        // aNow. A release time equal to aNow is kept.
        if (!entry->IsTemporary() || entry->Data().mbd_ReleaseUnixTime >= aNow)
            continue;
        // The key is copied into the result first, and that copy is passed to Erase, which removes
        // the entry.
        released.push_back(entry->Key());
        f_Entries.Erase(released.back());
    }
    return released;
}

TPLXSVCMuteBlockList::TMergeResult
TPLXSVCMuteBlockList::MergeMuteBlocksReread(TPLXSVCMuteBlockList& aFresh, bool aCompareAttr) {
    // Fresh entries missing here are added through AddMuteBlockFromData, so its newer-registration
    // rule applies. An existing entry is replaced only when aCompareAttr is set and its details or
    // registration time differ.
    return f_Entries.MergeFrom(
        aFresh.f_Entries,
        [this](const TPLXSVCMuteBlock& aNew) { return AddMuteBlockFromData(aNew.Data()); },
        [aCompareAttr](TPLXSVCMuteBlock& rOwn, const TPLXSVCMuteBlock& aNew) {
            if (!aCompareAttr || rOwn.IsEqualMuteBlockData(aNew.Data()))
                return false;
            rOwn.SetFromData(aNew.Data());
            return true;
        });
}

void TPLXSVCMuteBlockList::AppendFileLines(std::vector<std::string>& rLines) const {
    // File lines are appended in the list's time order.
    f_Entries.AppendByTime(rLines,
                           [](const TPLXSVCMuteBlock& aEntry) { return aEntry.RecordForFile(); });
}

std::string TPLXSVCMuteBlockList::PrepareListV0() const {
    // The list kind chooses between the mutes and the blocks message code.
    return f_Entries.ListMessage(f_Kind == TPLXMuteBlockKind::mbk_Mutes ? kPLXListMutesV0
                                                                        : kPLXListBlocksV0,
                                 [](const TPLXSVCMuteBlock& aEntry) -> const std::string& {
                                     return aEntry.RecordForClientV0();
                                 });
}

std::string TPLXSVCMuteBlockList::PrepareListV1() const {
    return f_Entries.ListMessage(f_Kind == TPLXMuteBlockKind::mbk_Mutes ? kPLXListMutesV1
                                                                        : kPLXListBlocksV1,
                                 [](const TPLXSVCMuteBlock& aEntry) -> const std::string& {
                                     return aEntry.RecordForClientV1();
                                 });
}

// ---------------------------------------------------------------------------

bool ParseMuteBlockFileLine(std::string_view aLine, std::int64_t aNow,
                            TPLXSVCMuteBlockRecord& rRecord, std::string& rReason, bool& rRepaired,
                            bool& rExpired) {
    // Cleared first so that every path except expiry leaves it false.
    rExpired = false;
    const auto fields = PLXSplitDataFields(aLine, mbf_Count);
    TPLXSVCMuteBlockData& data = rRecord.mbr_Data;
    // A bad network name or client ID drops the whole line.
    if (!PLXReadNetworkNameField(fields, mbf_Network, rRecord.mbr_NetworkNameUTF8, rReason) ||
        !PLXReadClientIdField(fields, mbf_Id, data.mbd_EMailHashA, rReason, rRepaired))
        return false;
    const std::pair<std::size_t, std::string*> texts[] = {
        {mbf_AdminANSI, &data.mbd_ByAdminNameANSI},
        {mbf_CountryANSI, &data.mbd_CountryANSI},
        {mbf_CityANSI, &data.mbd_CityCityPartANSI},
        {mbf_BandANSI, &data.mbd_BandChannelANSI},
        {mbf_CallsignANSI, &data.mbd_CallsignOpnameANSI},
        {mbf_AdminUTF8, &data.mbd_ByAdminNameUTF8},
        {mbf_CountryUTF8, &data.mbd_CountryUTF8},
        {mbf_CityUTF8, &data.mbd_CityCityPartUTF8},
        {mbf_BandUTF8, &data.mbd_BandChannelUTF8},
        {mbf_CallsignUTF8, &data.mbd_CallsignOpnameUTF8},
    };
    // Any hex field that fails to read drops the whole line.
    for (const auto& [index, text] : texts) {
        if (!PLXReadHexField(fields, index, *text, rReason))
            return false;
    }
    if (!PLXReadClientTypeField(fields, mbf_ClientType, data.mbd_ClientType, rReason))
        return false;
    // The registration time is read before ReadAdminAndTime, which needs it to accept a duration
    // and compute the release time.
    data.mbd_RegUnixTime = PLXReadRegTimeField(fields, mbf_RegTime, rReason, rRepaired);
    CheckUtf8Details(data, rReason, rRepaired);
    ReadAdminAndTime(fields, data, rReason, rRepaired);
    // A temporary entry already past its release time is dropped as expired. For example,
    // registration 1000, duration 600 and aNow 2000 give release 1600, which is below 2000.
    if (data.mbd_Time >= 1 && data.mbd_ReleaseUnixTime < aNow) {
        rExpired = true;
        rReason = kPLXTemporaryEntryExpired;
        return false;
    }
    return true;
}

namespace {

// Captures aNow for the generic reader's four-argument parser signature. The expired flag is
// discarded, but rReason still says kPLXTemporaryEntryExpired.
auto LineParserAt(std::int64_t aNow) {
    return [aNow](std::string_view aLine, TPLXSVCMuteBlockRecord& rRecord, std::string& rReason,
                  bool& rRepaired) {
        bool expired = false;
        return ParseMuteBlockFileLine(aLine, aNow, rRecord, rReason, rRepaired, expired);
    };
}

const std::string& NetworkOf(const TPLXSVCMuteBlockRecord& aRecord) {
    return aRecord.mbr_NetworkNameUTF8;
}

const std::string& ClientIdOf(const TPLXSVCMuteBlockRecord& aRecord) {
    return aRecord.mbr_Data.mbd_EMailHashA;
}

std::int64_t RegTimeOf(const TPLXSVCMuteBlockRecord& aRecord) {
    return aRecord.mbr_Data.mbd_RegUnixTime;
}

// Mutes and blocks records are folded by network, client ID and registration time.
constexpr TPLXRecordFold<TPLXSVCMuteBlockRecord> kFold{NetworkOf, ClientIdOf, RegTimeOf};

} // namespace

TPLXDataFileRead<TPLXSVCMuteBlockRecord>
ParseMutesBlocksText(std::string_view aContent, const std::string& aFileName, std::int64_t aNow) {
    return PLXParseDataText(aContent, aFileName, false, kFold, LineParserAt(aNow));
}

TPLXDataFileRead<TPLXSVCMuteBlockRecord>
ReadMutesBlocksList(const std::string& aFileName, std::int64_t aNow, std::uint64_t aSizeLimit) {
    return PLXReadDataText(aFileName, "ReadMutesBlocksList: ", false, aSizeLimit, kFold,
                           LineParserAt(aNow));
}

std::vector<std::unique_ptr<TPLXSVCMuteBlockList>>
GroupMuteBlockRecords(TPLXDataFileRead<TPLXSVCMuteBlockRecord>& rRead,
                      const TPLXKnownNetworks& aNetworks, TPLXMuteBlockKind aKind) {
    return PLXGroupRecords<TPLXSVCMuteBlockList>(
        rRead, aNetworks, kFold,
        [aKind](const std::string& aName) {
            // Creates each network's list, of the given kind, when it is first needed.
            return std::make_unique<TPLXSVCMuteBlockList>(aName, aKind);
        },
        [](TPLXSVCMuteBlockList& rList, const TPLXSVCMuteBlockRecord& aRecord) {
            // Reports whether this is the first record for its client ID in the list. A second
            // record replaces the first only when it has a later registration time, as
            // AddMuteBlockFromData decides.
            const bool first = rList.Find(aRecord.mbr_Data.mbd_EMailHashA) == nullptr;
            rList.AddMuteBlockFromData(aRecord.mbr_Data);
            return first;
        });
}

} // namespace plx
