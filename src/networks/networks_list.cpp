// The networks file reader and the list's indexes, name lists and manager
// distribution.
#include "networks/networks_list.h"

#include <algorithm>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/inifile_utf8.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace plx {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Strips every byte at or below 0x20 from both ends, which covers spaces, tabs and stray CR or LF.
// Bytes of 0x80 and up are kept, so multi-byte UTF-8 sequences at the edges are never cut.
std::string_view TrimBytes(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    return text;
}

// The same trimming on UTF-16 code units. Applied to the decoded name so that spaces next to the
// '|' separator are dropped too.
std::u16string_view TrimChars(std::u16string_view text) {
    while (!text.empty() && text.front() <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && text.back() <= 0x20)
        text.remove_suffix(1);
    return text;
}

// The first `max` characters; a surrogate pair is never split.
std::u16string CutChars(std::u16string_view text, std::size_t max) {
    if (text.size() <= max)
        return std::u16string(text);
    std::size_t n = max;
    // If the last unit kept is a high surrogate, it is dropped with its partner. Example: max 3
    // over "ab" plus one pair (4 units) gives n = 3, text[2] is the high half, so "ab" is
    // returned.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return std::u16string(text.substr(0, n));
}

// Only a–z are raised; every other code unit passes through unchanged.
char16_t UpperAsciiChar(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

std::u16string UpperAscii(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        c = UpperAsciiChar(c);
    return out;
}

// Folds small letters of Latin-1, Greek and Cyrillic onto their capitals for the name index.
// Example: 0x0451 lies in the marked range and goes down by 0x50 to 0x0401, while 0x0430 goes down
// by 0x20 to 0x0410. Each code unit is folded on its own.
char16_t FoldChar(char16_t c) {
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) // Latin-1 small letters
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) // Greek small letters
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) // Cyrillic small letters
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) // Cyrillic small letters with marks
        return static_cast<char16_t>(c - 0x50);
    return c;
}

std::string LineError(int lineNo, std::string_view reason) {
    return "Line " + std::to_string(lineNo) + ": " + std::string(reason);
}

// One network line: the name and options fields, decoded and applied.
// Returns false for a line without a name.
bool ParseNetworkLine(std::string_view line, const TPLXServiceNetOptions& defaults,
                      const TPLXCharsetCodeList& charsets, TPLXServNetworkRec& rec) {
    // The name is everything before the first '|', and the options are what lies between the first
    // and second '|'; text after a second '|' is ignored. Example: "Lobby|Hidden|x" gives the name
    // "Lobby" and the options "Hidden". A line without '|' is all name with empty options.
    const std::size_t bar = line.find('|');
    const std::string_view nameField = line.substr(0, bar);
    std::string_view optionsField;
    if (bar != std::string_view::npos) {
        optionsField = line.substr(bar + 1);
        optionsField = optionsField.substr(0, optionsField.find('|'));
    }
    // Checked before decoding; the throw is caught by ForEachNetworksFileLine, which prefixes the
    // line number.
    if (!PLXIsValidUtf8(nameField) || !PLXIsValidUtf8(optionsField))
        throw EPLXNetworksListError("Invalid UTF-8 characters");
    rec.NetworkNameUCS2 = CutChars(TrimChars(Utf8ToUnicode(nameField)), kPLXNetworkNameMaxChars);
    // A line such as "|Hidden" has no name after trimming and is skipped without error.
    if (rec.NetworkNameUCS2.empty())
        return false;
    // Defaults come first so that the items of the options field only override them.
    rec.NetworkOptions = MakeDefaultNetworkOptions(defaults);
    ApplyNetworkOptionsText(rec.NetworkOptions, optionsField, defaults, charsets);
    return true;
}

// Binary search over pairs kept sorted by key. It returns the position inside the index, not the
// stored value, or -1; callers read .second themselves.
template <class TKey>
int FindInSorted(const std::vector<std::pair<TKey, int>>& index, const TKey& key) {
    const auto it = std::lower_bound(index.begin(), index.end(), key,
                                     [](const auto& e, const TKey& k) { return e.first < k; });
    if (it == index.end() || it->first != key)
        return -1;
    return static_cast<int>(it - index.begin());
}

// Inserts before the first key that is not less, keeping the order FindInSorted needs. Equal keys
// are not rejected here; AddNetworkFile checks for them first.
template <class TKey>
void InsertSorted(std::vector<std::pair<TKey, int>>& index, TKey key, int value) {
    const auto it = std::lower_bound(index.begin(), index.end(), key,
                                     [](const auto& e, const TKey& k) { return e.first < k; });
    index.insert(it, {std::move(key), value});
}

} // namespace

// The network's charset wins over the server's. With no charset name or an empty charset list,
// each UTF-16 unit is cut to its low byte, so 0x0410 becomes the byte 0x10.
std::string NetworkNameInCharset(std::u16string_view name, std::string_view netCharsetName,
                                 std::string_view servCharsetName,
                                 const TPLXCharsetCodeList& charsets) {
    const std::string_view charset = netCharsetName.empty() ? servCharsetName : netCharsetName;
    if (charset.empty() || charsets.Empty()) {
        std::string bytes;
        for (char16_t c : name)
            bytes += static_cast<char>(c & 0xFF);
        return bytes;
    }
    TAnsiUnicodeConverter converter(charsets, charset);
    return converter.UnicodeToAnsi(name);
}

std::u16string FoldNetworkName(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out)
        c = FoldChar(c);
    return out;
}

// Splits at LF and numbers every physical line from 1, blank and comment lines included, so error
// messages point at the file line. A last line without LF is still read.
void ForEachNetworksFileLine(
    std::string_view content, const TPLXServiceNetOptions& defaults,
    const TPLXCharsetCodeList& charsets,
    const std::function<void(int lineNo, const TPLXServNetworkRec& rec)>& onLine) {
    int lineNo = 0;
    while (!content.empty()) {
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
        ++lineNo;
        if (lineNo == 1 && line.starts_with(kUtf8Bom))
            line.remove_prefix(kUtf8Bom.size());
        line = TrimBytes(line); // also takes the CR of a CR LF ending
        // After trimming, lines starting with '#' or ';' are comments.
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        try {
            TPLXServNetworkRec rec;
            if (ParseNetworkLine(line, defaults, charsets, rec))
                onLine(lineNo, rec);
        } catch (const std::exception& e) {
            // Wraps anything thrown while parsing or by onLine, including option errors and
            // duplicate names from AddNetworkFile, so the message reads "Line N: ...".
            throw EPLXNetworksListError(LineError(lineNo, e.what()));
        }
    }
}

// --- TPLXNetworksListCore ---------------------------------------------------

TPLXNetworksListCore::TPLXNetworksListCore(const TPLXCharsetCodeList& charsets)
    : e_Charsets(charsets) {}

TPLXNetworksListCore::~TPLXNetworksListCore() {
    ClearIndexes();
}

void TPLXNetworksListCore::ReadListFromFile(const TPLXServiceNetOptions& servNetOpts,
                                            const std::string& diskNetFileName) {
    // Clearing first means a failed read leaves an empty list rather than the previous one.
    Clear();
    f_ServNetOpts = servNetOpts;
    std::string content;
    try {
        content = plxReadWholeFile(diskNetFileName);
    } catch (const std::exception& e) {
        throw EPLXNetworksListError("Network file \"" + diskNetFileName + "\": " + e.what());
    }
    ReadListFromContent(servNetOpts, content, diskNetFileName);
}

void TPLXNetworksListCore::ReadListFromContent(const TPLXServiceNetOptions& servNetOpts,
                                               std::string_view content,
                                               const std::string& fileName) {
    Clear();
    f_ServNetOpts = servNetOpts;
    try {
        ForEachNetworksFileLine(
            content, f_ServNetOpts, e_Charsets,
            [this](int, const TPLXServNetworkRec& rec) { AddNetworkFile(rec); });
    } catch (const std::exception& e) {
        // Networks added from earlier lines are dropped again through Clear, so no partial list
        // survives an error.
        Clear();
        throw EPLXNetworksListError("Network file \"" + fileName + "\": " + e.what());
    }
    // The name lists are built only once every line has been accepted.
    BuildNameLists();
}

// Returns true when the two test networks had to be made. An optional file that is missing, or any
// file without network lines, ends with the test networks; a required file that is missing throws
// from ReadListFromFile.
bool TPLXNetworksListCore::ReadListOrFallback(const TPLXServiceNetOptions& servNetOpts,
                                              const std::string& diskNetFileName,
                                              bool fileRequired) {
    if (!fileRequired && !plxFileExists(diskNetFileName)) {
        Clear();
        f_ServNetOpts = servNetOpts;
    } else {
        ReadListFromFile(servNetOpts, diskNetFileName);
    }
    if (Count() > 0)
        return false;
    MakeTestNetwork();
    return true;
}

void TPLXNetworksListCore::MakeTestNetwork() {
    // "Test" gets the parrot with start/stop enabled, while "Net01" keeps pure defaults; both go
    // through AddNetworkFile and so into both indexes.
    TPLXServNetworkRec test{u"Test", MakeDefaultNetworkOptions(f_ServNetOpts)};
    test.NetworkOptions.no_Parrot.ParrotEnable = true;
    test.NetworkOptions.no_Parrot.ParrotStartStopEnable = true;
    AddNetworkFile(test);
    AddNetworkFile({u"Net01", MakeDefaultNetworkOptions(f_ServNetOpts)});
    BuildNameLists();
}

void TPLXNetworksListCore::ClearIndexes() {
    f_NetsV0.clear();
    f_NetsV1U.clear();
    f_SortedUnicode.clear();
    f_SortedLocalHEX.clear();
}

void TPLXNetworksListCore::Clear() {
    // Indexes go first, then the vFreeNetworks hook, then the entries themselves.
    ClearIndexes();
    vFreeNetworks();
    f_Original.clear();
}

void TPLXNetworksListCore::AddNetworkFile(const TPLXServNetworkRec& rec) {
    TPLXNetworksListEntry entry;
    entry.Rec = rec;
    // Forced off even if the record passed in has it set.
    entry.Rec.NetworkOptions.no_AdminMoveClient = false; // never set from a file line
    entry.NameUTF8 = UnicodeToUtf8(rec.NetworkNameUCS2);
    entry.NameLocal =
        NetworkNameInCharset(rec.NetworkNameUCS2, rec.NetworkOptions.no_NetCharsetNameUTF8,
                             f_ServNetOpts.sno_CharsetName, e_Charsets);
    std::u16string folded = FoldNetworkName(rec.NetworkNameUCS2);
    // The local-charset bytes as hex form a second key. Two names that differ in Unicode but
    // encode to the same bytes (for example, both cut to low bytes) count as duplicates.
    std::string hexKey = PLXHexBytes(entry.NameLocal);
    if (FindInSorted(f_SortedUnicode, folded) >= 0 || FindInSorted(f_SortedLocalHEX, hexKey) >= 0)
        throw EPLXNetworksListError("Duplicate network name \"" + entry.NameUTF8 + "\"");
    // The new entry's index is its position in f_Original, taken before the push. vCreateNetwork
    // runs first, so if it throws the entry and its index keys are never added.
    const int index = Count();
    vCreateNetwork(entry.Rec, index);
    f_Original.push_back(std::move(entry));
    InsertSorted(f_SortedUnicode, std::move(folded), index);
    InsertSorted(f_SortedLocalHEX, std::move(hexKey), index);
}

// Hidden networks are left out of both lists. Both lists start with the byte 0x05, the visible
// count and CRLF. Example: two visible networks give "\x05" "2\r\n" "A\r\n" "B\r\n".
void TPLXNetworksListCore::BuildNameLists() {
    std::string v0;
    std::string v1;
    int visible = 0;
    for (const TPLXNetworksListEntry& e : f_Original) {
        if (e.Rec.NetworkOptions.no_Hidden)
            continue;
        ++visible;
        v0.append(e.NameLocal).append("\r\n");
        v1.append(e.NameUTF8).append("\r\n");
    }
    const std::string head = "\x05" + std::to_string(visible) + "\r\n";
    f_NetsV0 = head + v0;
    f_NetsV1U = head + v1;
}

const TPLXNetworksListEntry& TPLXNetworksListCore::EntryOriginal(int index) const {
    if (index < 0 || index >= Count())
        throw std::out_of_range("Network index out of range: " + std::to_string(index));
    return f_Original[static_cast<std::size_t>(index)];
}

const TPLXNetworksListEntry& TPLXNetworksListCore::EntrySorted(int sortedIndex) const {
    // An out-of-range sorted index maps to -1, which EntryOriginal rejects with std::out_of_range.
    return EntryOriginal(OriginalIndexOfSorted(sortedIndex));
}

int TPLXNetworksListCore::OriginalIndexOfSorted(int sortedIndex) const {
    // Returning -1 here lets FindOriginalIndex pass an unknown name's -1 straight through.
    if (sortedIndex < 0 || sortedIndex >= static_cast<int>(f_SortedUnicode.size()))
        return -1;
    return f_SortedUnicode[static_cast<std::size_t>(sortedIndex)].second;
}

int TPLXNetworksListCore::IndexInSorted(std::u16string_view name) const {
    return FindInSorted(f_SortedUnicode, FoldNetworkName(name));
}

int TPLXNetworksListCore::FindOriginalIndex(std::u16string_view name) const {
    return OriginalIndexOfSorted(IndexInSorted(name));
}

// A linear scan that compares only ASCII-uppercased names. "lobby" finds "Lobby", but a name whose
// Cyrillic letters differ only in case is not matched, although FindOriginalIndex would find it.
int TPLXNetworksListCore::FindOriginalIndexAsciiUpper(std::u16string_view name) const {
    const std::u16string wanted = UpperAscii(name);
    for (auto it = f_SortedUnicode.rbegin(); it != f_SortedUnicode.rend(); ++it) {
        const int index = it->second;
        if (UpperAscii(f_Original[static_cast<std::size_t>(index)].Rec.NetworkNameUCS2) == wanted)
            return index;
    }
    return -1;
}

int TPLXNetworksListCore::FindOriginalIndexLocal(std::string_view nameLocal) const {
    // A byte-exact lookup: no case folding is applied to local-charset names.
    const int pos = FindInSorted(f_SortedLocalHEX, PLXHexBytes(nameLocal));
    if (pos < 0)
        return -1;
    return f_SortedLocalHEX[static_cast<std::size_t>(pos)].second;
}

// Each network's managers are recomputed, handed to its hook, and logged through OnNetListInfo as
// "\"Name\": WARNING..." when it falls back to stand-alone.
void TPLXNetworksListCore::SetManagersEffectiveMask(std::int32_t effectiveManagersMask) {
    for (int i = 0; i < Count(); ++i) {
        TPLXNetworksListEntry& e = f_Original[static_cast<std::size_t>(i)];
        e.EffManagers = ComputeEffectiveManagers(effectiveManagersMask, e.Rec.NetworkOptions);
        vApplyEffectiveManagers(i, e.EffManagers);
        if (e.EffManagers.em_SwitchedToStandalone)
            ForwardText(OnNetListInfo, e.NameUTF8, kPLXNoActiveManagersWarning);
    }
}

// The union of the masks of networks that are not stand-alone, clipped to three bits. Example:
// masks 3 and 4 give 7; a stand-alone network with mask 7 adds nothing.
std::int32_t TPLXNetworksListCore::ManagersWantedMask() const {
    std::int32_t mask = 0;
    for (const TPLXNetworksListEntry& e : f_Original) {
        if (e.Rec.NetworkOptions.no_NetManagerMode != smm_Standalone)
            mask |= e.Rec.NetworkOptions.no_ManagersMask;
    }
    return mask & kPLXAllManagersMask;
}

// One line per network in file order, hidden networks included. A network with only default
// options yields just ` Net: "Lobby"`.
std::vector<std::string> TPLXNetworksListCore::NetworkLoadLines() const {
    std::vector<std::string> lines;
    for (const TPLXNetworksListEntry& e : f_Original) {
        std::string line = " Net: \"" + e.NameUTF8 + "\"";
        const std::string options =
            NetworkOptionsText(e.Rec.NetworkOptions, f_ServNetOpts, f_ServNetOpts.sno_CharsetName);
        if (!options.empty())
            line += ", options: " + options;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Does nothing when no handler is set; otherwise it sends "\"name\": text".
void TPLXNetworksListCore::ForwardText(const TTextEvent& event, std::string_view nameUTF8,
                                       std::string_view text) {
    if (!event)
        return;
    std::string line;
    line.append("\"").append(nameUTF8).append("\": ").append(text);
    event(line);
}

TPLXNetworksListCore::TTextEvent
TPLXNetworksListCore::NetInfoHandler(std::u16string_view networkName) {
    // The name is converted to UTF-8 once, when the handler is made. Because the lambda holds
    // this, it must not be called after the list is gone.
    return [this, name = UnicodeToUtf8(networkName)](std::string_view text) {
        ForwardText(OnNetListInfo, name, text);
    };
}

TPLXNetworksListCore::TTextEvent
TPLXNetworksListCore::NetErrorHandler(std::u16string_view networkName) {
    return [this, name = UnicodeToUtf8(networkName)](std::string_view text) {
        ForwardText(OnNetListError, name, text);
    };
}

// These three do nothing here. AddNetworkFile, SetManagersEffectiveMask and Clear call them at the
// points noted there.
void TPLXNetworksListCore::vCreateNetwork(const TPLXServNetworkRec&, int) {}

void TPLXNetworksListCore::vApplyEffectiveManagers(int, const TPLXEffectiveManagers&) {}

void TPLXNetworksListCore::vFreeNetworks() {}

} // namespace plx
