// The set of networks the service serves: read once from the networks file
// (or the fallback set) at the first start, with their charset converters,
// the server-wide default options and the default network, and what a
// client's handshake needs to know of them.
//
// Thread contract: Configure() runs in the service's constructor, trRead()
// and Clear() on the service thread while the timer does not run. After the
// read the list, the names and the indexes never change; worker threads may
// then read them (ByIndex, FindUTF8, ConnectStrServerInfo) while the timer
// thread owns every network's state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "foundation/ansi_unicode_converter.h"
#include "networks/network.h"
#include "networks/networks_list.h"
#include "protocol/connect_string.h"

namespace plx {

class TPLXNetworkSet {
public:
    using TLog = std::function<void(std::string_view)>;

    // aHost is every network's host (not owned); aLog takes log lines.
    TPLXNetworkSet(TPLXNetworkHost* aHost, TLog aLog) : e_Host(aHost), f_Log(std::move(aLog)) {}
    TPLXNetworkSet(const TPLXNetworkSet&) = delete;
    TPLXNetworkSet& operator=(const TPLXNetworkSet&) = delete;

    // The options, file and defaults from the configuration; the networks
    // file is resolved against aBaseDir.
    void Configure(const TPLXServiceConfig& aConfig, const std::string& aBaseDir);
    // Service thread, at the first start: reads the networks file and logs
    // what was loaded. The networks' first pings are spread over five
    // passes.
    void trRead();
    // Service thread, the timer gone: frees every network.
    void Clear();

    // The converter of a charset, made at its first use and kept; an
    // unknown name is logged and converts with the default conversion.
    TAnsiUnicodeConverter* CharsetConverter(const std::string& aName);

    const std::string& ServerCharsetName() const { return f_Defaults.sno_CharsetName; }
    // Every network, in the order of the file.
    const std::vector<TPLXServNetwork*>& All() const { return f_Nets; }
    TPLXServNetwork* ByIndex(int aIndex) const;
    TPLXServNetwork* FindUTF8(std::string_view aNameUTF8) const;
    // By name as an operator writes it: exact, then ignoring ASCII case.
    TPLXServNetwork* FindByOperatorName(std::string_view aNameUTF8) const;
    // The names of the networks, for the data files' readers.
    TPLXKnownNetworks Known() const;
    std::string NetsV0() const;
    std::string NetsV1U() const;
    // Timer thread: the networks' effective managers from the links online.
    void tmSetManagersOnline(std::uint32_t aOnlineMask);

    // Worker threads: what a client's handshake needs, with a converter of
    // the server charset of the calling thread's own.
    TPLXConnectStrServerInfo ConnectStrServerInfo(std::int32_t aLogClientLevel) const;

private:
    TPLXNetworkHost* e_Host;
    TLog f_Log;
    TPLXServiceNetOptions f_Defaults;
    std::string f_FileName;
    bool f_FileRequired = false; // named in the configuration
    std::string f_DefaultNetworkName;
    std::string f_DefaultCountryUTF8;
    std::map<std::string, std::unique_ptr<TAnsiUnicodeConverter>> f_Converters;
    std::unique_ptr<TPLXNetworksList> f_List;
    std::vector<TPLXServNetwork*> f_Nets;
    TPLXServNetwork* f_Default = nullptr;
    TPLXConnectStrServerInfo f_ConnectInfo;
};

} // namespace plx
