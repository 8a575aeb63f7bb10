// Rights: entries, per-network lists, the file line parser and the reader.
#include "lists/svc_rights_list.h"

#include "foundation/classes.h"
#include "lists/svc_data_read.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Fields of a rights line.
enum : std::size_t {
    // Field order matches FileLine. acf_Count (13) is the split limit given to PLXSplitDataFields.
    acf_Network,
    acf_Mark,
    acf_EMail,
    acf_CountryANSI,
    acf_CityANSI,
    acf_BandANSI,
    acf_CallsignANSI,
    acf_ClientType,
    acf_RegTime,
    acf_CountryUTF8,
    acf_CityUTF8,
    acf_BandUTF8,
    acf_CallsignUTF8,
    acf_Count,
};
// The minimum is network name, mark and e-mail; the details and time may be absent.
constexpr std::size_t kRightsMinFields = 3;

// The details part of an entry (e-mail, texts, type, UTF-8 flag) from a client;
// mark and time are the caller's.
void TakeDetails(TPLXSVCAccessData& rData, const TPLXClientDetails& aCtx) {
    // Copies only the details. The e-mail, its sort key, the mark and the registration time are
    // left as they were.
    rData.acd_CountryANSI = aCtx.CountryANSI;
    rData.acd_CityCityPartANSI = aCtx.CityCityPartANSI;
    rData.acd_BandChannelANSI = aCtx.BandChannelANSI;
    rData.acd_CallsignOpnameANSI = aCtx.CallsignOpnameANSI;
    rData.acd_CountryUTF8 = aCtx.CountryUTF8;
    rData.acd_CityCityPartUTF8 = aCtx.CityCityPartUTF8;
    rData.acd_BandChannelUTF8 = aCtx.BandChannelUTF8;
    rData.acd_CallsignOpnameUTF8 = aCtx.CallsignOpnameUTF8;
    rData.acd_ClientType = aCtx.ClientType;
    rData.acd_UTF8 = aCtx.UTF8;
}

// Equal apart from registration time, mark and UTF-8 flag.
bool SameDetails(const TPLXSVCAccessData& a, const TPLXSVCAccessData& b) {
    // The sort key is copied over as well, but the e-mail itself is still compared. So a change of
    // only the registration time, the mark or the UTF-8 flag counts as the same details.
    TPLXSVCAccessData left = a;
    left.acd_RegUnixTime = b.acd_RegUnixTime;
    left.acd_Marked = b.acd_Marked;
    left.acd_UTF8 = b.acd_UTF8;
    left.acd_EMailSort = b.acd_EMailSort;
    return left == b;
}

// Every other field keeps its default.
TPLXSVCAccessData DataOfEMail(std::string_view aEMailA) {
    TPLXSVCAccessData data;
    data.acd_EMailA = std::string(aEMailA);
    data.acd_EMailSort = PLXSortKey(aEMailA);
    return data;
}

// Order: name, mark, e-mail and four ANSI texts in hex, client type in decimal, registration time,
// four UTF-8 texts in hex, then a trailing "|" and CR LF.
std::string FileLine(std::string_view aNetworkNameUTF8, const TPLXSVCAccessData& aData) {
    std::string line(aNetworkNameUTF8);
    // In the file, "1" means marked; the client records use the opposite digit (see MarkDigit).
    line += aData.acd_Marked ? "|1" : "|0";
    for (const std::string* text :
         {&aData.acd_EMailA, &aData.acd_CountryANSI, &aData.acd_CityCityPartANSI,
          &aData.acd_BandChannelANSI, &aData.acd_CallsignOpnameANSI}) {
        line += '|';
        line += PLXHexBytes(*text);
    }
    line += '|';
    line += std::to_string(aData.acd_ClientType);
    line += '|';
    line += PLXFormatRegTime(aData.acd_RegUnixTime);
    for (const std::string* text : {&aData.acd_CountryUTF8, &aData.acd_CityCityPartUTF8,
                                    &aData.acd_BandChannelUTF8, &aData.acd_CallsignOpnameUTF8}) {
        line += '|';
        line += PLXHexBytes(*text);
    }
    line += "|\r\n";
    return line;
}

// "0" for a marked entry, "1" for an unmarked one.
std::string MarkDigit(const TPLXSVCAccessData& aData) {
    // This is the inverse of the file's mark digit. Example: a marked entry writes "1" to the file
    // but sends "0" to clients.
    return aData.acd_Marked ? "0" : "1";
}

std::string RecordV0(const TPLXSVCAccessData& aData) {
    std::string out;
    PLXAppendTaggedElement(out, "AI", MarkDigit(aData));
    PLXAppendTaggedElement(out, "NN", aData.acd_CountryANSI);
    PLXAppendTaggedElement(out, "CT", aData.acd_CityCityPartANSI);
    PLXAppendTaggedElement(out, "BC", aData.acd_BandChannelANSI);
    PLXAppendTaggedElement(out, "ON", aData.acd_CallsignOpnameANSI);
    PLXAppendTaggedElement(out, "ID", aData.acd_EMailA);
    out += "\r\n";
    return out;
}

std::string RecordV1(const TPLXSVCAccessData& aData) {
    const bool utf8 = aData.acd_UTF8;
    // The lead digit tells whether the four texts below come from the UTF-8 set ("1") or the
    // charset set ("0"). The two sets are never mixed.
    std::string out(utf8 ? "1" : "0");
    out += MarkDigit(aData);
    PLXAppendRecordFieldV1(out, '5', utf8 ? aData.acd_CountryUTF8 : aData.acd_CountryANSI, true);
    PLXAppendRecordFieldV1(out, '6', utf8 ? aData.acd_CityCityPartUTF8 : aData.acd_CityCityPartANSI,
                           true);
    PLXAppendRecordFieldV1(out, '3', utf8 ? aData.acd_BandChannelUTF8 : aData.acd_BandChannelANSI,
                           true);
    PLXAppendRecordFieldV1(
        out, '2', utf8 ? aData.acd_CallsignOpnameUTF8 : aData.acd_CallsignOpnameANSI, true);
    PLXAppendRecordFieldV1(out, '0', aData.acd_EMailA, true);
    // The version-1 record carries the registration time as plain decimal seconds, not in
    // PLXFormatRegTime's file form.
    PLXAppendRecordFieldV1(out, 'C', std::to_string(aData.acd_RegUnixTime), true);
    out += "\r\n";
    return out;
}

// Field 1: empty is unmarked; exactly one character other than "0" is marked.
bool ReadMark(std::string_view aField, std::string& rReason, bool& rRepaired) {
    // Examples: "1" gives marked; "0" and "" give unmarked with no repair. "x" gives marked and is
    // repaired; "10" gives unmarked and is repaired. rReason is set as a note even though the line
    // loads.
    if (aField != "0" && aField != "1" && !aField.empty()) {
        rReason = "mark field \"" + std::string(aField) + "\" rewritten";
        rRepaired = true;
    }
    return aField.size() == 1 && aField != "0";
}

auto RightsLineParser() {
    return [](std::string_view aLine, TPLXSVCAccessRecord& rRecord, std::string& rReason,
              bool& rRepaired) { return ParseAccessFileLine(aLine, rRecord, rReason, rRepaired); };
}

} // namespace

// ---------------------------------------------------------------------------

TPLXSVCAccess::TPLXSVCAccess(std::string_view aNetworkNameUTF8, const TPLXSVCAccessData& aData)
    : f_NetworkNameUTF8(aNetworkNameUTF8) {
    // Goes through SetRightFromData, so the sort key and all three texts are derived from the
    // start.
    SetRightFromData(aData);
}

void TPLXSVCAccess::SetFromContext(const TPLXClientDetails& aCtx) {
    // The mark and registration time are kept; only the e-mail, its sort key and the details come
    // from the client.
    f_Data.acd_EMailA = aCtx.EMailA;
    f_Data.acd_EMailSort = PLXSortKey(aCtx.EMailA);
    TakeDetails(f_Data, aCtx);
    Rebuild();
}

bool TPLXSVCAccess::UpdateAccessFromContext(const TPLXClientDetails& aCtx) {
    // Rebuilds only when the client's details differ from the entry's copy. The false result tells
    // callers there is nothing to save.
    if (IsEqualRightCtx(aCtx))
        return false;
    SetFromContext(aCtx);
    return true;
}

void TPLXSVCAccess::SetRightFromData(const TPLXSVCAccessData& aData) {
    f_Data = aData;
    // The sort key is always recomputed from the e-mail, so a stale acd_EMailSort in aData cannot
    // mis-index the entry.
    f_Data.acd_EMailSort = PLXSortKey(f_Data.acd_EMailA);
    Rebuild();
}

bool TPLXSVCAccess::SetMarked(bool aMarked) {
    // Returns false when the mark is already as asked, so nothing is rebuilt or saved.
    if (f_Data.acd_Marked == aMarked)
        return false;
    f_Data.acd_Marked = aMarked;
    Rebuild();
    return true;
}

bool TPLXSVCAccess::IsEqualRightCtx(const TPLXClientDetails& aCtx) const {
    // Builds comparable data from the client. SameDetails then ignores the registration time, the
    // mark and the UTF-8 flag that the client does not supply.
    TPLXSVCAccessData other = DataOfEMail(aCtx.EMailA);
    TakeDetails(other, aCtx);
    return SameDetails(f_Data, other);
}

bool TPLXSVCAccess::IsEqualRightData(const TPLXSVCAccessData& aData) const {
    // The registration time must match as well, but a difference only in the mark still counts as
    // equal. MergeRightsReread therefore tracks marks on its own.
    return f_Data.acd_RegUnixTime == aData.acd_RegUnixTime && SameDetails(f_Data, aData);
}

void TPLXSVCAccess::Rebuild() {
    // Every change to f_Data must end here, or the client records and the file line would show old
    // values.
    f_AccessRecordV0 = RecordV0(f_Data);
    f_AccessRecordV1 = RecordV1(f_Data);
    f_AccessRecordFile = FileLine(f_NetworkNameUTF8, f_Data);
}

// ---------------------------------------------------------------------------

TPLXSVCRightsList::TPLXSVCRightsList(std::string aNetworkNameUTF8)
    : f_NetworkNameUTF8(std::move(aNetworkNameUTF8)) {}

TPLXSVCAccess* TPLXSVCRightsList::FindMutable(std::string_view aEMailA) const {
    // Looks up by sort key, so each e-mail with the same sort key finds one entry. The const
    // method hands out a mutable pointer for in-place changes inside the list.
    return f_Entries.Find(PLXSortKey(aEMailA));
}

const TPLXSVCAccess* TPLXSVCRightsList::FindEMail(std::string_view aEMailA) const {
    return FindMutable(aEMailA);
}

const TPLXSVCAccess* TPLXSVCRightsList::ByTime(int aIndex) const {
    return f_Entries.ByTime(aIndex);
}

TPLXRightsVerdict TPLXSVCRightsList::GetRights(const TPLXClientDetails& aClient,
                                               bool aConnectOnlyListed,
                                               bool aTalkOnlyMarked) const {
    TPLXRightsVerdict verdict;
    // Example: with aConnectOnlyListed on and no entry, AccessEnabled is false. With
    // aTalkOnlyMarked off, TalkEnabled is true whether or not there is an entry.
    const TPLXSVCAccess* entry = FindEMail(aClient.EMailA);
    verdict.Listed = entry != nullptr;
    // Differs can be true only for a listed client.
    verdict.Differs = entry != nullptr && !entry->IsEqualRightCtx(aClient);
    verdict.AccessEnabled = !aConnectOnlyListed || verdict.Listed;
    verdict.TalkEnabled = !aTalkOnlyMarked || (entry != nullptr && entry->accMarked());
    return verdict;
}

bool TPLXSVCRightsList::RightsAddEmail(std::string_view aEMailA, const TPLXClientDetails* aOnline,
                                       std::int64_t aNow) {
    // An empty e-mail is refused, matching the parser's rejection of such a line.
    if (aEMailA.empty())
        return false;
    // An existing entry is only refreshed from an online client, keeping its mark and time. Adding
    // an e-mail that is already listed while offline changes nothing.
    if (TPLXSVCAccess* entry = FindMutable(aEMailA))
        return aOnline != nullptr && entry->UpdateAccessFromContext(*aOnline);
    TPLXSVCAccessData data = DataOfEMail(aEMailA);
    if (aOnline != nullptr)
        TakeDetails(data, *aOnline);
    // A new entry is registered at aNow, with the client's details when the client is online.
    data.acd_RegUnixTime = aNow;
    f_Entries.Insert(std::make_unique<TPLXSVCAccess>(f_NetworkNameUTF8, data));
    return true;
}

bool TPLXSVCRightsList::RightsDelEmail(std::string_view aEMailA) {
    // Erases by sort key, so any spelling of the e-mail with the same sort key removes the entry.
    return f_Entries.Erase(PLXSortKey(aEMailA));
}

bool TPLXSVCRightsList::RightsSetMarked(std::string_view aEMailA, bool aMarked) {
    TPLXSVCAccess* entry = FindMutable(aEMailA);
    return entry != nullptr && entry->SetMarked(aMarked);
}

bool TPLXSVCRightsList::UpdateAccessFromContext(const TPLXClientDetails& aClient) {
    TPLXSVCAccess* entry = FindMutable(aClient.EMailA);
    return entry != nullptr && entry->UpdateAccessFromContext(aClient);
}

bool TPLXSVCRightsList::AddRightFromData(const TPLXSVCAccessData& aData) {
    // A later registration replaces the entry. Example: with an entry at 100, a record at 100 is
    // ignored and one at 150 replaces it.
    if (TPLXSVCAccess* entry = FindMutable(aData.acd_EMailA)) {
        if (aData.acd_RegUnixTime <= entry->RegUnixTime())
            return false;
        entry->SetRightFromData(aData);
        // The registration time has changed, so the time index must be reordered to keep ByTime
        // and the list order right.
        f_Entries.ReTime(entry);
        return true;
    }
    f_Entries.Insert(std::make_unique<TPLXSVCAccess>(f_NetworkNameUTF8, aData));
    return true;
}

bool TPLXSVCRightsList::MergeRightsReread(TPLXSVCRightsList& aFresh, bool aCompareAttr) {
    bool markDiffers = false;
    const auto result = f_Entries.MergeFrom(
        aFresh.f_Entries,
        [this](const TPLXSVCAccess& aNew) { return AddRightFromData(aNew.Data()); },
        [&](TPLXSVCAccess& rOwn, const TPLXSVCAccess& aNew) {
            // Checked before the attribute compare, which ignores marks. A mark difference is
            // reported even with aCompareAttr off, although the entry itself is not updated then.
            markDiffers = markDiffers || rOwn.accMarked() != aNew.accMarked();
            if (!aCompareAttr || rOwn.IsEqualRightData(aNew.Data()))
                return false;
            rOwn.SetRightFromData(aNew.Data());
            return true;
        });
    // The caller learns of a change when the merge changed anything or any mark differs.
    return result.Changed || markDiffers;
}

void TPLXSVCRightsList::AppendFileLines(std::vector<std::string>& rLines) const {
    // File lines are appended in registration-time order, oldest first.
    f_Entries.AppendByTime(rLines,
                           [](const TPLXSVCAccess& aEntry) { return aEntry.AccessRecordFile(); });
}

std::string TPLXSVCRightsList::PrepareListOfRightsV0() const {
    return f_Entries.ListMessage(
        kPLXListRightsV0,
        [](const TPLXSVCAccess& aEntry) -> const std::string& { return aEntry.AccessRecordV0(); });
}

std::string TPLXSVCRightsList::PrepareListOfRightsV1U() const {
    return f_Entries.ListMessage(
        kPLXListRightsV1,
        [](const TPLXSVCAccess& aEntry) -> const std::string& { return aEntry.AccessRecordV1(); });
}

// ---------------------------------------------------------------------------

bool ParseAccessFileLine(std::string_view aLine, TPLXSVCAccessRecord& rRecord, std::string& rReason,
                         bool& rRepaired) {
    // Split with the full field count. The details that follow are optional, so only three fields
    // are demanded.
    const auto fields = PLXSplitDataFields(aLine, acf_Count);
    TPLXSVCAccessData& data = rRecord.acr_Data;
    if (fields.size() < kRightsMinFields) {
        rReason = "fewer than 3 fields";
        return false;
    }
    if (!PLXReadNetworkNameField(fields, acf_Network, rRecord.acr_NetworkNameUTF8, rReason))
        return false;
    // Field 1 exists because of the size check above. An odd mark is repaired, not rejected.
    data.acd_Marked = ReadMark(fields[acf_Mark], rReason, rRepaired);
    const std::pair<std::size_t, std::string*> texts[] = {
        {acf_EMail, &data.acd_EMailA},
        {acf_CountryANSI, &data.acd_CountryANSI},
        {acf_CityANSI, &data.acd_CityCityPartANSI},
        {acf_BandANSI, &data.acd_BandChannelANSI},
        {acf_CallsignANSI, &data.acd_CallsignOpnameANSI},
        {acf_CountryUTF8, &data.acd_CountryUTF8},
        {acf_CityUTF8, &data.acd_CityCityPartUTF8},
        {acf_BandUTF8, &data.acd_BandChannelUTF8},
        {acf_CallsignUTF8, &data.acd_CallsignOpnameUTF8},
    };
    for (const auto& [index, text] : texts) {
        // The first text field that fails to decode rejects the line; rReason is set by the
        // helper.
        if (!PLXReadHexField(fields, index, *text, rReason))
            return false;
    }
    // Checked after decoding: the e-mail is the key, so a line without one cannot load.
    if (data.acd_EMailA.empty()) {
        rReason = "no e-mail address";
        return false;
    }
    data.acd_EMailSort = PLXSortKey(data.acd_EMailA);
    // A line without details (only name, mark and e-mail) loads with the
    // client type unknown; a type that is given must be valid.
    if (fields.size() > acf_ClientType &&
        !PLXReadClientTypeField(fields, acf_ClientType, data.acd_ClientType, rReason))
        return false;
    // Reading the time can set rRepaired instead of rejecting the line.
    data.acd_RegUnixTime = PLXReadRegTimeField(fields, acf_RegTime, rReason, rRepaired);
    // The UTF-8 flag follows the check of the four UTF-8 texts, which can also set rRepaired.
    data.acd_UTF8 = PLXCheckUtf8Details({&data.acd_CountryUTF8, &data.acd_CityCityPartUTF8,
                                         &data.acd_BandChannelUTF8, &data.acd_CallsignOpnameUTF8},
                                        rReason, rRepaired);
    return true;
}

namespace {

const std::string& NetworkOf(const TPLXSVCAccessRecord& aRecord) {
    return aRecord.acr_NetworkNameUTF8;
}

const std::string& EMailKeyOf(const TPLXSVCAccessRecord& aRecord) {
    return aRecord.acr_Data.acd_EMailSort;
}

std::int64_t RegTimeOf(const TPLXSVCAccessRecord& aRecord) {
    return aRecord.acr_Data.acd_RegUnixTime;
}

// Unlike the notice fold, this one also gives the e-mail sort key and the registration time of
// each record.
constexpr TPLXRecordFold<TPLXSVCAccessRecord> kFold{NetworkOf, EMailKeyOf, RegTimeOf};

} // namespace

TPLXDataFileRead<TPLXSVCAccessRecord> ParseRightsText(std::string_view aContent,
                                                      const std::string& aFileName) {
    return PLXParseDataText(aContent, aFileName, false, kFold, RightsLineParser());
}

TPLXDataFileRead<TPLXSVCAccessRecord> ReadRightsList(const std::string& aFileName,
                                                     std::uint64_t aSizeLimit) {
    return PLXReadDataText(aFileName, "ReadRightsList: ", false, aSizeLimit, kFold,
                           RightsLineParser());
}

std::vector<std::unique_ptr<TPLXSVCRightsList>>
GroupRightsRecords(TPLXDataFileRead<TPLXSVCAccessRecord>& rRead,
                   const TPLXKnownNetworks& aNetworks) {
    return PLXGroupRecords<TPLXSVCRightsList>(
        rRead, aNetworks, kFold,
        [](const std::string& aName) { return std::make_unique<TPLXSVCRightsList>(aName); },
        [](TPLXSVCRightsList& rList, const TPLXSVCAccessRecord& aRecord) {
            // The return tells the grouping whether the record made a new entry. For a second
            // record of one e-mail, AddRightFromData keeps the later registration (equal: the
            // first read).
            const bool first = rList.FindEMail(aRecord.acr_Data.acd_EMailA) == nullptr;
            rList.AddRightFromData(aRecord.acr_Data);
            return first;
        });
}

} // namespace plx
