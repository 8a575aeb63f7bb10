// Administrators: entries, per-network lists, the file line parser and the
// reader.
#include "lists/svc_admins_list.h"

#include "lists/svc_data_read.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Fields of an admins line.
enum : std::size_t {
    // Positions of the '|'-separated fields of an admins line, in the order FileLine writes them;
    // adf_Count is 12, the number of fields in a full line.
    adf_Network,
    adf_Id,
    adf_CountryANSI,
    adf_CityANSI,
    adf_BandANSI,
    adf_CallsignANSI,
    adf_ClientType,
    adf_RegTime,
    adf_CountryUTF8,
    adf_CityUTF8,
    adf_BandUTF8,
    adf_CallsignUTF8,
    adf_Count,
};
// Limit handed to PLXSplitDataFields when a line is split; it lies above the 12 fields that
// FileLine writes.
constexpr std::size_t kAdminsMaxFields = 16;

// Copies a client's ID, texts, type and UTF-8 flag into admin data, with aRegUnixTime as the
// registration time; EMailA and EMailSort are not kept.
TPLXSVCAdminData DataOf(const TPLXClientDetails& aCtx, std::int64_t aRegUnixTime) {
    TPLXSVCAdminData data;
    data.add_RegUnixTime = aRegUnixTime;
    data.add_AdmHashA = aCtx.CliHashA;
    data.add_CountryANSI = aCtx.CountryANSI;
    data.add_CityCityPartANSI = aCtx.CityCityPartANSI;
    data.add_BandChannelANSI = aCtx.BandChannelANSI;
    data.add_CallsignOpnameANSI = aCtx.CallsignOpnameANSI;
    data.add_CountryUTF8 = aCtx.CountryUTF8;
    data.add_CityCityPartUTF8 = aCtx.CityCityPartUTF8;
    data.add_BandChannelUTF8 = aCtx.BandChannelUTF8;
    data.add_CallsignOpnameUTF8 = aCtx.CallsignOpnameUTF8;
    data.add_ClientType = aCtx.ClientType;
    data.add_UTF8 = aCtx.UTF8;
    return data;
}

// Copies b's registration time and UTF-8 flag into a copy of a, so the defaulted == compares only
// ID, texts and type. Entries at times 100 and 200 with the same details compare equal.
bool SameDetails(const TPLXSVCAdminData& a, const TPLXSVCAdminData& b) {
    TPLXSVCAdminData left = a;
    left.add_RegUnixTime = b.add_RegUnixTime;
    left.add_UTF8 = b.add_UTF8;
    return left == b;
}

// Builds the file line in adf_ order: network, ID, the four ANSI texts through PLXHexBytes,
// decimal client type, formatted registration time, then the four UTF-8 texts. ParseAdminFileLine
// reads it back, but no UTF-8 flag is written.
std::string FileLine(std::string_view aNetworkNameUTF8, const TPLXSVCAdminData& aData) {
    std::string line(aNetworkNameUTF8);
    line += '|';
    line += aData.add_AdmHashA;
    for (const std::string* text : {&aData.add_CountryANSI, &aData.add_CityCityPartANSI,
                                    &aData.add_BandChannelANSI, &aData.add_CallsignOpnameANSI}) {
        line += '|';
        line += PLXHexBytes(*text);
    }
    line += '|';
    line += std::to_string(aData.add_ClientType);
    line += '|';
    line += PLXFormatRegTime(aData.add_RegUnixTime);
    for (const std::string* text : {&aData.add_CountryUTF8, &aData.add_CityCityPartUTF8,
                                    &aData.add_BandChannelUTF8, &aData.add_CallsignOpnameUTF8}) {
        line += '|';
        line += PLXHexBytes(*text);
    }
    // Each line carries its own CR LF, as WriteDataFile expects.
    line += "\r\n";
    return line;
}

// Version 0 record: ANSI texts, type and ID as tagged elements in fixed order; the registration
// time is not sent.
std::string RecordV0(const TPLXSVCAdminData& aData) {
    std::string out;
    PLXAppendTaggedElement(out, "NN", aData.add_CountryANSI);
    PLXAppendTaggedElement(out, "CT", aData.add_CityCityPartANSI);
    PLXAppendTaggedElement(out, "BC", aData.add_BandChannelANSI);
    PLXAppendTaggedElement(out, "CM", std::to_string(aData.add_ClientType));
    PLXAppendTaggedElement(out, "ON", aData.add_CallsignOpnameANSI);
    PLXAppendTaggedElement(out, "ID", aData.add_AdmHashA);
    out += "\r\n";
    return out;
}

// Version 1 record: a '1' or '0' UTF-8 flag, a one-character client type, then coded fields. The
// UTF-8 texts are used only when add_UTF8 is set, and the registration time goes as decimal
// seconds.
std::string RecordV1(const TPLXSVCAdminData& aData) {
    const bool utf8 = aData.add_UTF8;
    std::string out(1, utf8 ? '1' : '0');
    // The type becomes a single digit character, so type 2 (PC) gives '2'.
    out += static_cast<char>('0' + aData.add_ClientType);
    PLXAppendRecordFieldV1(out, '5', utf8 ? aData.add_CountryUTF8 : aData.add_CountryANSI, true);
    PLXAppendRecordFieldV1(out, '6', utf8 ? aData.add_CityCityPartUTF8 : aData.add_CityCityPartANSI,
                           true);
    PLXAppendRecordFieldV1(out, '3', utf8 ? aData.add_BandChannelUTF8 : aData.add_BandChannelANSI,
                           true);
    PLXAppendRecordFieldV1(
        out, '2', utf8 ? aData.add_CallsignOpnameUTF8 : aData.add_CallsignOpnameANSI, true);
    PLXAppendRecordFieldV1(out, '8', aData.add_AdmHashA, true);
    PLXAppendRecordFieldV1(out, 'C', std::to_string(aData.add_RegUnixTime), true);
    out += "\r\n";
    return out;
}

// Wraps ParseAdminFileLine in a lambda so that the in-memory and file readers get the same line
// parser.
auto AdminLineParser() {
    return [](std::string_view aLine, TPLXSVCAdminRecord& rRecord, std::string& rReason,
              bool& rRepaired) { return ParseAdminFileLine(aLine, rRecord, rReason, rRepaired); };
}

} // namespace

// ---------------------------------------------------------------------------

TPLXSVCAdmin::TPLXSVCAdmin(std::string_view aNetworkNameUTF8, const TPLXSVCAdminData& aData)
    : f_NetworkNameUTF8(aNetworkNameUTF8) {
    // Goes through SetAdminFromData so the three cached texts exist before the entry is used.
    SetAdminFromData(aData);
}

void TPLXSVCAdmin::SetAdminFromContext(bool aNow, std::int64_t aNowUnixTime,
                                       const TPLXClientDetails& aCtx) {
    // With aNow false the stored registration time is kept, so a refresh of details leaves the
    // entry's place in time order unchanged.
    SetAdminFromData(DataOf(aCtx, aNow ? aNowUnixTime : f_Data.add_RegUnixTime));
}

void TPLXSVCAdmin::SetAdminFromData(const TPLXSVCAdminData& aData) {
    // The cached texts must follow every change of f_Data, so any new setter must also call
    // Rebuild.
    f_Data = aData;
    Rebuild();
}

bool TPLXSVCAdmin::IsEqualAdminCtx(const TPLXClientDetails& aCtx) const {
    // Time 0 is passed only to fill the value, because SameDetails ignores the registration time.
    return SameDetails(f_Data, DataOf(aCtx, 0));
}

bool TPLXSVCAdmin::IsEqualAdminData(const TPLXSVCAdminData& aData) const {
    return SameDetails(f_Data, aData);
}

void TPLXSVCAdmin::Rebuild() {
    f_RecordForClientV0 = RecordV0(f_Data);
    f_RecordForClientV1 = RecordV1(f_Data);
    f_RecordForFile = FileLine(f_NetworkNameUTF8, f_Data);
}

// ---------------------------------------------------------------------------

TPLXSVCAdminList::TPLXSVCAdminList(std::string aNetworkNameUTF8)
    : f_NetworkNameUTF8(std::move(aNetworkNameUTF8)) {}

const TPLXSVCAdmin* TPLXSVCAdminList::Find(std::string_view aClientId) const {
    return f_Entries.Find(aClientId);
}

const TPLXSVCAdmin* TPLXSVCAdminList::ByTime(int aIndex) const {
    return f_Entries.ByTime(aIndex);
}

bool TPLXSVCAdminList::FindAdminForClient(const TPLXClientDetails& aClient, bool& rDiffers) const {
    // Cleared first so the caller reads false when the client is not listed.
    rDiffers = false;
    const TPLXSVCAdmin* entry = Find(aClient.CliHashA);
    if (entry == nullptr)
        return false;
    rDiffers = !entry->IsEqualAdminCtx(aClient);
    return true;
}

bool TPLXSVCAdminList::AddAdminFromClient(const TPLXClientDetails& aClient, std::int64_t aNow) {
    // Equal details mean no change. Other details are taken while the registration time stays, so
    // the time order needs no ReTime.
    if (TPLXSVCAdmin* entry = f_Entries.Find(aClient.CliHashA)) {
        if (entry->IsEqualAdminCtx(aClient))
            return false;
        entry->SetAdminFromContext(false, aNow, aClient);
        return true;
    }
    // A new entry is registered at aNow under the client's ID.
    f_Entries.Insert(std::make_unique<TPLXSVCAdmin>(f_NetworkNameUTF8, DataOf(aClient, aNow)));
    return true;
}

bool TPLXSVCAdminList::AddAdminFromData(const TPLXSVCAdminData& aData) {
    if (TPLXSVCAdmin* entry = f_Entries.Find(aData.add_AdmHashA)) {
        // Ties and older records are refused: a record at 500 replaces neither an entry at 500 nor
        // one at 700.
        if (aData.add_RegUnixTime <= entry->RegUnixTime())
            return false;
        entry->SetAdminFromData(aData);
        // The registration time changed, so the entry is moved in the time order.
        f_Entries.ReTime(entry);
        return true;
    }
    f_Entries.Insert(std::make_unique<TPLXSVCAdmin>(f_NetworkNameUTF8, aData));
    return true;
}

bool TPLXSVCAdminList::AddAdminForId(std::string_view aClientId, std::int64_t aNow) {
    // An existing entry keeps its details. Otherwise the entry gets the ID alone, type PC and
    // empty texts.
    if (f_Entries.Find(aClientId) != nullptr)
        return false;
    return AddAdminFromClient(PLXClientDetailsOfId(aClientId), aNow);
}

bool TPLXSVCAdminList::RemoveAdmin(std::string_view aClientId) {
    return f_Entries.Erase(aClientId);
}

TPLXSVCAdminList::TMergeResult TPLXSVCAdminList::MergeAdminsReread(TPLXSVCAdminList& aFresh,
                                                                   bool aCompareAttr) {
    // MergeFrom gets two callbacks. The first adds a fresh entry through AddAdminFromData. The
    // second takes an own entry and a fresh one, and changes the own entry only when aCompareAttr
    // is set and the details other than time and UTF-8 flag differ.
    return f_Entries.MergeFrom(
        aFresh.f_Entries,
        [this](const TPLXSVCAdmin& aNew) { return AddAdminFromData(aNew.Data()); },
        [aCompareAttr](TPLXSVCAdmin& rOwn, const TPLXSVCAdmin& aNew) {
            if (!aCompareAttr || rOwn.IsEqualAdminData(aNew.Data()))
                return false;
            rOwn.SetAdminFromData(aNew.Data());
            return true;
        });
}

void TPLXSVCAdminList::AppendFileLines(std::vector<std::string>& rLines) const {
    // Lines go out in registration-time order, each as the cached file text.
    f_Entries.AppendByTime(rLines,
                           [](const TPLXSVCAdmin& aEntry) { return aEntry.RecordForFile(); });
}

std::string TPLXSVCAdminList::PrepareListV0() const {
    // The explicit reference return type stops the lambda from returning each cached record by
    // value.
    return f_Entries.ListMessage(kPLXListAdminsV0,
                                 [](const TPLXSVCAdmin& aEntry) -> const std::string& {
                                     return aEntry.RecordForNetworkV0();
                                 });
}

std::string TPLXSVCAdminList::PrepareListV1() const {
    return f_Entries.ListMessage(kPLXListAdminsV1,
                                 [](const TPLXSVCAdmin& aEntry) -> const std::string& {
                                     return aEntry.RecordForNetworkV1();
                                 });
}

// ---------------------------------------------------------------------------

bool ParseAdminFileLine(std::string_view aLine, TPLXSVCAdminRecord& rRecord, std::string& rReason,
                        bool& rRepaired) {
    // Network and ID are checked first, then the eight texts and the type; any failing reader
    // leaves its text in rReason.
    const auto fields = PLXSplitDataFields(aLine, kAdminsMaxFields);
    TPLXSVCAdminData& data = rRecord.adr_Data;
    if (!PLXReadNetworkNameField(fields, adf_Network, rRecord.adr_NetworkNameUTF8, rReason) ||
        !PLXReadClientIdField(fields, adf_Id, data.add_AdmHashA, rReason, rRepaired))
        return false;
    const std::pair<std::size_t, std::string*> texts[] = {
        {adf_CountryANSI, &data.add_CountryANSI},  {adf_CityANSI, &data.add_CityCityPartANSI},
        {adf_BandANSI, &data.add_BandChannelANSI}, {adf_CallsignANSI, &data.add_CallsignOpnameANSI},
        {adf_CountryUTF8, &data.add_CountryUTF8},  {adf_CityUTF8, &data.add_CityCityPartUTF8},
        {adf_BandUTF8, &data.add_BandChannelUTF8}, {adf_CallsignUTF8, &data.add_CallsignOpnameUTF8},
    };
    // Stops at the first text that does not read, so later fields stay unread.
    for (const auto& [index, text] : texts) {
        if (!PLXReadHexField(fields, index, *text, rReason))
            return false;
    }
    if (!PLXReadClientTypeField(fields, adf_ClientType, data.add_ClientType, rReason))
        return false;
    // The registration time never rejects a line; a bad value may only set rRepaired.
    data.add_RegUnixTime = PLXReadRegTimeField(fields, adf_RegTime, rReason, rRepaired);
    // The UTF-8 flag is worked out from the four UTF-8 texts, because the file line does not store
    // it.
    data.add_UTF8 = PLXCheckUtf8Details({&data.add_CountryUTF8, &data.add_CityCityPartUTF8,
                                         &data.add_BandChannelUTF8, &data.add_CallsignOpnameUTF8},
                                        rReason, rRepaired);
    return true;
}

namespace {

const std::string& NetworkOf(const TPLXSVCAdminRecord& aRecord) {
    return aRecord.adr_NetworkNameUTF8;
}

const std::string& ClientIdOf(const TPLXSVCAdminRecord& aRecord) {
    return aRecord.adr_Data.add_AdmHashA;
}

std::int64_t RegTimeOf(const TPLXSVCAdminRecord& aRecord) {
    return aRecord.adr_Data.add_RegUnixTime;
}

// Tells the shared reader and grouping each record's network, client ID and registration time;
// duplicates are settled by that time.
constexpr TPLXRecordFold<TPLXSVCAdminRecord> kFold{NetworkOf, ClientIdOf, RegTimeOf};

} // namespace

TPLXDataFileRead<TPLXSVCAdminRecord> ParseAdminsText(std::string_view aContent,
                                                     const std::string& aFileName) {
    // Parses text already in memory with the same fold and parser as ReadAdminsList.
    return PLXParseDataText(aContent, aFileName, false, kFold, AdminLineParser());
}

TPLXDataFileRead<TPLXSVCAdminRecord> ReadAdminsList(const std::string& aFileName,
                                                    std::uint64_t aSizeLimit) {
    // Errors from reading the file carry the "ReadAdminsList: " prefix.
    return PLXReadDataText(aFileName, "ReadAdminsList: ", false, aSizeLimit, kFold,
                           AdminLineParser());
}

std::vector<std::unique_ptr<TPLXSVCAdminList>>
GroupAdminRecords(TPLXDataFileRead<TPLXSVCAdminRecord>& rRead, const TPLXKnownNetworks& aNetworks) {
    // A list is made for each network name. The adder returns whether the ID was new and relies on
    // AddAdminFromData to keep the later time. With times 100 then 200, the first call returns
    // true and the second returns false but replaces the entry; in reverse order the second record
    // is ignored.
    return PLXGroupRecords<TPLXSVCAdminList>(
        rRead, aNetworks, kFold,
        [](const std::string& aName) { return std::make_unique<TPLXSVCAdminList>(aName); },
        [](TPLXSVCAdminList& rList, const TPLXSVCAdminRecord& aRecord) {
            const bool first = rList.Find(aRecord.adr_Data.add_AdmHashA) == nullptr;
            rList.AddAdminFromData(aRecord.adr_Data);
            return first;
        });
}

} // namespace plx
