// What a network needs from the service that owns it (TPLXNetworkHost), the
// network's error type, the argument of its sends, and the bit words it
// reads: its own results word and a client context's flag word. Kept apart
// from network.h so that code which only implements the host, or only reads
// the bits, does not need the network's class.
//
// Thread contract: every host method is called on the service's timer
// thread; the network calls it from its heartbeat and command handlers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lists/svc_owner_info.h"
#include "net/shared_buffer.h"
#include "networks/last_heard.h"
#include "platform/clock.h"
#include "protocol/server_commands.h"
#include "protocol/server_enums.h"

namespace plx {

class TPLXServNetwork;
class TPLXNetworksList;
class TAnsiUnicodeConverter;
class TPLXSVCContext;
class TPLXSVCContextHost;
class TPLXSVCContextParrot;

// What a network needs from the service that owns it. Implemented by the
// service; every method is called on the timer thread.
class TPLXNetworkHost {
public:
    virtual ~TPLXNetworkHost() = default;

    // A finished log line (prefix included, no time stamp).
    virtual void NetLog(std::string_view aLine) = 0;
    // The server's client log level (the handshake line needs 5).
    virtual std::int32_t ServLogClientLevel() const = 0;
    // f_ClientActivityTimeout in seconds and in milliseconds.
    virtual std::int32_t ClientActivityTimeout() const = 0;
    virtual TTick32 ClientActivityTimeoutTicks() const = 0;
    // The ID of the server owner (empty when none) and the parrot's hash.
    virtual std::string ServerOwnerHash() const = 0;
    virtual std::string ParrotHash() const = 0;
    // Where the parrot's commands go (the server queue); nullptr: the parrot
    // records but cannot act.
    virtual TPLXSVCContextHost* ParrotContextHost() { return nullptr; }
    // The server's charset name (UTF-8), used when a network names none.
    virtual std::string ServerCharsetName() const = 0;
    // The network-name lists sent to new members: version 0 and version 1.
    virtual std::string NetsV0() const = 0;
    virtual std::string NetsV1U() const = 0;
    // The bits of the system managers configured for use (manager 1
    // is 1, manager 2 is 2, manager 3 is 4).
    virtual std::int32_t SysMansEnabledMask() const = 0;
    // Frees a disposed context and lowers the service's context count.
    virtual void FreeContext(TPLXSVCContext* aContext) = 0;
    // ORs bits into the results word of the current timer pass (0x10000:
    // networks had commands; list-changed bits become save requests).
    virtual void AddTimerResults(std::uint32_t aBits) = 0;

    // --- a client's handshake and approval --------------------------------
    // Builds and queues the positive handshake answer.
    virtual void SendHandshakeAnswerOK(TPLXSVCContext* aContext) = 0;
    // Builds and queues the refusal for the context's f_ClientError; the
    // connection closes once it is sent.
    virtual void SendHandshakeAnswerError(TPLXSVCContext* aContext) = 0;
    // Registers a client with the system managers of the network that are
    // online, or with one of them; unregisters it from all.
    virtual void Register_WithAllManagers(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) = 0;
    virtual void Register_WithTheManager(int aManagerIdx, TPLXSVCContext* aContext,
                                         TPLXServNetwork* aNetwork) = 0;
    virtual void UnregisterWithManagers(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) = 0;
    // Answers a command session (the record's context and key) with a text;
    // a session that is gone gets nothing.
    virtual void NetChannelAnswer(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) {
        (void)aRec, (void)aText;
    }
    // Current Unix time in seconds (mutes, blocks, administrators).
    virtual std::int64_t NetUnixNow() const { return plxUnixTimeNow(); }
    // The server owner's callsign (owner file), for the channel's orders.
    virtual TPLXSVCOwnerInfo NetServerOwner() const { return {}; }
    // Rereads also update entries whose details differ.
    virtual bool RereadCompareAttr() const { return true; }
    // Current wall clock in Unix milliseconds (the start of a transmission).
    virtual std::int64_t NetUnixNowMs() const { return plxUnixTimeMsNow(); }
    // The server-wide list of transmissions last heard, which every network
    // adds its finished transmissions to; null: none is kept.
    virtual TPLXLastHeard* NetServerLastHeard() { return nullptr; }
    // The size of each network's own last-heard list.
    virtual std::size_t NetLastHeardCapacity() const { return kPLXLastHeardNetworkDefault; }
};

// An internal error of a network: a broken invariant of its places. Raised
// inside a heartbeat; the heartbeat's caller logs it.
class EPLXNetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Argument of SendData: the bytes go to every visible client except
// sp_ExceptContext for which (f_NetFlags AND flags AND sp_FlagsMask) equals
// sp_FlagsValue.
struct TPLXNetSendParams {
    TPLXSVCContext* sp_ExceptContext = nullptr;
    const char* sp_DataPtr = nullptr;
    std::int32_t sp_FlagsMask = 0;
    std::int32_t sp_FlagsValue = 0;
    std::int32_t sp_DataLen = 0;
    // A client list, whole or a difference: the lists it makes obsolete that
    // a receiver has not begun to receive are dropped (see TSharedKind).
    TSharedKind sp_Kind = TSharedKind::sk_Plain;
};

// Bits of f_NetResults: work left for the end of the heartbeat.
enum : std::uint32_t {
    fnr_Membership = 0x1,
    fnr_Status = 0x2,
    fnr_Record = 0x4,
    fnr_ListsMask = 0x7,
    fnr_Mutes = 0x18,
    fnr_Blocks = 0x60,
    fnr_Admins = 0x180,
    fnr_Modes = 0x600,
    fnr_Rights = 0x1800,
    fnr_Notices = 0x6000,
    fnr_Fast = 0x40000,
};

// Bits of a context's status word (CtxFlags) as the network reads them.
enum : std::uint32_t {
    ncf_ListFormatMask = 0x300,
    ncf_Utf8 = 0x80,
    ncf_Speaker = 0x1000,
    ncf_Privilege = 0x60000,
    ncf_PrivOwner = 0x40000,
    ncf_PrivAdmin = 0x20000,
    ncf_Newbie = 0x400000,
    ncf_NotWork = 0x800000,
    ncf_CompressList = 0x1000000,
    ncf_SpeakerInfo = 0x2000000,
    ncf_CacheList = 0x4000000,
    ncf_ListChanges = 0x60000000,
};

} // namespace plx
