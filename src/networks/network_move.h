// Moving a connected client from one network to another without a new
// connection: what the source network's checks hand to its detach step, and
// the answers a move gives.
//
// The operations themselves are TPLXServNetwork's MoveClient_* methods
// (network_move.cpp); the service drives them through TPLXMoveClients
// (move_clients.h). Everything runs on the service's timer thread.
#pragma once

#include <cstdint>

namespace plx {

class TPLXSVCContext;

// What the source's checks found: the client's place in the source's visible
// list and the client.
struct TPLXMoveClientCheckInfo {
    std::int32_t mcci_VisualIndex = -1;
    TPLXSVCContext* mcci_Context = nullptr;
};

// The answers of a move; the values are the command channel's answer codes.
enum TPLXMoveAnswer : std::uint8_t {
    mva_OK = 0,
    mva_NotSupported = 5,
    mva_NoClientOnline = 6,
    mva_Denied = 8,
};

} // namespace plx
