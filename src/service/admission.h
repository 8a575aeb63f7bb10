// Connection admission: the limits on client connections in total and per
// peer address, and the counts they are checked against. A connection is
// counted from its acceptance until its context is freed, before and after
// its handshake alike.
//
// Thread contract: the per-address counts belong to the service's timer
// thread (`tm` methods); the total is also read from other threads
// (Count(), atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "protocol/server_enums.h"

namespace plx {

class TPLXAdmission {
public:
    struct TLimits {
        std::int32_t MaxTotal = 0;
        std::int32_t MaxPerAddress = 0; // 0: no limit per address
    };

    explicit TPLXAdmission(TLimits aLimits) : f_Limits(aLimits) {}

    // Why a new connection from aAddress is refused (the cause its refusal
    // is logged and counted with), or nothing when it may be taken on.
    std::optional<TPLXSVCDisconnectCause> tmRefusal(const std::string& aAddress) const;
    // A connection from aAddress was taken on.
    void tmAdmit(const std::string& aAddress);
    // A client connection from aAddress ended: its address count falls.
    // Raises when the address was not counted (a bookkeeping fault).
    void tmAddressLeft(const std::string& aAddress);
    // Its context was freed: the total falls.
    void tmFreed() { f_Count.fetch_sub(1); }

    // Any thread: the client connections counted now.
    std::int32_t Count() const { return f_Count.load(); }

private:
    const TLimits f_Limits;
    std::atomic<std::int32_t> f_Count{0};
    std::map<std::string, std::int32_t> f_PerAddress;
};

} // namespace plx
