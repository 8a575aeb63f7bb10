// The reading skeleton the data file readers share: file to content, content
// to record lines, each line to a record or a reported drop; and the sorting
// of read records into per-network lists with the unknown-network and
// duplicate rules. Used by the list files of this folder only.
//
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "lists/svc_data_lines.h"

namespace plx {

// The content of a data file. A file that does not exist gives "" and sets
// rMissing; any other failure raises EPLXFileError whose text starts with
// aPrefix (e.g. "ReadAdminsList: ").
std::string PLXReadDataFile(const std::string& aFileName, std::string_view aPrefix, bool& rMissing);

// Runs aParse(line text, record, reason, repaired) -> bool over every record
// line of aContent. A rejected line is reported with its reason; a repaired
// one is kept and reported as repaired; both mark the file changed.
template <typename TRecord, typename FParse>
TPLXDataFileRead<TRecord> PLXParseDataText(std::string_view aContent, const std::string& aFileName,
                                           bool aSemicolonComments, FParse&& aParse) {
    TPLXDataFileRead<TRecord> read;
    read.File = aFileName;
    const auto lines = PLXSplitDataLines(aContent, aFileName, read.Issues, aSemicolonComments);
    for (const TPLXDataLine& line : lines) {
        TRecord record;
        std::string reason;
        bool repaired = false;
        if (!aParse(line.Text, record, reason, repaired)) {
            read.Issues.push_back({aFileName, line.Number, reason, true});
            continue;
        }
        if (repaired)
            read.Issues.push_back({aFileName, line.Number, reason, false});
        record.rec_Line = line.Number;
        read.Records.push_back(std::move(record));
    }
    std::stable_sort(read.Issues.begin(), read.Issues.end(),
                     [](const auto& a, const auto& b) { return a.Line < b.Line; });
    read.Changed = !read.Issues.empty();
    return read;
}

// Reads and parses a file with PLXParseDataText.
template <typename TRecord, typename FParse>
TPLXDataFileRead<TRecord> PLXReadDataText(const std::string& aFileName, std::string_view aPrefix,
                                          bool aSemicolonComments, FParse&& aParse) {
    bool missing = false;
    const std::string content = PLXReadDataFile(aFileName, aPrefix, missing);
    auto read = PLXParseDataText<TRecord>(content, aFileName, aSemicolonComments, aParse);
    read.Missing = missing;
    return read;
}

// Sorts read records into one list per known network. aName(record) is the
// network name read, aKey(record) the record's list key; aAdd(list, record)
// adds the record by the list's rules and returns false when the list already
// held one of that key (one of the two is dropped, so the file must be
// rewritten). Unknown networks and such duplicates are reported with their
// line. aMake(name) makes the empty list of a network. Records are added in
// key order (equal keys in file order), so that each insertion lands at the
// end of the list's key index.
template <typename TList, typename TRecord, typename FMake, typename FName, typename FKey,
          typename FAdd>
std::vector<std::unique_ptr<TList>>
PLXGroupRecords(TPLXDataFileRead<TRecord>& rRead, const TPLXKnownNetworks& aNetworks, FMake&& aMake,
                FName&& aName, FKey&& aKey, FAdd&& aAdd) {
    std::vector<std::unique_ptr<TList>> lists;
    for (int i = 0; i < aNetworks.Count(); ++i)
        lists.push_back(aMake(aNetworks.NamesUTF8[static_cast<std::size_t>(i)]));
    std::vector<const TRecord*> order;
    for (const TRecord& record : rRead.Records)
        order.push_back(&record);
    std::stable_sort(order.begin(), order.end(), [&](const TRecord* a, const TRecord* b) {
        return PLXCompareSortKeys(aKey(*a), aKey(*b), TPLXSortMode::psm_Fast) < 0;
    });
    const std::size_t issuesBefore = rRead.Issues.size();
    for (const TRecord* record : order) {
        const std::string& name = aName(*record);
        const int index = aNetworks.IndexOf(name);
        const int line = record->rec_Line;
        if (index < 0 || index >= aNetworks.Count()) {
            rRead.Issues.push_back({rRead.File, line, "unknown network \"" + name + "\" dropped"});
            continue;
        }
        if (!aAdd(*lists[static_cast<std::size_t>(index)], *record)) {
            rRead.Issues.push_back({rRead.File, line,
                                    "second record for the same key in network \"" + name +
                                        "\": the later registration time kept"});
        }
    }
    if (rRead.Issues.size() == issuesBefore)
        return lists;
    rRead.Changed = true;
    std::stable_sort(rRead.Issues.begin() + static_cast<std::ptrdiff_t>(issuesBefore),
                     rRead.Issues.end(),
                     [](const auto& a, const auto& b) { return a.Line < b.Line; });
    return lists;
}

// Sorts read records that hold one value per network (modes, notice) into
// the known networks: unknown networks and second records for a network are
// reported and set Changed; aKeepFirst keeps the first record of a network,
// otherwise the last counts.
template <typename TData, typename TRecord, typename FName, typename FData>
std::vector<std::optional<TData>> PLXGroupSingles(TPLXDataFileRead<TRecord>& rRead,
                                                  const TPLXKnownNetworks& aNetworks,
                                                  bool aKeepFirst, FName&& aName, FData&& aData) {
    std::vector<std::optional<TData>> values(static_cast<std::size_t>(aNetworks.Count()));
    for (const TRecord& record : rRead.Records) {
        const std::string& name = aName(record);
        const int index = aNetworks.IndexOf(name);
        if (index < 0 || index >= aNetworks.Count()) {
            rRead.Issues.push_back(
                {rRead.File, record.rec_Line, "unknown network \"" + name + "\" dropped"});
            rRead.Changed = true;
            continue;
        }
        std::optional<TData>& value = values[static_cast<std::size_t>(index)];
        if (value) {
            rRead.Issues.push_back({rRead.File, record.rec_Line,
                                    "second record for network \"" + name + "\": the " +
                                        (aKeepFirst ? "first" : "last") + " one kept"});
            rRead.Changed = true;
            if (aKeepFirst)
                continue;
        }
        value = aData(record);
    }
    return values;
}

} // namespace plx
