// The reading skeleton the data file readers share: a file's blocks to
// record lines, each line to a record or a reported drop, repeated records
// folded as they come; and the sorting of read records into per-network lists
// with the unknown-network and duplicate rules. Used by the list files of this
// folder only.
//
// What a read holds at once is one block of the file, one line, the records
// that will stay (one per network name and key) and the few reports that will
// be shown; never the whole file, a table of its lines or its repeats.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/classes.h"
#include "lists/svc_data_lines.h"

namespace plx {

// Passes the bytes of a data file to aPiece block by block. A file that does
// not exist passes nothing and sets rMissing; a file of more than aSizeLimit
// bytes, and any other failure, raises EPLXFileError whose text starts with
// aPrefix (e.g. "ReadAdminsList: ").
void PLXReadDataFilePieces(const std::string& aFileName, std::string_view aPrefix,
                           std::uint64_t aSizeLimit, bool& rMissing,
                           const std::function<void(std::string_view)>& aPiece);

// How the records of a file are told apart. Name(record) is the network name
// as written. For the lists keyed by client (mutes, blocks, admins, rights)
// Key(record) is the record's key in its list and RegTime(record) its
// registration time: of records with one network name and key the one
// registered last stays (of equal times the first read), which is the rule
// the lists apply when such records are added to them. The files with one
// record per network (modes, notice) have no Key: the first and the last
// record of each network name stay, so that sorting can keep either.
template <typename TRecord> struct TPLXRecordFold {
    const std::string& (*Name)(const TRecord&) = nullptr;
    const std::string& (*Key)(const TRecord&) = nullptr;
    std::int64_t (*RegTime)(const TRecord&) = nullptr;
};

// Folds each record read into rRead.Records by a TPLXRecordFold. A record
// that stays in place of an earlier one keeps the earlier one's line (the
// line a later report of the record names) and its place; the line of the
// later one is the repeat, as sorting the records one by one into their lists
// would report it. Owned by one read on one thread, for the time of it.
template <typename TRecord> class TPLXRecordFolder {
public:
    TPLXRecordFolder(TPLXDataFileRead<TRecord>& rRead, const TPLXRecordFold<TRecord>& aFold)
        : f_Read(rRead), f_Fold(aFold) {}

    void Add(TRecord&& aRecord) {
        if (f_Fold.Key != nullptr)
            AddKeyed(std::move(aRecord));
        else
            AddSingle(std::move(aRecord));
    }

    // Puts the records in line order again after a last record was replaced.
    void Finish() {
        if (!f_Replaced)
            return;
        std::stable_sort(
            f_Read.Records.begin(), f_Read.Records.end(),
            [](const TRecord& a, const TRecord& b) { return a.rec_Line < b.rec_Line; });
    }

private:
    void AddKeyed(TRecord&& aRecord) {
        // A network name never holds "|", so name and key stay apart.
        std::string id = f_Fold.Name(aRecord) + '|' + f_Fold.Key(aRecord);
        const auto [at, fresh] = f_First.try_emplace(std::move(id), f_Read.Records.size());
        if (fresh) {
            f_Read.Records.push_back(std::move(aRecord));
            return;
        }
        TRecord& kept = f_Read.Records[at->second];
        Repeat(aRecord);
        if (f_Fold.RegTime(aRecord) <= f_Fold.RegTime(kept))
            return;
        const int line = kept.rec_Line;
        kept = std::move(aRecord);
        kept.rec_Line = line;
    }

    void AddSingle(TRecord&& aRecord) {
        const std::string& name = f_Fold.Name(aRecord);
        if (f_First.try_emplace(name, f_Read.Records.size()).second) {
            f_Read.Records.push_back(std::move(aRecord));
            return;
        }
        const auto [last, fresh] = f_Last.try_emplace(name, f_Read.Records.size());
        if (fresh) {
            f_Read.Records.push_back(std::move(aRecord));
            return;
        }
        TRecord& middle = f_Read.Records[last->second];
        Repeat(middle);
        middle = std::move(aRecord);
        f_Replaced = true;
    }

    void Repeat(const TRecord& aRecord) {
        ++f_Read.RepeatCount;
        if (f_Read.Repeats.size() < kPLXDataFileIssuesShown)
            f_Read.Repeats.push_back({aRecord.rec_Line, f_Fold.Name(aRecord)});
    }

    TPLXDataFileRead<TRecord>& f_Read;
    TPLXRecordFold<TRecord> f_Fold;
    std::unordered_map<std::string, std::size_t> f_First; // index of the first (or staying) record
    std::unordered_map<std::string, std::size_t> f_Last;  // files with one record per network
    bool f_Replaced = false;
};

// Runs aParse(line text, record, reason, repaired) -> bool over every record
// line aFeed(cutter) feeds to the cutter it is given. A rejected line is
// reported with its reason; a repaired one is kept and reported as repaired;
// both mark the file changed. Records are folded by aFold.
template <typename TRecord, typename FParse, typename FFeed>
TPLXDataFileRead<TRecord> PLXReadRecords(const std::string& aFileName, bool aSemicolonComments,
                                         const TPLXRecordFold<TRecord>& aFold, FParse&& aParse,
                                         FFeed&& aFeed) {
    TPLXDataFileRead<TRecord> read;
    read.File = aFileName;
    TPLXRecordFolder<TRecord> folder(read, aFold);
    TPLXDataLineCutter cutter(aFileName, aSemicolonComments, read.Issues,
                              [&](const TPLXDataLine& aLine) {
                                  TRecord record;
                                  std::string reason;
                                  bool repaired = false;
                                  if (!aParse(aLine.Text, record, reason, repaired)) {
                                      read.Issues.Add({aFileName, aLine.Number, reason, true});
                                      return;
                                  }
                                  if (repaired)
                                      read.Issues.Add({aFileName, aLine.Number, reason, false});
                                  record.rec_Line = aLine.Number;
                                  folder.Add(std::move(record));
                              });
    aFeed(cutter);
    folder.Finish();
    read.Changed = !read.Issues.empty();
    return read;
}

// Reads the records of a file's whole content.
template <typename TRecord, typename FParse>
TPLXDataFileRead<TRecord> PLXParseDataText(std::string_view aContent, const std::string& aFileName,
                                           bool aSemicolonComments,
                                           const TPLXRecordFold<TRecord>& aFold, FParse&& aParse) {
    return PLXReadRecords(
        aFileName, aSemicolonComments, aFold, aParse,
        [aContent](TPLXDataLineCutter& rCutter) { rCutter.Feed(aContent, true); });
}

// Reads the records of a file block by block (see PLXReadDataFilePieces).
template <typename TRecord, typename FParse>
TPLXDataFileRead<TRecord> PLXReadDataText(const std::string& aFileName, std::string_view aPrefix,
                                          bool aSemicolonComments, std::uint64_t aSizeLimit,
                                          const TPLXRecordFold<TRecord>& aFold, FParse&& aParse) {
    bool missing = false;
    auto read = PLXReadRecords(
        aFileName, aSemicolonComments, aFold, aParse, [&](TPLXDataLineCutter& rCutter) {
            PLXReadDataFilePieces(aFileName, aPrefix, aSizeLimit, missing,
                                  [&rCutter](std::string_view aPiece) { rCutter.Feed(aPiece); });
            rCutter.Feed({}, true);
        });
    read.Missing = missing;
    return read;
}

// Reports the lines folded while reading: of a known network with
// aRepeatText(name), of another as an unknown network; lines beyond the
// first few are counted.
template <typename TRecord, typename FText>
void PLXReportRepeats(TPLXDataFileRead<TRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                      FText&& aRepeatText) {
    for (const TPLXRepeatedLine& repeat : rRead.Repeats) {
        const int index = aNetworks.IndexOf(repeat.NetworkNameUTF8);
        if (index < 0 || index >= aNetworks.Count()) {
            rRead.Issues.Add({rRead.File, repeat.Line,
                              "unknown network \"" + repeat.NetworkNameUTF8 + "\" dropped"});
            continue;
        }
        rRead.Issues.Add({rRead.File, repeat.Line, aRepeatText(repeat.NetworkNameUTF8)});
    }
    rRead.Issues.AddNotShown(rRead.RepeatCount - static_cast<std::int64_t>(rRead.Repeats.size()));
}

// Sorts read records into one list per known network. aFold names each
// record's network and key; aAdd(list, record) adds the record by the list's
// rules and returns false when the list already held one of that key (one of
// the two is dropped, so the file must be rewritten). Unknown networks and
// such duplicates, and the repeats folded while reading, are reported with
// their line. aMake(name) makes the empty list of a network. Records are
// added in key order (equal keys in file order), so that each insertion lands
// at the end of the list's key index.
template <typename TList, typename TRecord, typename FMake, typename FAdd>
std::vector<std::unique_ptr<TList>>
PLXGroupRecords(TPLXDataFileRead<TRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                const TPLXRecordFold<TRecord>& aFold, FMake&& aMake, FAdd&& aAdd) {
    const auto secondText = [](const std::string& aName) {
        return "second record for the same key in network \"" + aName +
               "\": the later registration time kept";
    };
    std::vector<std::unique_ptr<TList>> lists;
    for (int i = 0; i < aNetworks.Count(); ++i)
        lists.push_back(aMake(aNetworks.NamesUTF8[static_cast<std::size_t>(i)]));
    std::vector<const TRecord*> order;
    order.reserve(rRead.Records.size());
    for (const TRecord& record : rRead.Records)
        order.push_back(&record);
    std::stable_sort(order.begin(), order.end(), [&](const TRecord* a, const TRecord* b) {
        return PLXCompareSortKeys(aFold.Key(*a), aFold.Key(*b), TPLXSortMode::psm_Fast) < 0;
    });
    const std::int64_t issuesBefore = rRead.Issues.Count();
    for (const TRecord* record : order) {
        const std::string& name = aFold.Name(*record);
        const int index = aNetworks.IndexOf(name);
        const int line = record->rec_Line;
        if (index < 0 || index >= aNetworks.Count()) {
            rRead.Issues.Add({rRead.File, line, "unknown network \"" + name + "\" dropped"});
            continue;
        }
        if (!aAdd(*lists[static_cast<std::size_t>(index)], *record))
            rRead.Issues.Add({rRead.File, line, secondText(name)});
    }
    PLXReportRepeats(rRead, aNetworks, secondText);
    rRead.Changed = rRead.Changed || rRead.Issues.Count() != issuesBefore;
    return lists;
}

// Sorts read records that hold one value per network (modes, notice) into
// the known networks: unknown networks and second records for a network are
// reported and set Changed; aKeepFirst keeps the first record of a network,
// otherwise the last counts.
template <typename TData, typename TRecord, typename FData>
std::vector<std::optional<TData>>
PLXGroupSingles(TPLXDataFileRead<TRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                bool aKeepFirst, const TPLXRecordFold<TRecord>& aFold, FData&& aData) {
    const auto secondText = [aKeepFirst](const std::string& aName) {
        return "second record for network \"" + aName + "\": the " +
               (aKeepFirst ? "first" : "last") + " one kept";
    };
    std::vector<std::optional<TData>> values(static_cast<std::size_t>(aNetworks.Count()));
    const std::int64_t issuesBefore = rRead.Issues.Count();
    for (const TRecord& record : rRead.Records) {
        const std::string& name = aFold.Name(record);
        const int index = aNetworks.IndexOf(name);
        if (index < 0 || index >= aNetworks.Count()) {
            rRead.Issues.Add(
                {rRead.File, record.rec_Line, "unknown network \"" + name + "\" dropped"});
            continue;
        }
        std::optional<TData>& value = values[static_cast<std::size_t>(index)];
        if (value) {
            rRead.Issues.Add({rRead.File, record.rec_Line, secondText(name)});
            if (aKeepFirst)
                continue;
        }
        value = aData(record);
    }
    PLXReportRepeats(rRead, aNetworks, secondText);
    rRead.Changed = rRead.Changed || rRead.Issues.Count() != issuesBefore;
    return values;
}

} // namespace plx
