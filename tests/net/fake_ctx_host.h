// A stand-in for the service as seen by work contexts: hands out keys,
// records log lines, disconnect requests, handshakes and queued records, and
// serves fixed settings and a fixed list of networks. The networks are
// tokens: their pointers are handed out and compared, never dereferenced.
// Thread-safe, since contexts may log or queue from any thread.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/context_host.h"

namespace plx::test {

class TFakeContextHost : public TPLXSVCContextHost {
public:
    // Pre-increments, so the first key handed out is 1 and each call gives the next.
    std::uint32_t GetNextUniqCounter() override { return ++f_Uniq; }
    // The context pointer is not kept; info text goes straight into the log lines, and errors get
    // an ERROR: prefix so tests can tell them apart in Lines().
    void ContextInfo(TPLXSVCWrkCtx*, std::string_view aText) override { Fifo(aText); }
    void ContextError(TPLXSVCWrkCtx*, std::string_view aText) override {
        Fifo("ERROR: " + std::string(aText));
    }
    void Fifo(std::string_view aText) override {
        std::lock_guard lock(f_Lock);
        f_Lines.emplace_back(aText);
    }
    void ServQueue_DisconnectClient(TPLXSVCWrkCtx* aContext, TPLXSVCWorker* aWorker) override {
        std::lock_guard lock(f_Lock);
        f_Disconnected.push_back({aContext, aWorker});
    }
    void ServQueue_HandshakeClient(TPLXSVCWrkCtx* aContext) override {
        std::lock_guard lock(f_Lock);
        f_Handshakes.push_back(aContext);
    }
    // The wake flag is ignored; the host owns each record until TakeRecords hands them out.
    void ServQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord, bool aWake = true) override {
        (void)aWake;
        std::lock_guard lock(f_Lock);
        f_Records.push_back(std::move(aRecord));
    }
    // The one default country fills all three encodings; the UCS2 form widens each char to one
    // code unit.
    TPLXConnectStrServerInfo ConnectStrServerInfo() override {
        TPLXConnectStrServerInfo info;
        info.DefaultCountryANSI = f_DefaultCountry;
        info.DefaultCountryUTF8 = f_DefaultCountry;
        info.DefaultCountryUCS2.assign(f_DefaultCountry.begin(), f_DefaultCountry.end());
        for (const TPLXCtxNetworkInfo& net : f_Networks)
            info.Networks.push_back({net.NameUTF8, net.NameANSI});
        // The first network is the default, or -1 when none is set.
        info.DefaultNetworkIndex = f_Networks.empty() ? -1 : 0;
        info.LogClientLevel = f_LogClientLevel;
        return info;
    }
    // Out-of-range indices give nullptr before NetworkToken's at() could throw.
    TPLXServNetwork* NetworkByIndex(int aIndex) override {
        if (aIndex < 0 || aIndex >= static_cast<int>(f_Networks.size()))
            return nullptr;
        return NetworkToken(aIndex);
    }
    // Returns the first network whose UTF-8 name equals aNameUTF8, compared byte for byte.
    TPLXServNetwork* FindNetworkUTF8(std::string_view aNameUTF8) override {
        for (std::size_t i = 0; i < f_Networks.size(); ++i)
            if (f_Networks[i].NameUTF8 == aNameUTF8)
                return NetworkToken(static_cast<int>(i));
        return nullptr;
    }
    // Maps a token back by pointer comparison; an unknown pointer gets a default-constructed info.
    TPLXCtxNetworkInfo NetworkInfo(const TPLXServNetwork* aNetwork) override {
        for (std::size_t i = 0; i < f_Networks.size(); ++i)
            if (NetworkToken(static_cast<int>(i)) == aNetwork)
                return f_Networks[i];
        return {};
    }
    TPLXCtxServerInfo CtxServerInfo() override { return f_Server; }
    std::int32_t LogClientLevel() const override { return f_LogClientLevel; }

    // The token standing for network aIndex.
    TPLXServNetwork* NetworkToken(int aIndex) {
        // Each token is the address of one char in f_NetworkTokens, so tokens are distinct and
        // stable for the host's lifetime. at() throws for an index past 3, which is why f_Networks
        // holds at most four entries.
        return reinterpret_cast<TPLXServNetwork*>(&f_NetworkTokens.at(aIndex));
    }
    // The records queued so far, taken out.
    std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> TakeRecords() {
        // Moves the whole vector out under the lock, handing ownership of the records to the
        // caller.
        std::lock_guard lock(f_Lock);
        return std::move(f_Records);
    }
    // Like Lines and Disconnected, returns a copy taken under the lock, so the caller can inspect
    // it while contexts keep adding.
    std::vector<TPLXSVCWrkCtx*> Handshakes() const {
        std::lock_guard lock(f_Lock);
        return f_Handshakes;
    }
    TTick32 ClientHandshakeTimeoutTicks() const override { return f_HandshakeTimeout; }
    TTick32 ClientActivityTimeoutTicks() const override { return f_ActivityTimeout; }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(f_Lock);
        return f_Lines;
    }

    struct TDisconnect {
        TPLXSVCWrkCtx* Context;
        TPLXSVCWorker* Worker;
    };
    std::vector<TDisconnect> Disconnected() const {
        std::lock_guard lock(f_Lock);
        return f_Disconnected;
    }

    // Public settings for a test to fill in; unlike the recorded lists below, they are read
    // without the lock.
    std::int32_t f_LogClientLevel = 5;
    TTick32 f_HandshakeTimeout = 10000;
    TTick32 f_ActivityTimeout = 60000;
    std::string f_DefaultCountry;
    std::vector<TPLXCtxNetworkInfo> f_Networks; // at most four
    TPLXCtxServerInfo f_Server;

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex f_Lock;
    std::uint32_t f_Uniq = 0;
    std::vector<std::string> f_Lines;
    std::vector<TDisconnect> f_Disconnected;
    std::vector<TPLXSVCWrkCtx*> f_Handshakes;
    std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> f_Records;
    std::array<char, 4> f_NetworkTokens{};
};

} // namespace plx::test
