// The command records of a manager link and the queues that carry them.
//
// Other threads (the timer thread for registrations, the service thread for
// start and stop, command sessions through the server queue) allocate a
// TPLXSysManQueueData, push it onto the link's thread-safe command queue and
// wake the link. From then on the record belongs to the link thread: a
// registration moves into the link's request queue until its answer arrives
// (or the link goes down), everything else is freed once handled.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fifo_ts.h"

namespace plx {

class TPLXSVCWrkCtx;

enum TPLXSysManQueueCommand : std::uint8_t {
    smqc_ConnectClient = 0,
    smqc_DisconnectClient = 1,
    smqc_Start = 2,
    smqc_Stop = 3,
    smqc_DisconnectManager = 4,
    smqc_NewPassword = 5,
};

// Answer codes a link gives the requesting network for one registration.
enum TPLXSysManAnswerCode : std::int32_t {
    smac_None = 0,     // no answer: link not operational, or lost with the request pending
    smac_Approved = 1, // the answer text is the manager's line
    smac_Error = 2,    // "ERROR"
    smac_Wrong = 3,    // "WRONG"
    smac_Block = 4,    // "BLOCK"
    smac_Dupl = 5,     // "DUPL"
};

// One command for a link. Byte strings are the wire forms; the script
// fields (smqd_Uni1..8) are UTF-8 and only filled when the link runs a
// success script for approved clients.
struct TPLXSysManQueueData {
    std::uint32_t smqd_GlobalKey = 0; // the requester's key
    std::string smqd_StrA;            // registration: the client's 8-bit connect string;
                                      // unregistration: the manager ID
    std::string smqd_StrU;            // the client's UTF-8 part ("<U8TF>...</U8TF>"), or empty
    std::string smqd_Str2;            // registration: the peer address; unregistration: the hash
    std::string smqd_Str4;            // the client ID
    std::string smqd_NetNameA;        // the network's 8-bit name
    std::string smqd_NetNameU;        // the network's UTF-8 name
    // e-mail, callsign, password, band/channel, city, country, then the two
    // manager keys (8-bit form, UTF-8 form); the new password for
    // smqc_NewPassword.
    std::string smqd_Uni1, smqd_Uni2, smqd_Uni3, smqd_Uni4;
    std::string smqd_Uni5, smqd_Uni6, smqd_Uni7, smqd_Uni8;
    void* smqd_Network = nullptr;          // not owned
    TPLXSVCWrkCtx* smqd_Context = nullptr; // not owned
    std::int32_t smqd_Int0 = 0;            // flags, or "answer the channel"
    TPLXSysManQueueCommand smqd_Command = smqc_ConnectClient;
};

// The thread-safe command queue of a link (any thread pushes, the link pulls).
class TPLXSysManQueue final : public TFifoThreadSafeOf<TPLXSysManQueueData> {
public:
    explicit TPLXSysManQueue(std::int32_t aBlockCapacity)
        : TFifoThreadSafeOf<TPLXSysManQueueData>(aBlockCapacity) {}
    void PushRecord(std::unique_ptr<TPLXSysManQueueData> aRec) { Push(aRec.release()); }
    // Up to aMax records from the front, in order.
    std::vector<std::unique_ptr<TPLXSysManQueueData>> PullBatch(std::int32_t aMax);
};

// Registrations sent and awaiting their answer, oldest first; link thread only.
using TPLXSysManReqQueue = std::deque<std::unique_ptr<TPLXSysManQueueData>>;

} // namespace plx
