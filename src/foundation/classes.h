// Small array-based containers for the server's lookups.
//
// Networks by name, clients by ID, administrators, mutes, blocks and rights per
// network and the live command sessions are kept in these lists. Each list is a
// dynamic array with a count and a capacity that never drops below 64 entries;
// a full array grows to capacity + capacity / 4 + 4 and Clear shrinks it back
// to 64. Sorted lists find entries by binary search; keys of the string list
// are byte strings padded to a multiple of four bytes and compared a 32-bit
// word at a time.
//
// None of these containers locks: each belongs to one thread (or is guarded by
// its owner), which serialises every call. Object references are not owned,
// except that TPLXSortedAnsiStringList::FreeObjects deletes them on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace plx {

// Error of a list operation: a duplicate key or object, or an index outside
// the list. The text is the system's own ("Duplicate string", ...).
class EPLXListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raises EPLXListError "List index out of bounds (<index>)".
[[noreturn]] void PLXListIndexError(int aIndex);

inline constexpr int kPLXListMinCapacity = 64;

// The capacity a full list grows to: 64 -> 84 -> 109 -> ...
inline constexpr int PLXListGrowCapacity(int aCapacity) {
    return aCapacity + aCapacity / 4 + 4;
}

// The binary search every sorted list uses. `aEntryVsKey(i)` compares entry i
// with the searched key (< 0: entry below the key, 0: equal, > 0: above).
// Returns whether an equal entry exists; `rIndex` is the first equal entry or,
// when none, the insertion point (the first entry not below the key).
template <typename TEntryVsKey>
bool PLXListBinarySearch(int aCount, TEntryVsKey&& aEntryVsKey, int& rIndex) {
    int lower = 0;
    int upper = aCount - 1;
    bool found = false;
    while (lower <= upper) {
        const int middle = lower + (upper - lower) / 2;
        const int cmp = aEntryVsKey(middle);
        if (cmp < 0) {
            lower = middle + 1;
            continue;
        }
        upper = middle - 1;
        if (cmp == 0) {
            found = true;
        }
    }
    rIndex = lower;
    return found;
}

// The array behind every list: entries in order, count and capacity, and the
// growth rule. Insertions and deletions move the tail by one entry.
template <typename TEntry> class TPLXListArray {
public:
    TPLXListArray() { f_Items.reserve(f_Capacity); }
    TPLXListArray(const TPLXListArray& aOther) : f_Capacity(aOther.f_Capacity) {
        f_Items.reserve(f_Capacity);
        f_Items = aOther.f_Items;
    }
    TPLXListArray& operator=(const TPLXListArray& aOther) {
        if (this != &aOther) {
            TPLXListArray copy(aOther);
            *this = std::move(copy);
        }
        return *this;
    }
    TPLXListArray(TPLXListArray&&) noexcept = default;
    TPLXListArray& operator=(TPLXListArray&&) noexcept = default;
    ~TPLXListArray() = default;

    int Count() const { return static_cast<int>(f_Items.size()); }
    int Capacity() const { return f_Capacity; }

    // Empties the list and shrinks the capacity back to 64.
    void Clear() {
        std::vector<TEntry>().swap(f_Items);
        f_Capacity = kPLXListMinCapacity;
        f_Items.reserve(f_Capacity);
    }

    // Removes the entry at `aIndex`.
    void Delete(int aIndex) {
        CheckIndex(aIndex);
        f_Items.erase(f_Items.begin() + aIndex);
    }

protected:
    void CheckIndex(int aIndex) const {
        if (aIndex < 0 || aIndex >= Count()) {
            PLXListIndexError(aIndex);
        }
    }

    // Inserts at `aIndex` (0..Count), growing a full array first.
    void InsertEntry(int aIndex, TEntry aEntry) {
        if (aIndex < 0 || aIndex > Count()) {
            PLXListIndexError(aIndex);
        }
        if (Count() == f_Capacity) {
            f_Capacity = PLXListGrowCapacity(f_Capacity);
            f_Items.reserve(f_Capacity);
        }
        f_Items.insert(f_Items.begin() + aIndex, std::move(aEntry));
    }

    TEntry& At(int aIndex) {
        CheckIndex(aIndex);
        return f_Items[static_cast<std::size_t>(aIndex)];
    }
    const TEntry& At(int aIndex) const {
        CheckIndex(aIndex);
        return f_Items[static_cast<std::size_t>(aIndex)];
    }

    // Index of the last entry whose object is `aObject`, or -1.
    template <typename TObject> int LastIndexOfObject(const TObject* aObject) const {
        for (int i = Count() - 1; i >= 0; --i) {
            if (ObjectOf(f_Items[static_cast<std::size_t>(i)]) == aObject) {
                return i;
            }
        }
        return -1;
    }

    std::vector<TEntry> f_Items;

private:
    template <typename E> static auto ObjectOf(const E& aEntry) {
        if constexpr (std::is_pointer_v<E>) {
            return aEntry;
        } else {
            return aEntry.Object;
        }
    }

    int f_Capacity = kPLXListMinCapacity;
};

// ---------------------------------------------------------------------------
// Sort keys.

// The padded key: the text followed by 0 to 3 zero bytes up to a multiple of
// four bytes. Used for e-mail and name keys (a 24-character client ID is its
// own key).
std::string PLXSortKey(std::string_view aText);

// The ordered key: the padded key with the four bytes of every group reversed.
// Compared in ordered mode, such keys sort in plain byte-wise order.
std::string PLXSortKeyOrdered(std::string_view aText);
std::string PLXSortKeyOrdered(const void* aBuffer, std::size_t aLength);

// Comparison modes of TPLXSortedAnsiStringList (the creation flag).
enum class TPLXSortMode : std::uint8_t {
    // Flag 0, the default for ID, e-mail and name keys: at the first differing
    // 32-bit word the entry with the larger word sorts first. Only a
    // consistent order is promised; lookups and merges need nothing more.
    psm_Fast = 0,
    // Flag 1: words compare as unsigned numbers, the smaller first; with
    // ordered keys this is byte-wise order (a network's display order).
    psm_Ordered = 1,
};

// Compares key `a` with key `b` as the list of mode `aMode` orders them:
// < 0 when `a` sorts before `b`, 0 when equal, > 0 after. Keys are read as
// little-endian 32-bit words; a last partial word counts as zero-padded; when
// all words are equal, the shorter key sorts first. Callers merging two lists
// of the same mode use this as their order.
int PLXCompareSortKeys(std::string_view a, std::string_view b, TPLXSortMode aMode);

// ---------------------------------------------------------------------------

template <typename TObject> struct TPLXStringListEntry {
    std::string Key;
    TObject* Object = nullptr;
};

// Byte-string keys, unique, in the order of the mode chosen at creation, each
// with an object reference (not owned).
template <typename TObject = void>
class TPLXSortedAnsiStringList : public TPLXListArray<TPLXStringListEntry<TObject>> {
    using Base = TPLXListArray<TPLXStringListEntry<TObject>>;

public:
    explicit TPLXSortedAnsiStringList(TPLXSortMode aMode = TPLXSortMode::psm_Fast)
        : f_Mode(aMode) {}

    TPLXSortMode Mode() const { return f_Mode; }

    // Whether `aKey` is present; `rIndex` is its position or the insertion
    // point.
    bool Find(std::string_view aKey, int& rIndex) const {
        return PLXListBinarySearch(
            this->Count(),
            [&](int i) { return PLXCompareSortKeys(this->f_Items[i].Key, aKey, f_Mode); }, rIndex);
    }

    // Index of `aKey`, or -1.
    int FindExact(std::string_view aKey) const {
        int index = 0;
        return Find(aKey, index) ? index : -1;
    }

    // The object of `aKey` (or nullptr); `rIndex` as for Find.
    TObject* FindObject(std::string_view aKey, int& rIndex) const {
        return Find(aKey, rIndex) ? this->f_Items[rIndex].Object : nullptr;
    }

    TObject* FindObjectObj(std::string_view aKey) const {
        int index = 0;
        return FindObject(aKey, index);
    }

    // Inserts at a position the caller has found; the caller keeps the order.
    void InsertItem(int aIndex, std::string_view aKey, TObject* aObject) {
        this->InsertEntry(aIndex, {std::string(aKey), aObject});
    }

    // Adds a new key; raises "Duplicate string" when it exists. Returns the
    // index.
    int AddObject(std::string_view aKey, TObject* aObject) {
        const int index = AddObjectIfNotExist(aKey, aObject);
        if (index < 0) {
            throw EPLXListError("Duplicate string");
        }
        return index;
    }

    // Adds a new key and returns its index; when the key exists nothing is
    // added and -(index + 1) of the existing entry is returned.
    int AddObjectIfNotExist(std::string_view aKey, TObject* aObject) {
        int index = 0;
        if (Find(aKey, index)) {
            return -(index + 1);
        }
        InsertItem(index, aKey, aObject);
        return index;
    }

    // Index of the last entry holding `aObject`, or -1.
    int IndexOfObject(const TObject* aObject) const { return this->LastIndexOfObject(aObject); }

    const std::string& Get(int aIndex) const { return this->At(aIndex).Key; }
    TObject* GetObject(int aIndex) const { return this->At(aIndex).Object; }
    void PutObject(int aIndex, TObject* aObject) { this->At(aIndex).Object = aObject; }

    // A new list with the same entries. It keeps this list's mode: the entries
    // are in this mode's order, so only this mode can search them.
    TPLXSortedAnsiStringList Copy() const { return *this; }

    // Deletes every object, from the last entry to the first, and sets each
    // reference to nullptr. The keys stay; Clear removes them.
    void FreeObjects() requires(!std::is_void_v<TObject>) {
        for (int i = this->Count() - 1; i >= 0; --i) {
            TObject* object = std::exchange(this->f_Items[i].Object, nullptr);
            delete object;
        }
    }

private:
    TPLXSortMode f_Mode;
};

// ---------------------------------------------------------------------------

template <typename TObject> struct TPLXInt64ListEntry {
    std::int64_t Key = 0;
    TObject* Object = nullptr;
};

// Object references ordered by a signed 64-bit key (a time), ascending, with
// equal keys allowed; a new entry goes before the entries with its key.
template <typename TObject = void>
class TPLXSortedInt64NotUniqList : public TPLXListArray<TPLXInt64ListEntry<TObject>> {
public:
    // Whether `aKey` is present; `rIndex` is the first entry with that key or
    // the insertion point.
    bool Find(std::int64_t aKey, int& rIndex) const {
        return PLXListBinarySearch(
            this->Count(),
            [&](int i) {
                const std::int64_t entry = this->f_Items[i].Key;
                return entry < aKey ? -1 : (entry > aKey ? 1 : 0);
            },
            rIndex);
    }

    void InsertItem(int aIndex, TObject* aObject, std::int64_t aKey) {
        this->InsertEntry(aIndex, {aKey, aObject});
    }

    // Inserts before the entries with an equal key; returns the index.
    int AddObject(TObject* aObject, std::int64_t aKey) {
        int index = 0;
        Find(aKey, index);
        InsertItem(index, aObject, aKey);
        return index;
    }

    // Moves `aObject` to `aKey`: removed wherever it is, then added anew.
    int ReInsertObjectTime(TObject* aObject, std::int64_t aKey) {
        const int old = IndexOfObject(aObject);
        if (old >= 0) {
            this->Delete(old);
        }
        return AddObject(aObject, aKey);
    }

    // Index of the last entry holding `aObject`, or -1.
    int IndexOfObject(const TObject* aObject) const { return this->LastIndexOfObject(aObject); }

    std::int64_t GetKey(int aIndex) const { return this->At(aIndex).Key; }
    TObject* GetObject(int aIndex) const { return this->At(aIndex).Object; }
};

// ---------------------------------------------------------------------------

// Object references, unique, in ascending order of their addresses.
template <typename TObject = void> class TPLXSortedObjectList : public TPLXListArray<TObject*> {
public:
    bool Find(const TObject* aObject, int& rIndex) const {
        const auto key = reinterpret_cast<std::uintptr_t>(aObject);
        return PLXListBinarySearch(
            this->Count(),
            [&](int i) {
                const auto entry = reinterpret_cast<std::uintptr_t>(this->f_Items[i]);
                return entry < key ? -1 : (entry > key ? 1 : 0);
            },
            rIndex);
    }

    // Index of `aObject`, or -1.
    int FindExact(const TObject* aObject) const {
        int index = 0;
        return Find(aObject, index) ? index : -1;
    }
    int IndexOfObject(const TObject* aObject) const { return FindExact(aObject); }
    int IndexOf(const TObject* aObject) const { return FindExact(aObject); }

    void InsertItem(int aIndex, TObject* aObject) { this->InsertEntry(aIndex, aObject); }

    // Adds `aObject`; raises "Duplicate object" when present. Returns the index.
    int AddObject(TObject* aObject) {
        const int index = AddObjectIfNotExist(aObject);
        if (index < 0) {
            throw EPLXListError("Duplicate object");
        }
        return index;
    }

    // The new index, or -(index + 1) of the existing entry.
    int AddObjectIfNotExist(TObject* aObject) {
        int index = 0;
        if (Find(aObject, index)) {
            return -(index + 1);
        }
        InsertItem(index, aObject);
        return index;
    }

    // The new index, or -1 when already present.
    int AddObjectRet(TObject* aObject) {
        const int index = AddObjectIfNotExist(aObject);
        return index < 0 ? -1 : index;
    }

    // Removes `aObject` if present; returns the index it had, or -1.
    int DeleteIfExist(const TObject* aObject) {
        const int index = FindExact(aObject);
        if (index >= 0) {
            this->Delete(index);
        }
        return index;
    }

    // Removes the entry at `aIndex` and returns its object.
    TObject* Pull(int aIndex) {
        TObject* object = this->At(aIndex);
        this->Delete(aIndex);
        return object;
    }

    TObject* GetObject(int aIndex) const { return this->At(aIndex); }
    void PutObject(int aIndex, TObject* aObject) { this->At(aIndex) = aObject; }
};

// ---------------------------------------------------------------------------

// Object references in insertion order.
template <typename TObject = void> class TPLXObjectList : public TPLXListArray<TObject*> {
public:
    // Appends; returns the index.
    int Add(TObject* aObject) {
        const int index = this->Count();
        this->InsertEntry(index, aObject);
        return index;
    }

    void InsertItem(int aIndex, TObject* aObject) { this->InsertEntry(aIndex, aObject); }

    // Removes the entry at `aIndex` and returns its object.
    TObject* Pull(int aIndex) {
        TObject* object = this->At(aIndex);
        this->Delete(aIndex);
        return object;
    }

    // Index of the last entry holding `aObject`, or -1.
    int IndexOfObject(const TObject* aObject) const { return this->LastIndexOfObject(aObject); }
    int IndexOf(const TObject* aObject) const { return this->LastIndexOfObject(aObject); }

    TObject* GetObject(int aIndex) const { return this->At(aIndex); }
    void PutObject(int aIndex, TObject* aObject) { this->At(aIndex) = aObject; }
};

} // namespace plx
