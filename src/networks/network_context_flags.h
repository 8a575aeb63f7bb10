// How the network's files read a client context's flag word: the flags as
// one load, and whether the client still works (not refused, not being
// disconnected). Used on the timer thread only, like the network itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "clients/client_context.h"
#include "networks/network_host.h"

namespace plx::netctx {

inline std::uint32_t FlagsOf(const TPLXSVCContext* aContext) {
    return aContext->CtxFlags(std::memory_order_acquire);
}

inline bool IsWorking(const TPLXSVCContext* aContext) {
    return (FlagsOf(aContext) & ncf_NotWork) == 0;
}

} // namespace plx::netctx
