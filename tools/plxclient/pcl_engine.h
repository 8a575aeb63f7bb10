// The client's side of one connection as a state machine without I/O: it is
// handed what the server sent and the passing of time, and it produces the
// bytes to send, the events for the operator, the recordings and, at the
// end, the exit code. The socket loop (pcl_session) only moves bytes.
//
// Thread contract: an engine belongs to the thread that drives it; nothing in
// it is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcl_answer.h"
#include "pcl_audio.h"
#include "pcl_connect_string.h"
#include "pcl_member_list.h"
#include "pcl_stream_decoder.h"
#include "platform/clock.h"

namespace plx {

// What the operator is told when the server closes the connection before it
// answers the login: the server drops such logins without a word, so the
// text lists what usually causes that.
inline constexpr const char* kDroppedLoginText =
    "the server closed the connection without answering the login. Likely causes: a field "
    "the server requires is missing or empty (the country when the server has no default "
    "country, the network when it has no default network); the login holds characters the "
    "server does not accept; the UTF-8 part does not match the other fields (the password "
    "must have as many characters in both); the server's limit of connections from this "
    "address or in total is reached; or HOST PORT is not a plxserver client port";

class TPLXClientCharset;
class TPLXClientReport;
struct TPLXReportEvent;

// Exit codes of plxclient.
enum TPLXClientExitCode : int {
    pce_OK = 0,
    pce_Usage = 1,          // bad command line
    pce_ConnectFailed = 2,  // address unknown, connection refused or unreachable
    pce_TimedOut = 3,       // no answer, silent server, floor or members not in time
    pce_Wrong = 4,          // login refused: WRONG
    pce_Block = 5,          // login refused: BLOCK
    pce_Dupl = 6,           // login refused: DUPL
    pce_Error = 7,          // login refused: ERROR
    pce_ConnectionLost = 8, // the server closed the connection
    pce_ProtocolError = 9,  // the server sent something unreadable
    pce_AudioFile = 10,     // a WAV file could not be read or written
};

// What the client does once it is in.
struct TPLXClientPlan {
    struct TMessage {
        std::string Recipient; // client ID, empty for everybody
        std::string Text;      // UTF-8
    };
    std::vector<TMessage> Messages;
    std::vector<std::string> TxFrames; // long frames (325 bytes each) to transmit
    std::string RecordPath;            // empty: no recording
    bool RecordPerTransmission = false;
    std::uint32_t WaitMembers = 0;    // act once the list has this many members
    TTick32 TimeoutMs = 10000;        // answer, silence, floor and member waits
    TTick32 DurationMs = 0;           // leave after this long in the network; 0: stay
    std::uint32_t ExitAfterHeard = 0; // leave after hearing this many transmissions
    bool QuitAfterSend = false;       // leave once messages and audio are sent
};

class TPLXClientEngine {
public:
    // Interval of the long frames of a transmission (five per second).
    static constexpr TTick32 kFrameIntervalMs = 200;
    // Longest time without sending anything before a "P" goes out.
    static constexpr TTick32 kIdleKeepAliveMs = 2000;

    TPLXClientEngine(TPLXClientLogin aLogin, TPLXClientPlan aPlan, TPLXClientCharset& aCharset,
                     TPLXClientReport& aReport);

    // Queues the connect string and starts the answer deadline.
    void Start();
    void OnReceived(std::string_view aBytes);
    // The server closed the connection.
    void OnClosed();
    // Runs the timers; call at least every NextWakeMs().
    void OnTick();
    // The operator asked to leave: releases the floor if held, then ends.
    void RequestStop();

    // Bytes to send, in order; taking them empties the queue.
    std::string TakeOutput();
    bool HasOutput() const { return !f_Output.empty(); }
    bool Finished() const { return f_State == es_Done; }
    int ExitCode() const { return f_ExitCode; }
    // How long the caller may wait for input before the next OnTick().
    TTick32 NextWakeMs() const;

    const TPLXClientMemberList& Members() const { return f_Members; }
    const TPLXHandshakeAnswer& Answer() const { return f_Answer; }

private:
    enum TState { es_WaitAnswer, es_Working, es_Done };
    enum TAction {
        act_WaitMembers,
        act_Messages,
        act_RequestFloor,
        act_WaitFloor,
        act_Transmit,
        act_Idle
    };

    void Send(std::string_view aBytes);
    void Finish(int aExitCode);
    void Fail(int aExitCode, const std::string& aText);
    void ReadAnswer();
    void HandleAnswer();
    void DrainStream();
    void HandleMessage(const TPLXServerMessage& aMsg);
    void HandleKeepAlive();
    void HandleSound(const TPLXServerMessage& aMsg);
    void HandleList(const TPLXServerMessage& aMsg);
    void HandleText(const TPLXServerMessage& aMsg);
    void ReportChanges(const std::vector<TPLXMemberChange>& aChanges);
    void ReportMembers();
    void EndReception();
    void RunActions();
    void SendMessages();
    void SendDueFrames();
    void CheckTimers();
    bool OpenRecording();
    std::string Display(std::string_view aBytes, bool aUtf8);
    void AddMember(TPLXReportEvent& aEvent, const std::string& aPrefix,
                   const TPLXClientMember& aMember);
    TPLXClientMember SpeakerOf(std::uint16_t aIndex) const;

    TPLXClientLogin f_Login;
    TPLXClientPlan f_Plan;
    TPLXClientCharset& e_Charset;
    TPLXClientReport& e_Report;

    TState f_State = es_WaitAnswer;
    TAction f_Action = act_WaitMembers;
    int f_ExitCode = pce_OK;
    std::string f_Output;
    std::string f_AnswerBuffer;
    TPLXHandshakeAnswer f_Answer;
    TTick32 f_LastFloorRequestTick = 0;
    // Interval of repeated talk requests, and how long a client without
    // member lists waits before it assumes it is visible.
    static constexpr TTick32 kFloorRetryMs = 1000;
    static constexpr TTick32 kBlindVisibleMs = 4500;
    bool SelfVisible() const;
    TPLXServerStreamDecoder f_Decoder;
    TPLXClientMemberList f_Members;
    std::uint64_t f_MemberCount = 0;
    bool f_MembersReported = false;

    TTick32 f_StartTick = 0;
    TTick32 f_LoginTick = 0;
    TTick32 f_LastReceiveTick = 0;
    TTick32 f_LastSendTick = 0;
    TTick32 f_ActionTick = 0;

    // Own transmission.
    std::size_t f_TxNext = 0;
    TTick32 f_TxStartTick = 0;
    bool f_FloorHeld = false;

    // Reception.
    bool f_RxActive = false;
    std::uint16_t f_RxSpeaker = 0;
    std::uint64_t f_RxFrames = 0;
    std::uint32_t f_Heard = 0;
    TPLXClientMember f_RxSpeakerMember;
    TPLXClientMember f_SpeakerInfo;
    TPLXClientMember f_MessengerInfo;
    std::map<std::uint64_t, TPLXClientMember> f_Cache;
    std::unique_ptr<TPLXGsmCodec> f_Decoder8k;
    TPLXWavWriter f_Recorder;
    std::uint32_t f_RecordingNumber = 0;
};

// The file name of the n-th (1-based) per-transmission recording of aPath:
// "x.wav" gives "x-001.wav".
std::string PLXNumberedRecordingPath(const std::string& aPath, std::uint32_t aNumber);

} // namespace plx
