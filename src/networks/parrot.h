// The parrot: a member without a socket that records what is said in its
// network and plays it back after a pause, so that a member can hear how it
// sounds before going on the air.
//
// The network creates the parrot when the network has ParrotEnable, puts it
// straight into its visible list (AddClient_Direct) and frees it with itself.
// Everything the network sends to the parrot as a member arrives in
// vSendBytes: the speaker's long frames are recorded, the keep-alive that
// follows the release of the floor starts the pause, the talk approval
// starts the playback, and text messages may switch the parrot on and off.
// The parrot acts on its network with the ordinary client commands (talk
// request, long frames, release, text message): they travel through the
// service's server queue like any client's.
//
// Thread contract: created on the service thread before the timer runs,
// afterwards used only inside the network's commands and heartbeats, by the
// holder of the service's pass lock (the timer thread, or a worker relaying
// a frame at once). It holds no lock of its own; its own frames always go
// through the server queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_context.h"
#include "networks/network_options.h"
#include "platform/clock.h"

namespace plx {

enum TPLXParrotState : std::uint8_t {
    sps_IDLE,
    sps_RX,
    sps_WAIT_PAUSE,
    sps_TX,
};

// Limits of one recording: at most this many long frames, stored in blocks.
inline constexpr std::int32_t kPLXParrotMaxFrames = 1500;
inline constexpr std::int32_t kPLXParrotFrameBlock = 50;
// Each long frame carries 200 ms of sound.
inline constexpr TTick32 kPLXParrotFrameTicks = 200;
// The status word of the parrot as a member: visible status 0, client type
// 2, list mode 1, parrot bit, talk bit, the privilege pattern of a user.
inline constexpr std::uint32_t kPLXParrotFlags = 0x300D20;

// The parrot's client ID, the same on every server and across restarts: the
// client ID of the fixed address kPLXParrotAddress, which no mailbox can
// have (the ".invalid" domain is reserved). It is also the parrot hash of the
// channel-list header. docs/parrot.md documents the choice.
inline constexpr std::string_view kPLXParrotAddress = "parrot@plxserver.invalid";
std::string PLXParrotHash();

class TPLXSVCContextParrot final : public TPLXSVCContext {
public:
    // aParrotHash: the parrot's client ID (the server's parrot hash).
    TPLXSVCContextParrot(TPLXSVCContextHost* aHost, const TPLXSVCParrotOptions& aOptions,
                         std::string_view aParrotHash);

    // --- what the network sends to the parrot (timer thread) --------------
    void vSendBytes(std::string_view aBuffer) override;
    void vSendBytesDontWakeWorker(std::string_view aBuffer) override { vSendBytes(aBuffer); }
    void vSendBytesAnswerOK(std::string_view) override {}
    void vSendBytesFlushAndTerm(std::string_view) override {}

    // The pause and playback clock, every 100 ms while the parrot waits for
    // its pause or plays (NeedsHeartBeat).
    void ParrotHeartBeat(TTick32 aTick);
    bool NeedsHeartBeat() const { return f_State == sps_WAIT_PAUSE || f_State == sps_TX; }

    // The greeting a newbie receives; empty with ParrotMessageDisable.
    std::string GetParrotDirectMessage() const;
    // The answer text to "start" or "stop" for the previous state.
    std::string GetParrotMessage(bool aStartWord, bool aWasStarted) const;

    // --- the worker interface: the parrot has no socket ------------------
    void vExecStart(TPLXSVCStepParams&) override {}
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams&) override { return wer_OK; }
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams&) override { return wer_OK; }
    bool vExecTimeout(TPLXSVCStepParams&) override { return false; }

    // --- state (timer thread) ----------------------------------------------
    TPLXParrotState State() const { return f_State; }
    bool Started() const { return f_ParrotStarted; }
    std::int32_t UsedFrames() const { return f_Used_Frames; }
    TTick32 UsedTicks() const { return f_Used_Ticks; }
    // The recorded frame at an index, as it was relayed to the parrot.
    const std::string& FrameAt(std::int32_t aIndex) const;
    const TPLXSVCParrotOptions& Options() const { return f_Options; }

private:
    void BuildIdentity();
    void Record(std::string_view aFrame);
    void OnKeepAlive();
    void OnApproval();
    void OnMessage(std::string_view aMessage);
    void Playback(TTick32 aTick);
    void StopPlayback();
    void DropRecording();
    void SendFrame(const std::string& aFrame);
    void SetDescription();

    TPLXSVCParrotOptions f_Options;
    TPLXParrotState f_State = sps_IDLE;
    bool f_ParrotStarted = true;
    TTick32 f_RxStartTick = 0;
    TTick32 f_PauseStartTick = 0;
    TTick32 f_TxStartTick = 0;
    std::int32_t f_Used_Frames = 0;
    TTick32 f_Used_Ticks = 0;
    std::int32_t f_PlayFrameIdx = 0;
    std::int32_t f_PlayRptCnt = 0;
    // The recorded frames, allocated kPLXParrotFrameBlock at a time.
    std::vector<std::string> f_Frames;
    std::string f_dstarted_sse, f_dstopped_sse, f_dstarted, f_dstopped;
};

} // namespace plx
