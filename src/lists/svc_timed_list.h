// The two indexes every per-network moderation list keeps: its entries by key
// (client ID or e-mail sort key; this index owns them) and the same entries
// by registration time, ascending, equal times allowed (the order of the list
// messages and the data file).
//
// TEntry provides `const std::string& Key() const` and
// `std::int64_t RegUnixTime() const`.
//
// Thread contract: as its owner, one thread at a time; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/classes.h"
#include "lists/svc_data_lines.h"

namespace plx {

template <typename TEntry> class TPLXTimedEntryList {
public:
    TPLXTimedEntryList() = default;
    ~TPLXTimedEntryList() { Clear(); }
    TPLXTimedEntryList(const TPLXTimedEntryList&) = delete;
    TPLXTimedEntryList& operator=(const TPLXTimedEntryList&) = delete;

    int Count() const { return f_ByKey.Count(); }

    TEntry* Find(std::string_view aKey) const { return f_ByKey.FindObjectObj(aKey); }
    // By key order (the order of merges).
    TEntry* ByKey(int aIndex) const { return f_ByKey.GetObject(aIndex); }
    const std::string& KeyAt(int aIndex) const { return f_ByKey.Get(aIndex); }
    // By registration time, oldest first.
    TEntry* ByTime(int aIndex) const { return f_ByTime.GetObject(aIndex); }

    // Takes a new entry whose key is not present; returns it.
    TEntry* Insert(std::unique_ptr<TEntry> aEntry) {
        TEntry* entry = aEntry.get();
        f_ByKey.AddObject(entry->Key(), entry);
        aEntry.release();
        f_ByTime.AddObject(entry, entry->RegUnixTime());
        return entry;
    }

    // Removes and frees the entry of aKey; returns whether there was one.
    bool Erase(std::string_view aKey) {
        int index = 0;
        TEntry* entry = f_ByKey.FindObject(aKey, index);
        if (entry == nullptr)
            return false;
        f_ByKey.Delete(index);
        const int timeIndex = f_ByTime.IndexOfObject(entry);
        if (timeIndex >= 0)
            f_ByTime.Delete(timeIndex);
        delete entry;
        return true;
    }

    // Moves an entry to its (changed) registration time.
    void ReTime(TEntry* aEntry) { f_ByTime.ReInsertObjectTime(aEntry, aEntry->RegUnixTime()); }

    void Clear() {
        f_ByKey.FreeObjects();
        f_ByKey.Clear();
        f_ByTime.Clear();
    }

    // The sort mode of the key index, for key-order merges.
    TPLXSortMode Mode() const { return f_ByKey.Mode(); }

    // aText(entry) of every entry by registration time, appended to rLines.
    template <typename FText>
    void AppendByTime(std::vector<std::string>& rLines, FText&& aText) const {
        for (int i = 0; i < Count(); ++i)
            rLines.push_back(aText(*ByTime(i)));
    }

    // A list message: the type byte, the count and CR LF, then aText(entry)
    // of every entry by registration time.
    template <typename FText> std::string ListMessage(char aType, FText&& aText) const;

    // What a reread merge did: keys added, keys removed, and whether
    // anything (an update included) changed.
    struct TMerge {
        bool Changed = false;
        std::vector<std::string> Added;
        std::vector<std::string> Removed;
    };
    // Brings this list in line with aFresh in one pass in key order: a key
    // only here is removed; a key only in aFresh is offered to aAdd(fresh
    // entry), which returns whether it was added; for a key in both,
    // aUpdate(own entry, fresh entry) returns whether it changed the own
    // entry (which is then moved to its time). aFresh is emptied.
    template <typename FAdd, typename FUpdate>
    TMerge MergeFrom(TPLXTimedEntryList& aFresh, FAdd&& aAdd, FUpdate&& aUpdate);

private:
    TPLXSortedAnsiStringList<TEntry> f_ByKey;
    TPLXSortedInt64NotUniqList<TEntry> f_ByTime;
};

template <typename TEntry>
template <typename FText>
std::string TPLXTimedEntryList<TEntry>::ListMessage(char aType, FText&& aText) const {
    std::string out = PLXListMessageHead(aType, Count());
    for (int i = 0; i < Count(); ++i)
        out += aText(*ByTime(i));
    return out;
}

// Walks two lists in key order at once: aOnlyOld(key) for keys only in aOld,
// aOnlyNew(key) for keys only in aNew, aBoth(key) for keys in both. The keys
// are copied before each call, so the callbacks may change either list at
// or before the current key.
template <typename TEntry, typename FOld, typename FNew, typename FBoth>
void PLXMergeByKey(const TPLXTimedEntryList<TEntry>& aOld, const TPLXTimedEntryList<TEntry>& aNew,
                   FOld&& aOnlyOld, FNew&& aOnlyNew, FBoth&& aBoth) {
    std::vector<std::string> oldKeys, newKeys;
    for (int i = 0; i < aOld.Count(); ++i)
        oldKeys.push_back(aOld.KeyAt(i));
    for (int i = 0; i < aNew.Count(); ++i)
        newKeys.push_back(aNew.KeyAt(i));
    std::size_t o = 0, n = 0;
    while (o < oldKeys.size() || n < newKeys.size()) {
        int cmp = 0;
        if (o == oldKeys.size())
            cmp = 1;
        else if (n == newKeys.size())
            cmp = -1;
        else
            cmp = PLXCompareSortKeys(oldKeys[o], newKeys[n], aOld.Mode());
        if (cmp < 0)
            aOnlyOld(oldKeys[o++]);
        else if (cmp > 0)
            aOnlyNew(newKeys[n++]);
        else {
            aBoth(oldKeys[o]);
            ++o;
            ++n;
        }
    }
}

} // namespace plx

namespace plx {

template <typename TEntry>
template <typename FAdd, typename FUpdate>
typename TPLXTimedEntryList<TEntry>::TMerge
TPLXTimedEntryList<TEntry>::MergeFrom(TPLXTimedEntryList& aFresh, FAdd&& aAdd, FUpdate&& aUpdate) {
    TMerge result;
    PLXMergeByKey(
        *this, aFresh,
        [&](const std::string& aKey) {
            Erase(aKey);
            result.Removed.push_back(aKey);
        },
        [&](const std::string& aKey) {
            if (aAdd(*aFresh.Find(aKey)))
                result.Added.push_back(aKey);
        },
        [&](const std::string& aKey) {
            TEntry* entry = Find(aKey);
            if (!aUpdate(*entry, *aFresh.Find(aKey)))
                return;
            ReTime(entry);
            result.Changed = true;
        });
    aFresh.Clear();
    result.Changed = result.Changed || !result.Added.empty() || !result.Removed.empty();
    return result;
}

} // namespace plx
