// The parrot pseudo-client (see parrot.h).
#include "networks/parrot.h"

#include "networks/network.h"
#include "networks/talk_floor.h"
#include "protocol/client_id.h"

namespace plx {

namespace {

constexpr std::string_view kParrotName = "The Parrot";
constexpr std::string_view kStartedDescription = "Talkative bird";
constexpr std::string_view kStoppedDescription = "Silent bird";

// ASCII text in place of the charset forms: every text of the parrot's
// identity is plain ASCII, so its ANSI, UTF-8 and UTF-16 forms agree.
void SetText(std::string_view aText, std::string& rAnsi, std::string& rUtf8, std::u16string& rA2,
             std::u16string& rUcs2) {
    rAnsi.assign(aText);
    rUtf8.assign(aText);
    rA2.assign(aText.begin(), aText.end());
    rUcs2 = rA2;
}

// A text message to all in the version-0 form: marker, "3", the sender's
// client ID, the text, "A", each line ended with CR LF.
std::string MessageToAll(std::string_view aSenderId, std::string_view aText) {
    // The literal is split after "\x04" so that the following "3" is not read as a further hex
    // digit of the escape. Example: MessageToAll("AB", "Hi") gives "\x04"
    // "3\r\nAB\r\nHi\r\nA\r\n".
    std::string out("\x04"
                    "3\r\n");
    out += aSenderId;
    out += "\r\n";
    out += aText;
    out += "\r\nA\r\n";
    return out;
}

// The third line of a text message (its text), trimmed and in ASCII upper
// case; empty when the message has fewer lines.
std::string MessageWord(std::string_view aMessage) {
    // Skips the first two CR LF-ended lines (marker line and sender ID). Example: "\x04"
    // "3\r\nAB\r\n stop \r\nA\r\n" leaves " stop " as the third line, which becomes "STOP".
    for (int line = 1; line < 3; ++line) {
        const std::size_t end = aMessage.find("\r\n");
        if (end == std::string_view::npos) {
            return {};
        }
        aMessage.remove_prefix(end + 2);
    }
    aMessage = aMessage.substr(0, aMessage.find("\r\n"));
    // Trims every byte up to and including space, control bytes too; the unsigned cast keeps bytes
    // of 0x80 and above from counting as blanks.
    while (!aMessage.empty() && static_cast<unsigned char>(aMessage.front()) <= ' ') {
        aMessage.remove_prefix(1);
    }
    while (!aMessage.empty() && static_cast<unsigned char>(aMessage.back()) <= ' ') {
        aMessage.remove_suffix(1);
    }
    std::string word(aMessage);
    for (char& c : word) {
        // Only ASCII letters change, so only a plain ASCII "start" or "stop" in any case matches
        // in OnMessage.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return word;
}

} // namespace

std::string PLXParrotHash() {
    // Derived from a fixed address, so the ID comes out the same on every call.
    return MakeClientIdFromEMail(kPLXParrotAddress);
}

TPLXSVCContextParrot::TPLXSVCContextParrot(TPLXSVCContextHost* aHost,
                                           const TPLXSVCParrotOptions& aOptions,
                                           std::string_view aParrotHash)
    : TPLXSVCContext(aHost, kInvalidSocket, "parrot", 0, 0), f_Options(aOptions) {
    CalcGlobals();
    // The hash must be set before BuildIdentity, which copies CliHashA into the sender ID of the
    // four canned messages.
    IdentityToSetUp().CliHashA.assign(aParrotHash);
    SetClientString("Client: parrot");
    BuildIdentity();
}

void TPLXSVCContextParrot::BuildIdentity() {
    TPLXClientIdentity& identity = IdentityToSetUp();
    SetText(kParrotName, identity.CallsignOpnameANSI, identity.CallsignOpnameUTF8,
            identity.CallsignOpnameA2, identity.CallsignOpnameUCS2);
    identity.CallsignOpnameANSISort = identity.CallsignOpnameANSI;
    SetText("The tree", identity.CountryANSI, identity.CountryUTF8, identity.CountryA2,
            identity.CountryUCS2);
    SetText("The branch", identity.CityCityPartANSI, identity.CityCityPartUTF8,
            identity.CityCityPartA2, identity.CityCityPartUCS2);
    SetText("Parrot", identity.BandChannelANSI, identity.BandChannelUTF8, identity.BandChannelA2,
            identity.BandChannelUCS2);
    identity.ClientType = clt_PC;
    SetVisualSortKey(" 0");
    f_CtxProtocol = PROTO_PLX;
    // The talk approval comes as the single byte 0x01.
    identity.ProtocolFlags = 2;
    StoreCtxFlags(kPLXParrotFlags);
    // The four messages are built once here. GetParrotDirectMessage picks the "_sse" pair when
    // start and stop are enabled, and the short pair when they are not.
    const std::string id = identity.CliHashA;
    f_dstarted_sse = MessageToAll(id, "Parrot is started. Type message \"stop\" to stop parrot.");
    f_dstopped_sse = MessageToAll(id, "Parrot is stopped. Type message \"start\" to start parrot.");
    f_dstarted = MessageToAll(id, "Parrot is started.");
    f_dstopped = MessageToAll(id, "Parrot is stopped.");
    SetDescription();
}

void TPLXSVCContextParrot::SetDescription() {
    const std::string_view text = f_ParrotStarted ? kStartedDescription : kStoppedDescription;
    TPLXClientIdentity& identity = IdentityToSetUp();
    SetText(text, identity.DescriptionANSI, identity.DescriptionUTF8, identity.DescriptionA2,
            identity.DescriptionUCS2);
    // The visible client list is rebuilt so that it shows the new description.
    RebuildClientListItems();
}

const std::string& TPLXSVCContextParrot::FrameAt(std::int32_t aIndex) const {
    // at() raises std::out_of_range for an index outside the stored frames; the index is converted
    // to size_t first, so a negative index also fails there.
    return f_Frames.at(static_cast<std::size_t>(aIndex));
}

// --- receiving ---------------------------------------------------------------

void TPLXSVCContextParrot::vSendBytes(std::string_view aBuffer) {
    if (aBuffer.empty()) {
        return;
    }
    // Every non-empty buffer counts as client activity, even one of an ignored type.
    f_LastClientActivity = plxGetTick32();
    switch (static_cast<std::uint8_t>(aBuffer[0])) {
    case tlk_SoundLong:
        Record(aBuffer);
        return;
    case tlk_KeepAlive:
        OnKeepAlive();
        return;
    case tlk_TxApproval:
        OnApproval();
        return;
    case 0x04:
    case 0x85:
        OnMessage(aBuffer);
        return;
    default:
        return;
    }
}

void TPLXSVCContextParrot::Record(std::string_view aFrame) {
    // A long frame in IDLE starts a recording. In WAIT_PAUSE the state returns to RX and the
    // frames already stored are kept, so new speech extends the same recording. Frames that arrive
    // during TX are ignored.
    if (f_State == sps_IDLE || f_State == sps_WAIT_PAUSE) {
        f_State = sps_RX;
        f_RxStartTick = plxGetTick32();
    }
    // A frame of the wrong size still switches the state to RX but is not stored.
    if (f_State != sps_RX || aFrame.size() != kPLXLongFrameSize) {
        return;
    }
    // When the parrot is stopped, the state still goes to RX with nothing stored; the next
    // keep-alive then sees zero frames and returns to IDLE.
    if (f_Used_Ticks >= f_Options.ParrotMaxRecordTicks || f_Used_Frames >= kPLXParrotMaxFrames ||
        !f_ParrotStarted) {
        return;
    }
    // Capacity grows by 50 frames at a time rather than by the vector's own growth.
    if (f_Frames.size() == f_Frames.capacity()) {
        f_Frames.reserve(f_Frames.size() + kPLXParrotFrameBlock);
    }
    f_Frames.emplace_back(aFrame);
    ++f_Used_Frames;
    // Example: after 25 frames, f_Used_Ticks is 5000.
    f_Used_Ticks += kPLXParrotFrameTicks;
}

void TPLXSVCContextParrot::OnKeepAlive() {
    if (f_State == sps_RX) {
        // The keep-alive after the floor is released ends the recording. With no frames stored
        // there is nothing to play back.
        if (f_Used_Frames == 0) {
            f_State = sps_IDLE;
            return;
        }
        f_PauseStartTick = plxGetTick32();
        f_State = sps_WAIT_PAUSE;
        return;
    }
    if (f_State == sps_TX) {
        // A keep-alive during playback ends it and releases the floor.
        StopPlayback();
    }
}

void TPLXSVCContextParrot::OnApproval() {
    if (f_State != sps_WAIT_PAUSE) {
        return;
    }
    if (f_Used_Frames == 0) {
        StopPlayback();
        return;
    }
    const TTick32 now = plxGetTick32();
    // Backdating the start by one frame makes Playback see one frame due at once, so the first
    // frame goes out with the approval.
    f_TxStartTick = now - kPLXParrotFrameTicks;
    f_PlayFrameIdx = 0;
    f_PlayRptCnt = f_Options.ParrotRepeatCount;
    f_State = sps_TX;
    Playback(now);
}

// --- pause and playback -------------------------------------------------------

void TPLXSVCContextParrot::ParrotHeartBeat(TTick32 aTick) {
    if (f_State == sps_TX) {
        Playback(aTick);
        return;
    }
    if (f_State != sps_WAIT_PAUSE) {
        return;
    }
    if (f_Used_Frames == 0) {
        f_State = sps_IDLE;
        return;
    }
    // Asked again at every step until the approval arrives: a member who
    // holds the floor or a speech pause delays the parrot, never the other
    // way round.
    if (TickElapsed(aTick, f_PauseStartTick) >= f_Options.ParrotPauseTicks) {
        // The talk request is sent again at every heartbeat until OnApproval moves the state to
        // TX.
        M2_PLX_Process_Tx_Request();
    }
}

void TPLXSVCContextParrot::Playback(TTick32 aTick) {
    if (f_Used_Frames == 0) {
        StopPlayback();
        return;
    }
    // Counts the frames now due. Example: 650 ticks since f_TxStartTick gives n = 3; three frames
    // are sent and the start advances by 600, so the remaining 50 ticks carry over to the next
    // heartbeat.
    std::uint32_t n = TickElapsed(aTick, f_TxStartTick) / kPLXParrotFrameTicks;
    while (n > 0 && f_State == sps_TX && f_PlayRptCnt > 0) {
        SendFrame(f_Frames[static_cast<std::size_t>(f_PlayFrameIdx)]);
        f_TxStartTick += kPLXParrotFrameTicks;
        --n;
        // Each pass over the whole recording uses up one repeat. Example: 4 frames with a repeat
        // count of 2 send 8 frames, then stop.
        if (++f_PlayFrameIdx >= f_Used_Frames) {
            f_PlayFrameIdx = 0;
            --f_PlayRptCnt;
        }
    }
    // A repeat count of zero or less from the options stops playback at once, without any frame
    // being sent.
    if (f_PlayRptCnt <= 0) {
        StopPlayback();
    }
}

void TPLXSVCContextParrot::SendFrame(const std::string& aFrame) {
    // While the parrot is not attached, frames are dropped, but Playback still advances its clock
    // and repeats.
    if (CtxFlags() & ctxf_NotAttached) {
        return;
    }
    // f_Sound holds the frame for the long-frame command that follows.
    f_Sound = aFrame;
    M2_PLX_Process_Sound_Frame_Long();
}

void TPLXSVCContextParrot::StopPlayback() {
    f_State = sps_IDLE;
    DropRecording();
    // The floor is released only after the state is IDLE and the recording is gone.
    M2_PLX_Process_Rx_Request();
}

void TPLXSVCContextParrot::DropRecording() {
    f_Used_Frames = 0;
    f_Used_Ticks = 0;
    f_PlayFrameIdx = 0;
    // Swapping with an empty vector also frees the capacity, which clear() would keep.
    std::vector<std::string>().swap(f_Frames);
}

// --- start and stop -----------------------------------------------------------

void TPLXSVCContextParrot::OnMessage(std::string_view aMessage) {
    const std::string word = MessageWord(aMessage);
    const bool start = word == "START";
    if (!start && word != "STOP") {
        return;
    }
    const bool wasStarted = f_ParrotStarted;
    // Without ParrotStartStopEnable the state stays as it is, yet the description refresh and the
    // answer below still happen.
    if (f_Options.ParrotStartStopEnable) {
        f_ParrotStarted = start;
        // A stop during playback also releases the floor; otherwise only the recording is dropped.
        if (!start) {
            if (f_State == sps_TX) {
                StopPlayback();
            } else {
                DropRecording();
            }
        }
    }
    CountShownDataChange();
    SetCtxFlagBits(clf_RecordChanged);
    SetDescription();
    if (Network() != nullptr) {
        Network()->MarkAttrChangedSynch(this);
    }
    // With ParrotMessageDisable the change is still applied and shown; only the answer text is
    // left out.
    if (f_Options.ParrotMessageDisable) {
        return;
    }
    M2_PLX_Process_Message_Base("TM:<ID></ID><MS>" + GetParrotMessage(start, wasStarted) + "</MS>");
}

std::string TPLXSVCContextParrot::GetParrotMessage(bool aStartWord, bool aWasStarted) const {
    // Example: "start" sent while the parrot is already started gives "Parrot is started already.
    // Type message \"stop\" to stop parrot."
    if (!f_Options.ParrotStartStopEnable) {
        return aStartWord ? "Parrot is started already." : "Parrot can not be stopped.";
    }
    if (aStartWord) {
        return aWasStarted ? "Parrot is started already. Type message \"stop\" to stop parrot."
                           : "Parrot is started. Type message \"stop\" to stop parrot.";
    }
    return aWasStarted ? "Parrot is stopped. Type message \"start\" to start parrot."
                       : "Parrot is stopped already. Type message \"start\" to start parrot.";
}

std::string TPLXSVCContextParrot::GetParrotDirectMessage() const {
    if (f_Options.ParrotMessageDisable) {
        return {};
    }
    if (f_Options.ParrotStartStopEnable) {
        return f_ParrotStarted ? f_dstarted_sse : f_dstopped_sse;
    }
    return f_ParrotStarted ? f_dstarted : f_dstopped;
}

} // namespace plx
