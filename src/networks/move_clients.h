// The service's part of moving clients between networks: the move ordered by
// a client or the command channel, the list of clients moved for a limited
// time with their count-down, and the automatic move back.
//
// Thread contract: owned by the service and used only on its timer thread
// (the server-queue pass and the once-a-second uptime step). A context in
// the list of temporary moves is alive: the service calls Forget for every
// client that disconnects or is freed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "networks/network.h"
#include "networks/network_move.h"

namespace plx {

class TPLXMoveClients {
public:
    // aHeartBeatIfDue runs a network's heartbeat when its ping is due or it
    // has commands; aServQueuePush queues a record on the server queue.
    TPLXMoveClients(std::function<void(TPLXServNetwork&)> aHeartBeatIfDue,
                    std::function<void(std::unique_ptr<TPLXSVCNetQueueRecord>)> aServQueuePush);

    // Moves the client with aClientID from aFrom to aTo, for aMoveTime
    // seconds (0: for good). Refusals change nothing.
    TPLXMoveAnswer Move(TPLXServNetwork* aFrom, TPLXServNetwork* aTo, std::string_view aClientID,
                        std::int32_t aMoveTime);
    // snc_ContextMoveClient: the requester (nqr_Context, nqr_GlobalKey) must
    // still be a working visible member of one of aNetworks, whose network
    // is the source. The answer goes to the requester's answer operation.
    TPLXMoveAnswer tmContextMoveClient(const TPLXSVCNetQueueRecord& aRec,
                                       std::span<TPLXServNetwork* const> aNetworks);
    // snc_MoveClientAutoBack: brings a temporarily moved client back when
    // both networks allow it; it leaves the list of temporary moves anyway.
    void tmMoveClientAutoBack(const TPLXSVCNetQueueRecord& aRec);
    // Once a second: counts the temporary moves down and queues the move
    // back of each that ran out.
    void tmSecondTick();
    // The client is gone (disconnected or freed).
    void Forget(const void* aContext);

    bool IsTempMoved(const TPLXSVCContext* aContext) const;
    std::size_t TempMovedCount() const { return f_TempMovedContexts.size(); }

private:
    void HeartBeats(TPLXServNetwork* aFrom, TPLXServNetwork* aTo);
    void Transfer(const TPLXMoveClientCheckInfo& aInfo, TPLXServNetwork* aFrom,
                  TPLXServNetwork* aTo, TPLXSVCClientHandshakeType aType, std::int32_t aMoveTime);

    std::function<void(TPLXServNetwork&)> f_HeartBeatIfDue;
    std::function<void(std::unique_ptr<TPLXSVCNetQueueRecord>)> f_ServQueuePush;
    std::vector<TPLXSVCContext*> f_TempMovedContexts;
};

} // namespace plx
