// The list of networks (rooms) the server serves: reading the networks file,
// the fallback set "Test" and "Net01", look-ups by name (case-insensitive, in
// ASCII upper case, and by the bytes of a network's own charset), the two
// network-name lists sent to clients, the start-up lines that show each
// network's options, and the handing of the online system managers to every
// network.
//
// TPLXNetworksListCore keeps what the list knows of every network (names,
// options, effective managers, sorted indexes) and works alone as a checker
// of the file. TPLXNetworksListOf<TNetwork> adds ownership of the network
// objects, created through a factory; the service instantiates it with its
// network class as TPLXNetworksList.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/charset.h"
#include "networks/network_options.h"

namespace plx {

// A failed read of the networks file. The text is complete for the log:
// "Network file \"<file>\": Line <n>: <reason>" (no line for open and read
// failures).
class EPLXNetworksListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Network names are cut to this many characters.
inline constexpr std::size_t kPLXNetworkNameMaxChars = 32;

// What the list keeps of one network.
struct TPLXNetworksListEntry {
    TPLXServNetworkRec Rec;
    std::string NameUTF8;
    std::string NameLocal; // the name in the network's charset
    TPLXEffectiveManagers EffManagers;
};

// The network name in the network's charset: its "CharsetName", or the
// server's charset when that is empty, or the low byte of each character
// when there is no charset at all.
std::string NetworkNameInCharset(std::u16string_view name, std::string_view netCharsetName,
                                 std::string_view servCharsetName,
                                 const TPLXCharsetCodeList& charsets);

// Key of a name for the case-insensitive look-up: ASCII, Latin-1, Greek and
// Cyrillic letters folded to upper case.
std::u16string FoldNetworkName(std::u16string_view name);

// Calls `onLine(lineNo, rec)` for every network line of a networks file's
// content, in file order. Raises EPLXNetworksListError "Line <n>: <reason>"
// for a line that fails, also when `onLine` raises.
void ForEachNetworksFileLine(
    std::string_view content, const TPLXServiceNetOptions& defaults,
    const TPLXCharsetCodeList& charsets,
    const std::function<void(int lineNo, const TPLXServNetworkRec& rec)>& onLine);

// The list's knowledge of its networks, without the network objects.
//
// Thread contract: owned by the service; read, fallback and clear run on the
// service thread while no other thread looks at networks (start and reread),
// look-ups and SetManagersEffectiveMask run on the timer thread afterwards.
// Not locked. The code list is referenced and must outlive the list.
class TPLXNetworksListCore {
public:
    using TTextEvent = std::function<void(std::string_view text)>;

    explicit TPLXNetworksListCore(const TPLXCharsetCodeList& charsets);
    virtual ~TPLXNetworksListCore();

    TPLXNetworksListCore(const TPLXNetworksListCore&) = delete;
    TPLXNetworksListCore& operator=(const TPLXNetworksListCore&) = delete;

    // Informational and error texts of networks, each "\"<name>\": <text>".
    TTextEvent OnNetListInfo;
    TTextEvent OnNetListError;

    // Clears the list and reads the networks file; on success the name lists
    // are rebuilt. On failure the list is left empty and
    // EPLXNetworksListError is raised. The defaults are kept for
    // MakeTestNetwork.
    void ReadListFromFile(const TPLXServiceNetOptions& servNetOpts,
                          const std::string& diskNetFileName);
    // The same over a file's content (`fileName` only names it in errors).
    void ReadListFromContent(const TPLXServiceNetOptions& servNetOpts, std::string_view content,
                             const std::string& fileName);

    // Reads the networks file as the server serves it: the fallback
    // networks (MakeTestNetwork) only when the file holds no network line,
    // or when it is missing and `fileRequired` is false (no file was named
    // in the configuration). Raises EPLXNetworksListError for a required
    // file that is missing, a file that cannot be read and an invalid line;
    // the list is then left empty. Returns true when the fallback is served.
    bool ReadListOrFallback(const TPLXServiceNetOptions& servNetOpts,
                            const std::string& diskNetFileName, bool fileRequired);

    // Adds the fallback networks "Test" (with a parrot that also starts and
    // stops by command) and "Net01" with the defaults of the last read, then
    // rebuilds the name lists.
    void MakeTestNetwork();

    // Empties the name lists and the indexes, then frees every network in
    // file order.
    void Clear();

    int Count() const { return static_cast<int>(f_Original.size()); }
    const std::string& ServCharsetName() const { return f_ServNetOpts.sno_CharsetName; }
    const TPLXServiceNetOptions& ServNetOptions() const { return f_ServNetOpts; }

    // Network-name lists for version-0 and version-1 (UTF-8) clients.
    const std::string& NetsV0() const { return f_NetsV0; }
    const std::string& NetsV1U() const { return f_NetsV1U; }

    const TPLXNetworksListEntry& EntryOriginal(int index) const;
    const TPLXNetworksListEntry& EntrySorted(int sortedIndex) const;

    // Position in the sorted order (case-insensitive), or -1.
    int IndexInSorted(std::u16string_view name) const;
    // File-order positions of the look-ups, or -1 when not found.
    int FindOriginalIndex(std::u16string_view name) const;
    int FindOriginalIndexAsciiUpper(std::u16string_view name) const;
    int FindOriginalIndexLocal(std::string_view nameLocal) const;
    int OriginalIndexOfSorted(int sortedIndex) const;

    // Hands the mask of online managers to every network in file order and
    // reports the switch to stand-alone of each network that has none.
    void SetManagersEffectiveMask(std::int32_t effectiveManagersMask);

    // The union of the managers masks of the networks that use managers.
    std::int32_t ManagersWantedMask() const;

    // " Net: \"<name>\"" or " Net: \"<name>\", options: <text>" per network,
    // in file order.
    std::vector<std::string> NetworkLoadLines() const;

    // The handlers a network's own info and error events are bound to: they
    // forward the text with the network's name in front. They refer to this
    // list, which must outlive them.
    TTextEvent NetInfoHandler(std::u16string_view networkName);
    TTextEvent NetErrorHandler(std::u16string_view networkName);

protected:
    // Creates the network object of a new entry at `originalIndex`; raising
    // rejects the line. The core alone creates none.
    virtual void vCreateNetwork(const TPLXServNetworkRec& rec, int originalIndex);
    // Hands the effective managers to the network object.
    virtual void vApplyEffectiveManagers(int originalIndex, const TPLXEffectiveManagers& em);
    // Frees every network object in file order.
    virtual void vFreeNetworks();

private:
    using TSortedIndex = std::vector<std::pair<std::string, int>>;
    using TSortedUnicode = std::vector<std::pair<std::u16string, int>>;

    void AddNetworkFile(const TPLXServNetworkRec& rec);
    void BuildNameLists();
    static void ForwardText(const TTextEvent& event, std::string_view nameUTF8,
                            std::string_view text);
    void ClearIndexes();

    const TPLXCharsetCodeList& e_Charsets;
    TPLXServiceNetOptions f_ServNetOpts;
    std::vector<TPLXNetworksListEntry> f_Original;
    TSortedUnicode f_SortedUnicode; // folded name -> file index
    TSortedIndex f_SortedLocalHEX;  // hex of the charset name -> file index
    std::string f_NetsV0;
    std::string f_NetsV1U;
};

// The list with its network objects.
//
// Thread contract: as TPLXNetworksListCore. The factory and the manager hook
// are called on the thread that calls the list.
//
// The networks are held with the deleter their factory gives them, so the
// list compiles where TNetwork is only declared.
template <class TNetwork> class TPLXNetworksListOf : public TPLXNetworksListCore {
public:
    using TNetworkPtr = std::unique_ptr<TNetwork, void (*)(TNetwork*)>;
    // Creates the network of a file line; `originalIndex` is its position in
    // file order (its NetOriginalIndex). The network binds its own info and
    // error events to list.NetInfoHandler(name) / NetErrorHandler(name).
    using TFactory = std::function<TNetworkPtr(TPLXNetworksListOf& list,
                                               const TPLXServNetworkRec& rec, int originalIndex)>;
    // Stores a network's effective managers (mask, count, mode).
    using TManagersHook = std::function<void(TNetwork& network, const TPLXEffectiveManagers& em)>;

    TPLXNetworksListOf(const TPLXCharsetCodeList& charsets, TFactory factory,
                       TManagersHook managersHook)
        : TPLXNetworksListCore(charsets), f_Factory(std::move(factory)),
          f_ManagersHook(std::move(managersHook)) {}
    ~TPLXNetworksListOf() override { Clear(); }

    TNetwork* GetNetworkOriginal(int index) const { return At(index); }
    TNetwork* GetNetworkSorted(int sortedIndex) const {
        return At(OriginalIndexOfSorted(sortedIndex));
    }
    TNetwork* FindNetwork(std::u16string_view name) const { return At(FindOriginalIndex(name)); }
    TNetwork* FindNetworkAsciiUpper(std::u16string_view name) const {
        return At(FindOriginalIndexAsciiUpper(name));
    }
    TNetwork* FindNetworkLocal(std::string_view nameLocal) const {
        return At(FindOriginalIndexLocal(nameLocal));
    }

protected:
    void vCreateNetwork(const TPLXServNetworkRec& rec, int originalIndex) override {
        if (!f_Factory) {
            f_Networks.emplace_back(nullptr, nullptr);
            return;
        }
        f_Networks.push_back(f_Factory(*this, rec, originalIndex));
    }
    void vApplyEffectiveManagers(int originalIndex, const TPLXEffectiveManagers& em) override {
        TNetwork* network = At(originalIndex);
        if (network != nullptr && f_ManagersHook)
            f_ManagersHook(*network, em);
    }
    void vFreeNetworks() override {
        for (TNetworkPtr& n : f_Networks)
            n.reset();
        f_Networks.clear();
    }

private:
    TNetwork* At(int index) const {
        if (index < 0 || index >= static_cast<int>(f_Networks.size()))
            return nullptr;
        return f_Networks[static_cast<std::size_t>(index)].get();
    }

    TFactory f_Factory;
    TManagersHook f_ManagersHook;
    std::vector<TNetworkPtr> f_Networks; // file order
};

class TPLXServNetwork;

// The service's list of its networks (GLNetworks). Its factory creates each
// TPLXServNetwork with
//     TNetworkPtr(new TPLXServNetwork(...), [](TPLXServNetwork* n) { delete n; })
// and may cast the list argument to TPLXNetworksList&.
class TPLXNetworksList final : public TPLXNetworksListOf<TPLXServNetwork> {
public:
    using TPLXNetworksListOf::TPLXNetworksListOf;
};

} // namespace plx
