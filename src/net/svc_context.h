// The client context: one connected client as the rest of the server sees it.
//
// This part holds what the socket session needs up to the connect string: the
// protocol state, the status and extension flags, the line being read, the
// texts kept for the disconnect log, the identity fields that the log
// description shows, and the queued-output operations that every client
// context (TCP session, parrot) implements. The connect-string parser, the
// client command handlers and the network bookkeeping extend it later.
//
// Thread contract: owned by the service; while on a worker everything belongs
// to the serving worker's thread, before and after to the service's timer
// thread. Other threads call only the vSendBytes operations, ClientTerminateSignal
// and WakeUpWorker, and may set bits in f_CtxFlags (an atomic word).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/fast_string_a.h"
#include "net/svc_globals.h"
#include "net/svc_wrkctx.h"

namespace plx {

class TPLXServNetwork;

// Bits of f_CtxFlags the session and the log description read.
enum : std::uint32_t {
    ctxf_VisibleStatusMask = 0x3,
    ctxf_ListenOnly = 0x4,
    ctxf_Muted = 0x8,
    ctxf_ClientTypeMask = 0x30,
    ctxf_Utf8 = 0x80,
    ctxf_ListFormatMask = 0x300,
    ctxf_Protected = 0x400,
    ctxf_Speaker = 0x1000,
    ctxf_SoundAck = 0x2000,
    ctxf_ShortFrames = 0x4000,
    ctxf_PrivilegeMask = 0x60000,
    ctxf_NotAttached = 0x400000,
    ctxf_NotWork = 0x800000,
    ctxf_CompressList = 0x1000000,
    ctxf_SpeakerInfo = 0x2000000,
    ctxf_CacheList = 0x4000000,
    ctxf_ListChanged = 0x40000000,
};

// The status word of a new context.
inline constexpr std::uint32_t kCtxFlagsAtCreation = 0x700820;

// Extension flags granted in the handshake (f_AnswExtFlags) that the log
// description names.
enum : std::uint32_t {
    aef_ListFormatMask = 0x3,
    aef_TempMuteBlock = 0x100,
    aef_NetChangeInfo = 0x200,
    aef_MoveClient = 0x400,
    aef_CacheList = 0x800,
};

// Versions reported at creation.
inline constexpr std::int32_t kPLXActLikeServerVersion = 2014004;

// Size of the audio buffer: a long block of 325 bytes plus the line end and
// the 3-byte relay header.
inline constexpr std::size_t kPLXSoundBufferSize = 328;

class TPLXSVCContext : public TPLXSVCWrkCtx {
public:
    TPLXSVCContext(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                   std::string_view aPeerAddr, int aPeerPort, int aPeerSinType);
    ~TPLXSVCContext() override;

    // --- queued output (any thread) -------------------------------------
    // Queues bytes and wakes the worker; dropped once the connection ends.
    virtual void vSendBytes(std::string_view aBuffer) = 0;
    // The same without the wake-up, for callers that wake the worker later.
    virtual void vSendBytesDontWakeWorker(std::string_view aBuffer) = 0;
    // Queues the positive handshake answer (also after a terminate request).
    virtual void vSendBytesAnswerOK(std::string_view aBuffer) = 0;
    // Queues a final answer; the connection closes once it is sent.
    virtual void vSendBytesFlushAndTerm(std::string_view aBuffer) = 0;
    // True when more than aLimit bytes were left unsent after the last flush.
    // A context without a socket writer never lags behind.
    virtual bool vOutputBufferLimit(std::int32_t aLimit) {
        (void)aLimit;
        return false;
    }

    std::uint32_t vAnswExtFlags() const override { return f_AnswExtFlags; }

    // --- log texts (timer thread, after the worker let the context go) ----
    // The client's description: the client string, then each known value as
    // ` Name=`value`` and the words of the set flags.
    std::string ClientLogDescription() const;
    // The disconnection line: client string, cause word, the refused command
    // and the internal error text when kept, then the description's values.
    std::string DisconnectLogLine() const;
    // The disconnection line of a context that never finished its handshake:
    // DisconnectLogLine, then ": " and what it sent as connect string, if any.
    std::string UndefinedDisconnectLogLine() const;

    // --- state (owner thread unless noted) -------------------------------
    TPLXServNetwork* f_Network = nullptr;
    TPLXClientType f_ClientType = clt_PC;
    TClientErrorType f_ClientError = cet_NONE;
    TSoundFrameType f_SoundFlag = SoundFrameNone;
    // Status bits; other threads may set bits (the connection is ending).
    std::atomic<std::uint32_t> f_CtxFlags{kCtxFlagsAtCreation};
    std::uint32_t f_CtxFlags2 = 0;
    std::uint32_t f_AnswExtFlags = 0;
    std::uint32_t f_RequestExtFlags = 0;
    std::int32_t f_ModifyCounter = 0;
    std::string f_CmdErr;                // last refused command, for the log
    std::string f_ClientHandshakeString; // "CT:" + connect string, for the log

    // Identity from the ANSI part of the connect string (UTF-16 forms).
    std::u16string f_EMailA2;
    std::u16string f_CallsignOpnameA2;
    std::u16string f_BandChannelA2;
    std::u16string f_CityCityPartA2;
    std::u16string f_DescriptionA2;
    std::u16string f_CountryA2;
    // Identity from the UTF-8 part, as received.
    std::string f_EMailUTF8;
    std::string f_CallsignOpnameUTF8;
    std::string f_BandChannelUTF8;
    std::string f_CityCityPartUTF8;
    std::string f_DescriptionUTF8;
    std::string f_CountryUTF8;
    std::string f_CliHashA; // client ID

    std::string pSound; // audio block with its 3-byte relay header
    std::uint32_t f_ProtocolFlags = 0;
    std::int32_t f_ActLikeServerVersion = kPLXActLikeServerVersion;
    std::int32_t f_LastClientVersion = kPLXActLikeServerVersion;
    bool f_CliUtf8 = false;
    FastStringA f_Cmd;   // the line being read
    FastStringA f_FastC; // answers and messages being built
    TPLXClientPrivilege CliPrivilege = clpr_USER;
    std::int32_t CliVersion = 0;
    TTick32 SessionStartTick = 0;
    TTick32 Last_ClientActivity = 0;
    TPLXProtocolStatus PLXProtoStatus = PLX_PS_WAIT_CONNECT_STR;
    std::array<TPLXSVCContextManagerInfo, kPLXManagerCount> CliManagersInfo{};
    TServProtocol CtxProtocol = PROTO_UNKNOWN;

protected:
    // The network's name for the log description; empty without a network.
    std::string NetworkLogName() const;

private:
    // The description's part after the client string.
    std::string LogDescriptionValues() const;
};

} // namespace plx
