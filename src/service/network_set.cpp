// The set of networks (see network_set.h for the thread contract).
#include "service/network_set.h"

#include "foundation/charset.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace plx {

// This must run before trRead, ConnectStrServerInfo or tmSetManagersOnline can use a list. The
// factory builds each network with its own charset, or the server default when the record names
// none. Converters come from the CharsetConverter cache, so networks with the same charset share
// one converter.
void TPLXNetworkSet::Configure(const TPLXServiceConfig& aConfig, const std::string& aBaseDir) {
    f_Defaults = BuildNetOptions(aConfig);
    f_FileName = plxResolvePath(aConfig.cfg_NetworksFileName, aBaseDir);
    f_FileRequired = aConfig.cfg_NetworksFileConfigured;
    f_DefaultNetworkName = aConfig.DefaultNetworkName;
    f_DefaultCountryUTF8 = aConfig.cfg_DefaultCountry;
    f_List = std::make_unique<TPLXNetworksList>(
        SharedCharsetCodeList(),
        [this](TPLXNetworksList::TPLXNetworksListOf& aList, const TPLXServNetworkRec& aRec,
               int aIndex) {
            const std::string& charset = aRec.NetworkOptions.no_NetCharsetNameUTF8.empty()
                                             ? f_Defaults.sno_CharsetName
                                             : aRec.NetworkOptions.no_NetCharsetNameUTF8;
            // Each network gets its original index in the file, and info and error handlers bound
            // to its name. The custom deleter frees it with delete.
            auto* net = new TPLXServNetwork(e_Host, aRec, CharsetConverter(charset),
                                            static_cast<TPLXNetworksList*>(&aList));
            net->SetOriginalIndex(aIndex);
            net->SetInfoHandler(aList.NetInfoHandler(aRec.NetworkNameUCS2));
            net->SetErrorHandler(aList.NetErrorHandler(aRec.NetworkNameUCS2));
            return TPLXNetworksList::TNetworkPtr(net, [](TPLXServNetwork* n) { delete n; });
        },
        [](TPLXServNetwork& aNet, const TPLXEffectiveManagers& aEm) {
            aNet.SetEffectiveManagers(aEm);
        });
    // Both hooks write to the service log. Error texts get an "ERROR: " prefix.
    f_List->OnNetListInfo = [this](std::string_view aText) { f_Log(aText); };
    f_List->OnNetListError = [this](std::string_view aText) {
        f_Log("ERROR: " + std::string(aText));
    };
}

TAnsiUnicodeConverter* TPLXNetworkSet::CharsetConverter(const std::string& aName) {
    // Converters are cached by charset name, and the map owns them, so the returned pointers stay
    // valid while f_Converters keeps its entries. A name that fails SetCharsetName is logged once,
    // and the converter is still stored and returned. Later lookups of that name return it without
    // logging again.
    auto it = f_Converters.find(aName);
    if (it != f_Converters.end()) {
        return it->second.get();
    }
    auto conv = std::make_unique<TAnsiUnicodeConverter>();
    conv->SetCodeList(SharedCharsetCodeList());
    try {
        conv->SetCharsetName(aName);
    } catch (const std::exception& e) {
        f_Log(std::string("ERROR: ") + e.what());
    }
    return f_Converters.emplace(aName, std::move(conv)).first->second.get();
}

void TPLXNetworkSet::trRead() {
    // The inner catch logs a failed read and goes on with whatever the list holds. The outer catch
    // covers everything after the read.
    try {
        // A file that cannot be read or has a bad line leaves the server
        // without networks rather than with the open fallback ones; the run
        // path refuses to start on such a file, so this is only reached
        // when the file broke after that check.
        try {
            if (f_List->ReadListOrFallback(f_Defaults, f_FileName, f_FileRequired)) {
                f_Log("WARNING: Networks: No networks found: use simple set of networks");
            } else {
                f_Log("List of networks is loaded: " + f_FileName);
            }
        } catch (const std::exception& e) {
            f_Log(std::string("ERROR: trReadNetworks: ") + e.what());
        }
        const TTick32 now = plxGetTick32();
        // Networks are only appended to f_Nets here. Clear is what empties it, so it must come
        // before a second read.
        for (int i = 0; i < f_List->Count(); ++i) {
            TPLXServNetwork* net = f_List->GetNetworkOriginal(i);
            // The networks' last-ping ticks are spread in five steps of 100 rather than all set
            // equal. For example, index 7 gets now - 200 and index 5 gets now.
            net->SetLastPingTick(now - static_cast<TTick32>(i % 5) * 100u);
            f_Nets.push_back(net);
        }
        for (const std::string& line : f_List->NetworkLoadLines()) {
            f_Log(line);
        }
        // An exact name match is tried first, then a match by ASCII upper-case. When neither finds
        // the network, nothing is logged and f_Default stays as it was.
        if (!f_DefaultNetworkName.empty()) {
            const std::u16string name = Utf8ToUnicode(f_DefaultNetworkName);
            f_Default = f_List->FindNetwork(name);
            if (f_Default == nullptr) {
                f_Default = f_List->FindNetworkAsciiUpper(name);
            }
            if (f_Default != nullptr) {
                f_Log("Default network: \"" + f_Default->NameUTF8() + "\"");
            }
        }
        if (!f_DefaultCountryUTF8.empty()) {
            f_Log("Default country: \"" + f_DefaultCountryUTF8 + "\"");
        }
        // No manager is online before the links report: they start with
        // the service, and their reports set the networks' managers.
        f_List->SetManagersEffectiveMask(0);

        // The default country is kept in three encodings. The ANSI form goes through the server
        // charset's converter.
        TAnsiUnicodeConverter* serverCharset = CharsetConverter(f_Defaults.sno_CharsetName);
        const std::u16string country = Utf8ToUnicode(f_DefaultCountryUTF8);
        f_ConnectInfo.DefaultCountryUCS2 = country;
        f_ConnectInfo.DefaultCountryUTF8 = f_DefaultCountryUTF8;
        f_ConnectInfo.DefaultCountryANSI = serverCharset->UnicodeToAnsi(country);
        f_ConnectInfo.Networks.clear();
        // The index stays -1 when no default network is configured or none was found.
        f_ConnectInfo.DefaultNetworkIndex = -1;
        for (std::size_t i = 0; i < f_Nets.size(); ++i) {
            f_ConnectInfo.Networks.push_back({f_Nets[i]->NameUTF8(), f_Nets[i]->NameANSI()});
            if (f_Nets[i] == f_Default) {
                f_ConnectInfo.DefaultNetworkIndex = static_cast<int>(i);
            }
        }
    } catch (const std::exception& e) {
        f_Log(std::string("ERROR: trReadNetworks: ") + e.what());
    }
}

void TPLXNetworkSet::Clear() {
    // The pointers are dropped before the list clears the networks it owns, so no pointer is left
    // to a deleted network.
    f_Default = nullptr;
    f_Nets.clear();
    if (f_List) {
        f_List->Clear();
    }
}

TPLXServNetwork* TPLXNetworkSet::ByIndex(int aIndex) const {
    if (aIndex < 0 || aIndex >= static_cast<int>(f_Nets.size())) {
        return nullptr;
    }
    return f_Nets[static_cast<std::size_t>(aIndex)];
}

// Only exact UTF-8 equality counts here. FindByOperatorName also tries the ASCII upper-case match,
// and it returns nullptr for an empty name or before Configure.
TPLXServNetwork* TPLXNetworkSet::FindUTF8(std::string_view aNameUTF8) const {
    for (TPLXServNetwork* net : f_Nets) {
        if (net->NameUTF8() == aNameUTF8) {
            return net;
        }
    }
    return nullptr;
}

TPLXServNetwork* TPLXNetworkSet::FindByOperatorName(std::string_view aNameUTF8) const {
    if (!f_List)
        return nullptr;
    const std::u16string name = Utf8ToUnicode(aNameUTF8);
    if (name.empty())
        return nullptr;
    if (TPLXServNetwork* net = f_List->FindNetwork(name))
        return net;
    return f_List->FindNetworkAsciiUpper(name);
}

TPLXKnownNetworks TPLXNetworkSet::Known() const {
    // The names are given in index order, the same order as the per-network updates of a data-list
    // read.
    TPLXKnownNetworks known;
    for (const TPLXServNetwork* net : f_Nets) {
        known.NamesUTF8.push_back(net->NameUTF8());
    }
    return known;
}

std::string TPLXNetworkSet::NetsV0() const {
    // Before Configure there is no list, and both network strings are empty.
    return f_List ? f_List->NetsV0() : "";
}

std::string TPLXNetworkSet::NetsV1U() const {
    return f_List ? f_List->NetsV1U() : "";
}

// This is called from the timer thread with the mask of managers online. Before Configure it does
// nothing.
void TPLXNetworkSet::tmSetManagersOnline(std::uint32_t aOnlineMask) {
    if (f_List)
        f_List->SetManagersEffectiveMask(aOnlineMask);
}

TPLXConnectStrServerInfo TPLXNetworkSet::ConnectStrServerInfo(std::int32_t aLogClientLevel) const {
    // Each worker thread converts with its own converter of the server
    // charset: converters are used by one thread at a time.
    thread_local std::map<std::string, std::unique_ptr<TAnsiUnicodeConverter>> tConverters;
    // Every caller gets its own copy of the connect info. Only the log level and the converter
    // pointer differ from one copy to another.
    TPLXConnectStrServerInfo info = f_ConnectInfo;
    info.LogClientLevel = aLogClientLevel;
    // There is one converter per thread and charset name, created on first use. A failed charset
    // name is ignored here.
    auto& conv = tConverters[f_Defaults.sno_CharsetName];
    if (!conv) {
        conv = std::make_unique<TAnsiUnicodeConverter>();
        conv->SetCodeList(SharedCharsetCodeList());
        try {
            conv->SetCharsetName(f_Defaults.sno_CharsetName);
        } catch (const std::exception&) {
            // Checked at configuration load; the default conversion remains.
        }
    }
    info.e_Converter = conv.get();
    return info;
}

} // namespace plx
