// The client protocol engine of plxclient.
#include "pcl_engine.h"

#include <cstdio>

#include "pcl_charset.h"
#include "pcl_report.h"

namespace plx {

namespace {

// Largest handshake answer kept while waiting for its end.
constexpr std::size_t kMaxAnswerBytes = 16384;

bool IsUtf8Member(const TPLXClientMember& aMember) {
    return (aMember.Status & cms_Utf8) != 0;
}

// Whole seconds by integer division, so 1500 ms gives "1 s" and 999 ms gives "0 s".
std::string Seconds(TTick32 aMs) {
    return std::to_string(aMs / 1000) + " s";
}

} // namespace

// The number is zero-padded to three digits and grows wider past 999. The 16-byte buffer fits any
// 32-bit value, since "-4294967295" is 11 characters.
std::string PLXNumberedRecordingPath(const std::string& aPath, std::uint32_t aNumber) {
    char num[16];
    std::snprintf(num, sizeof num, "-%03u", aNumber);
    const std::string ext = ".wav";
    // The ".wav" ending is replaced only when the path is longer than the ending. So "x.wav" with
    // 1 gives "x-001.wav", "rec" gives "rec-001.wav", and a path of just ".wav" gives
    // ".wav-001.wav".
    if (aPath.size() > ext.size() &&
        aPath.compare(aPath.size() - ext.size(), ext.size(), ext) == 0) {
        return aPath.substr(0, aPath.size() - ext.size()) + num + ext;
    }
    return aPath + num + ext;
}

TPLXClientEngine::TPLXClientEngine(TPLXClientLogin aLogin, TPLXClientPlan aPlan,
                                   TPLXClientCharset& aCharset, TPLXClientReport& aReport)
    : f_Login(std::move(aLogin)), f_Plan(std::move(aPlan)), e_Charset(aCharset), e_Report(aReport) {
}

void TPLXClientEngine::Start() {
    // The answer deadline in CheckTimers counts from f_StartTick. f_LastReceiveTick starts here
    // too, so the silence check later has a defined base.
    f_StartTick = f_LastReceiveTick = plxGetTick32();
    Send(PLXBuildConnectString(f_Login, e_Charset));
}

void TPLXClientEngine::Send(std::string_view aBytes) {
    // Bytes only accumulate here until the caller takes them with TakeOutput. Every queued send
    // also resets the idle keep-alive clock.
    f_Output.append(aBytes);
    f_LastSendTick = plxGetTick32();
}

std::string TPLXClientEngine::TakeOutput() {
    std::string out;
    out.swap(f_Output);
    return out;
}

// Calling this again after the end does nothing, so the first exit code stays. A reception still
// running is closed first, so its speaking_end event goes out before the recorder is closed.
void TPLXClientEngine::Finish(int aExitCode) {
    if (f_State == es_Done) {
        return;
    }
    if (f_RxActive) {
        EndReception();
    }
    f_Recorder.Close();
    f_State = es_Done;
    f_ExitCode = aExitCode;
}

// An "error" event is reported only while the engine still runs. After the end, later failures are
// dropped silently.
void TPLXClientEngine::Fail(int aExitCode, const std::string& aText) {
    if (f_State == es_Done) {
        return;
    }
    TPLXReportEvent e;
    e.Kind = "error";
    e.Add("text", aText).AddNumber("exit_code", aExitCode);
    e_Report.Report(e);
    Finish(aExitCode);
}

// Outside an active transmission the caller is woken every 100 ms. While frames are due, the wait
// is the time to the next frame, capped at 100. Example: f_TxNext 2 is due at 400 ms; with 350 ms
// gone the result is 50, and with 420 ms gone it is 0.
TTick32 TPLXClientEngine::NextWakeMs() const {
    if (f_Action != act_Transmit || !f_FloorHeld || f_TxNext >= f_Plan.TxFrames.size()) {
        return 100;
    }
    const TTick32 due = static_cast<TTick32>(f_TxNext) * kFrameIntervalMs;
    const TTick32 gone = TickElapsed(plxGetTick32(), f_TxStartTick);
    return gone >= due ? 0 : std::min<TTick32>(100, due - gone);
}

void TPLXClientEngine::OnReceived(std::string_view aBytes) {
    if (f_State == es_Done) {
        return;
    }
    // Any bytes, even a fragment, count as a sign of life for the silence timeout.
    f_LastReceiveTick = plxGetTick32();
    // Until the handshake answer is read, bytes go to the answer buffer, not the stream decoder.
    // ReadAnswer forwards whatever follows the answer.
    if (f_State == es_WaitAnswer) {
        f_AnswerBuffer.append(aBytes);
        ReadAnswer();
        return;
    }
    f_Decoder.Feed(aBytes);
    DrainStream();
}

void TPLXClientEngine::OnClosed() {
    if (f_State == es_Done) {
        return;
    }
    // A close before the answer gets the long list of likely login causes. A close after login
    // only reports a possible cut-off message first.
    if (f_State == es_WaitAnswer) {
        Fail(pce_ConnectionLost, kDroppedLoginText);
        return;
    }
    if (f_Decoder.Pending() > 0) {
        TPLXReportEvent w;
        w.Kind = "warning";
        w.Add("text", "the stream ended inside a message (" + std::to_string(f_Decoder.Pending()) +
                          " bytes of it were received)");
        e_Report.Report(w);
    }
    Fail(pce_ConnectionLost, "the server closed the connection");
}

void TPLXClientEngine::RequestStop() {
    if (f_State == es_Done) {
        return;
    }
    // The floor is released with "RX0" before finishing. The caller must still take the output
    // after this call for the release to reach the server.
    if (f_FloorHeld) {
        Send("RX0\r\n");
        f_FloorHeld = false;
    }
    TPLXReportEvent e;
    e.Kind = "stopped";
    e_Report.Report(e);
    Finish(pce_OK);
}

void TPLXClientEngine::ReadAnswer() {
    std::size_t consumed = 0;
    std::string error;
    const TPLXAnswerRead r = PLXReadHandshakeAnswer(f_AnswerBuffer, f_Answer, consumed, error);
    if (r == TPLXAnswerRead::ar_NeedMore) {
        // While the answer is incomplete it keeps growing. Once it passes 16384 bytes without an
        // end, the login fails as a protocol error.
        if (f_AnswerBuffer.size() > kMaxAnswerBytes) {
            Fail(pce_ProtocolError, "the handshake answer is too long");
        }
        return;
    }
    if (r == TPLXAnswerRead::ar_Bad) {
        Fail(pce_ProtocolError, "unreadable handshake answer: " + error);
        return;
    }
    // The rest is copied before the buffer is cleared. Bytes that followed the answer in the same
    // read are the first stream messages.
    const std::string rest = f_AnswerBuffer.substr(consumed);
    f_AnswerBuffer.clear();
    HandleAnswer();
    // These bytes are decoded only if the login was accepted. After a refusal or failure the state
    // is es_Done, and they are dropped.
    if (f_State == es_Working && !rest.empty()) {
        f_Decoder.Feed(rest);
        DrainStream();
    }
}

void TPLXClientEngine::HandleAnswer() {
    // Maps each refusal verdict to its exit code and the reason text shown to the operator.
    // Acceptance and an unknown level are handled before the lookup.
    static const std::map<TPLXLoginVerdict, std::pair<int, const char*>> kRefusals = {
        {plv_Wrong, {pce_Wrong, "wrong login data (e-mail, password or station fields)"}},
        {plv_Block, {pce_Block, "the client is blocked"}},
        {plv_Dupl, {pce_Dupl, "the same client is already logged in"}},
        {plv_Error, {pce_Error, "the server could not take the client (e.g. network full)"}},
    };
    if (f_Answer.Verdict == plv_Unknown) {
        Fail(pce_ProtocolError, "the handshake answer has an unknown access level \"" +
                                    PLXSanitizeUtf8(f_Answer.AccessLevel) + "\"");
        return;
    }
    if (f_Answer.Verdict != plv_Accepted) {
        const auto& [code, reason] = kRefusals.at(f_Answer.Verdict);
        TPLXReportEvent e;
        e.Kind = "refused";
        e.Add("access", f_Answer.AccessLevel).Add("reason", reason).AddNumber("exit_code", code);
        e_Report.Report(e);
        Finish(code);
        return;
    }
    // The login tick anchors the duration limit and the blind-visibility wait. The action tick
    // anchors the member-wait timeout.
    f_State = es_Working;
    f_LoginTick = f_ActionTick = plxGetTick32();
    TPLXReportEvent e;
    e.Kind = "login";
    e.Add("access", f_Answer.AccessLevel)
        .Add("network", Display(f_Answer.Network, (f_Login.Utf8)))
        .Add("id", f_Answer.ClientId)
        .Add("version", f_Answer.VersionLine)
        .Add("server_version", PLXTaggedValue(f_Answer.Elements, "SV").value_or(""))
        .Add("notice", Display(PLXTaggedValue(f_Answer.Elements, "MT").value_or(""), false))
        .Add("flags", PLXTaggedValue(f_Answer.Elements, "SEF").value_or("0"));
    e_Report.Report(e);
    // An answer that carries a keep-alive proof has it echoed back first. "RX0" then starts the
    // session in the not-talking state before any planned action runs.
    if (!f_Answer.KeepAliveProof.empty()) {
        Send(f_Answer.KeepAliveProof + "\r\n");
    }
    Send("RX0\r\n");
    RunActions();
}

void TPLXClientEngine::DrainStream() {
    // The loop is checked against es_Working on every pass. A message that finishes the engine,
    // such as an exit after N heard transmissions, stops the rest of the buffered messages from
    // being handled.
    while (f_State == es_Working) {
        TPLXServerMessage msg;
        std::string error;
        const TPLXDecodeResult r = f_Decoder.Next(msg, error);
        if (r == TPLXDecodeResult::dr_NeedMore) {
            return;
        }
        if (r == TPLXDecodeResult::dr_Error) {
            Fail(pce_ProtocolError, error);
            return;
        }
        HandleMessage(msg);
    }
}

void TPLXClientEngine::HandleMessage(const TPLXServerMessage& aMsg) {
    switch (aMsg.Type) {
    case smt_KeepAlive:
        HandleKeepAlive();
        break;
    case smt_KeepAliveExt:
        Send("P\r\n");
        break;
    // A grant is honoured only while a request is pending. Starting the frame clock here makes
    // frame n due n*200 ms after the grant.
    case smt_TalkApproval:
        if (f_Action == act_WaitFloor) {
            f_FloorHeld = true;
            f_TxStartTick = plxGetTick32();
            f_TxNext = 0;
            f_Action = act_Transmit;
            TPLXReportEvent e;
            e.Kind = "talk_granted";
            e.AddNumber("index", aMsg.Index);
            e_Report.Report(e);
        }
        break;
    case smt_SoundLong:
    case smt_SoundShort:
        HandleSound(aMsg);
        break;
    case smt_ListV0:
    case smt_ListV1:
    case smt_ListDiff:
        HandleList(aMsg);
        break;
    case smt_MemberCount:
        // A count is reported only when it differs from the last one. It also feeds the
        // member-wait check in RunActions.
        if (aMsg.Number != f_MemberCount) {
            f_MemberCount = aMsg.Number;
            TPLXReportEvent e;
            e.Kind = "member_count";
            e.AddNumber("count", static_cast<std::int64_t>(aMsg.Number));
            e_Report.Report(e);
        }
        break;
    case smt_TextV0:
    case smt_TextV1:
        HandleText(aMsg);
        break;
    case smt_Networks: {
        std::string names;
        for (const auto& n : aMsg.Names) {
            names += (names.empty() ? "" : ", ") + Display(n, f_Login.Utf8);
        }
        TPLXReportEvent e;
        e.Kind = "networks";
        e.AddNumber("count", static_cast<std::int64_t>(aMsg.Names.size())).Add("names", names);
        e_Report.Report(e);
        break;
    }
    case smt_SpeakerInfo:
        f_SpeakerInfo = aMsg.Members.front();
        break;
    case smt_MessengerInfo:
        f_MessengerInfo = aMsg.Members.front();
        break;
    // Records are cached by number. Later cache-speaker and cache-messenger messages copy a cached
    // record into the speaker or messenger slot, and numbers not in the cache are ignored.
    case smt_CacheSet:
        f_Cache[aMsg.Number] = aMsg.Members.front();
        break;
    case smt_CacheSpeaker:
    case smt_CacheMessenger: {
        const auto it = f_Cache.find(aMsg.Number);
        if (it != f_Cache.end()) {
            (aMsg.Type == smt_CacheSpeaker ? f_SpeakerInfo : f_MessengerInfo) = it->second;
        }
        break;
    }
    case smt_NetChange: {
        TPLXReportEvent e;
        e.Kind = "network_changed";
        e.Add("network", Display(PLXTaggedValue(aMsg.Elements, "NT").value_or(""), f_Login.Utf8))
            .Add("access", PLXTaggedValue(aMsg.Elements, "AL").value_or(""));
        e_Report.Report(e);
        break;
    }
    case smt_Unknown: {
        TPLXReportEvent e;
        e.Kind = "warning";
        e.Add("text", "unknown message type 0x" +
                          PLXHexBytes(std::string(1, static_cast<char>(aMsg.TypeByte))) +
                          " skipped");
        e_Report.Report(e);
        break;
    }
    }
    // Actions are re-run after every message, so a list or count that meets the member wait, or a
    // grant, takes effect at once instead of on the next tick.
    RunActions();
}

// A keep-alive is answered with "P". It also marks the end of whatever reception was going on.
void TPLXClientEngine::HandleKeepAlive() {
    Send("P\r\n");
    if (f_RxActive) {
        EndReception();
    }
    // A keep-alive while the client is still transmitting means the server took the floor away.
    // The transmission stops there and counts as sent for the quit-after-send plan.
    if (f_FloorHeld && f_Action == act_Transmit) {
        f_FloorHeld = false;
        f_Action = act_Idle;
        TPLXReportEvent e;
        e.Kind = "warning";
        e.Add("text",
              "the server ended the transmission after " + std::to_string(f_TxNext) + " frames");
        e_Report.Report(e);
        if (f_Plan.QuitAfterSend) {
            Finish(pce_OK);
        }
    }
}

// aIndex is the 1-based position in the member list. When it is outside the list, the last
// speaker-info record from the server is used.
TPLXClientMember TPLXClientEngine::SpeakerOf(std::uint16_t aIndex) const {
    if (const TPLXClientMember* m = f_Members.AtIndex(aIndex)) {
        return *m;
    }
    return f_SpeakerInfo;
}

bool TPLXClientEngine::OpenRecording() {
    // Nothing is opened when no path is set, or when a single recording file is already open, so
    // one file collects every transmission.
    if (f_Plan.RecordPath.empty() || (f_Recorder.IsOpen() && !f_Plan.RecordPerTransmission)) {
        return true;
    }
    // With per-transmission recording, each reception gets the next number, starting at 1: "x.wav"
    // gives "x-001.wav", then "x-002.wav".
    const std::string path = f_Plan.RecordPerTransmission
                                 ? PLXNumberedRecordingPath(f_Plan.RecordPath, ++f_RecordingNumber)
                                 : f_Plan.RecordPath;
    std::string error;
    if (!f_Recorder.Open(path, error)) {
        Fail(pce_AudioFile, error);
        return false;
    }
    TPLXReportEvent e;
    e.Kind = "recording";
    e.Add("file", path);
    e_Report.Report(e);
    return true;
}

void TPLXClientEngine::HandleSound(const TPLXServerMessage& aMsg) {
    // Sound from a different speaker index closes the current reception, and a new one starts at
    // once with the new speaker.
    if (f_RxActive && aMsg.Index != f_RxSpeaker) {
        EndReception();
    }
    if (!f_RxActive) {
        f_RxActive = true;
        f_RxSpeaker = aMsg.Index;
        f_RxFrames = 0;
        f_RxSpeakerMember = SpeakerOf(aMsg.Index);
        // Each reception gets a fresh GSM decoder, so no decoder state carries over from the
        // previous speaker.
        f_Decoder8k = std::make_unique<TPLXGsmCodec>();
        TPLXReportEvent e;
        e.Kind = "speaking";
        e.AddNumber("index", aMsg.Index);
        AddMember(e, "speaker_", f_RxSpeakerMember);
        e_Report.Report(e);
        // If the file cannot be opened, the engine has already failed. The frame is then neither
        // decoded nor written.
        if (!OpenRecording()) {
            return;
        }
    }
    ++f_RxFrames;
    std::vector<std::int16_t> pcm;
    if (!f_Decoder8k->DecodeBlocks(aMsg.Audio, pcm)) {
        TPLXReportEvent w;
        w.Kind = "warning";
        w.Add("text", "a sound frame could not be decoded; silence recorded instead");
        e_Report.Report(w);
    }
    // The samples are written even after a decode failure, with whatever the decoder left in pcm.
    if (f_Recorder.IsOpen() && !f_Recorder.Write(pcm.data(), pcm.size())) {
        Fail(pce_AudioFile, "cannot write the recording");
    }
}

void TPLXClientEngine::EndReception() {
    f_RxActive = false;
    // Every finished reception counts toward ExitAfterHeard, whether or not it was recorded.
    ++f_Heard;
    TPLXReportEvent e;
    e.Kind = "speaking_end";
    e.AddNumber("index", f_RxSpeaker).AddNumber("frames", static_cast<std::int64_t>(f_RxFrames));
    AddMember(e, "speaker_", f_RxSpeakerMember);
    e_Report.Report(e);
    if (f_Plan.RecordPerTransmission) {
        f_Recorder.Close();
    }
    // The es_Done check stops this from calling Finish again when Finish itself closed the
    // reception.
    if (f_Plan.ExitAfterHeard > 0 && f_Heard >= f_Plan.ExitAfterHeard && f_State != es_Done) {
        Finish(pce_OK);
    }
}

void TPLXClientEngine::HandleList(const TPLXServerMessage& aMsg) {
    if (aMsg.Type != smt_ListDiff) {
        const auto changes = f_Members.ApplyFull(aMsg.Members);
        ReportChanges(changes);
        return;
    }
    std::vector<TPLXMemberChange> changes;
    std::string error;
    // ApplyDiff leaves the list untouched on error. A bad difference list is only warned about and
    // the connection carries on.
    if (!f_Members.ApplyDiff(aMsg.Diff, changes, error)) {
        TPLXReportEvent w;
        w.Kind = "warning";
        w.Add("text", "difference list ignored: " + error);
        e_Report.Report(w);
        return;
    }
    ReportChanges(changes);
}

void TPLXClientEngine::ReportMembers() {
    std::string names;
    for (const auto& m : f_Members.Members()) {
        // Each callsign is decoded according to that member's own UTF-8 status bit.
        names += (names.empty() ? "" : ", ") + Display(m.Callsign, IsUtf8Member(m));
    }
    TPLXReportEvent e;
    e.Kind = "members";
    e.AddNumber("count", static_cast<std::int64_t>(f_Members.Members().size())).Add("names", names);
    e_Report.Report(e);
}

void TPLXClientEngine::ReportChanges(const std::vector<TPLXMemberChange>& aChanges) {
    // The first list received is reported as the whole roster in one "members" event, not as a
    // series of joins. Only later lists produce per-member events.
    if (!f_MembersReported) {
        f_MembersReported = true;
        ReportMembers();
        return;
    }
    static const char* const kKinds[] = {"joined", "left", "status", "changed"};
    for (const auto& c : aChanges) {
        TPLXReportEvent e;
        e.Kind = kKinds[c.Kind];
        AddMember(e, "", c.Member);
        e_Report.Report(e);
    }
}

void TPLXClientEngine::AddMember(TPLXReportEvent& aEvent, const std::string& aPrefix,
                                 const TPLXClientMember& aMember) {
    // A non-empty prefix, such as "speaker_" or "sender_", adds just the callsign and ID. The full
    // record with city, status bits and type appears only for unprefixed list events.
    const bool utf8 = IsUtf8Member(aMember);
    aEvent.Add(aPrefix + "callsign", Display(aMember.Callsign, utf8))
        .Add(aPrefix + "id", aMember.Id);
    if (!aPrefix.empty()) {
        return;
    }
    aEvent.Add("city", Display(aMember.City, utf8))
        .Add("country", Display(aMember.Country, utf8))
        .Add("band", Display(aMember.BandChannel, utf8))
        .Add("description", Display(aMember.Description, utf8))
        .AddNumber("visible", aMember.Status & cms_VisibleMask)
        .AddFlag("muted", (aMember.Status & cms_Muted) != 0)
        .AddFlag("listen_only", (aMember.Status & cms_ListenOnly) != 0)
        .AddNumber("type", (aMember.Status & cms_TypeMask) >> 4);
}

void TPLXClientEngine::HandleText(const TPLXServerMessage& aMsg) {
    TPLXClientMember sender;
    // Lookup order is the current member list, then the last messenger-info record. The ID is set
    // afterwards either way, so an unknown sender still shows its ID with empty fields.
    if (const TPLXClientMember* m = f_Members.FindById(aMsg.Sender)) {
        sender = *m;
    } else if (f_MessengerInfo.Id == aMsg.Sender) {
        sender = f_MessengerInfo;
    }
    sender.Id = aMsg.Sender;
    TPLXReportEvent e;
    e.Kind = "message";
    AddMember(e, "sender_", sender);
    // Only version-1 text messages are taken as UTF-8. Version-0 text goes through the ANSI
    // charset.
    e.Add("text", Display(aMsg.Text, aMsg.Type == smt_TextV1)).AddFlag("private", aMsg.Private);
    e_Report.Report(e);
}

std::string TPLXClientEngine::Display(std::string_view aBytes, bool aUtf8) {
    // ANSI bytes are converted through the charset. UTF-8 bytes are checked, and any invalid
    // sequence is replaced and reported as a warning.
    if (!aUtf8) {
        return e_Charset.ToUtf8(aBytes);
    }
    bool invalid = false;
    std::string text = PLXSanitizeUtf8(aBytes, &invalid);
    if (invalid) {
        TPLXReportEvent w;
        w.Kind = "warning";
        w.Add("text", "invalid UTF-8 from the server, shown with replacement characters: " + text);
        e_Report.Report(w);
    }
    return text;
}

// The action steps fall through within one call, so in the best case a login moves from waiting
// for members through messages to the talk request in a single pass.
void TPLXClientEngine::RunActions() {
    if (f_State != es_Working) {
        return;
    }
    if (f_Action == act_WaitMembers) {
        // With WaitMembers 0 there is no wait. Otherwise either the list size or the reported
        // count may reach the target: with a target of 3, a list of 2 and a count of 3, the plan
        // goes ahead.
        if (f_Plan.WaitMembers > 0 && f_Members.Members().size() < f_Plan.WaitMembers &&
            f_MemberCount < f_Plan.WaitMembers) {
            return;
        }
        // The server drops messages and talk requests of a client that is
        // not yet a visible member (it becomes one at the network's next
        // heartbeat, or after a quarantine).
        if (!SelfVisible()) {
            return;
        }
        f_Action = act_Messages;
    }
    if (f_Action == act_Messages) {
        SendMessages();
        // With no frames to transmit, the plan ends here. QuitAfterSend then finishes right after
        // the messages are queued.
        f_Action = f_Plan.TxFrames.empty() ? act_Idle : act_RequestFloor;
        if (f_Action == act_Idle && f_Plan.QuitAfterSend) {
            Finish(pce_OK);
            return;
        }
    }
    if (f_Action == act_RequestFloor) {
        Send("TX0\r\n");
        // Both ticks are set from the same time. The action tick bounds the whole floor wait,
        // while the request tick is moved forward by each retry.
        f_ActionTick = plxGetTick32();
        f_LastFloorRequestTick = f_ActionTick;
        f_Action = act_WaitFloor;
    }
    if (f_Action == act_Transmit) {
        SendDueFrames();
    }
}

bool TPLXClientEngine::SelfVisible() const {
    // With member lists the client sees its own record; without them
    // (count-only or no list) it allows the server one list pass and a
    // possible quarantine.
    if (f_Login.ListFormat == fplf_PLX || f_Login.ListFormat == fplf_DIFF) {
        // With full or difference lists, visibility means the client's own ID appears in the list.
        // Otherwise it is assumed 4500 ms after login.
        return f_Members.FindById(f_Answer.ClientId) != nullptr;
    }
    return TickElapsed(plxGetTick32(), f_LoginTick) >= kBlindVisibleMs;
}

void TPLXClientEngine::SendMessages() {
    for (const auto& m : f_Plan.Messages) {
        const std::string ansi = e_Charset.FromUtf8(m.Text);
        // A UTF-8 login sends "TME" with three hex-length fields: recipient, ANSI text and
        // sanitized UTF-8 text. Otherwise "TM" carries only the ANSI text, with an ID tag only for
        // a private recipient.
        if (f_Login.Utf8) {
            Send("TME:" + PLXHexLengthField(m.Recipient) + PLXHexLengthField(ansi) +
                 PLXHexLengthField(PLXSanitizeUtf8(m.Text)) + "\r\n");
        } else {
            std::string line = "TM:" + PLXTagged("MS", ansi);
            if (!m.Recipient.empty()) {
                line += PLXTagged("ID", m.Recipient);
            }
            Send(line + "\r\n");
        }
        TPLXReportEvent e;
        e.Kind = "message_sent";
        e.Add("to", m.Recipient).Add("text", m.Text);
        e_Report.Report(e);
    }
}

void TPLXClientEngine::SendDueFrames() {
    // All frames whose time has come go out in one call. A late tick therefore catches up instead
    // of drifting: 450 ms after the grant, frames 0, 1 and 2 are all sent.
    const TTick32 gone = TickElapsed(plxGetTick32(), f_TxStartTick);
    while (f_TxNext < f_Plan.TxFrames.size() &&
           gone >= static_cast<TTick32>(f_TxNext) * kFrameIntervalMs) {
        Send(PLXLongFrameMessage(f_Plan.TxFrames[f_TxNext]));
        ++f_TxNext;
    }
    if (f_TxNext < f_Plan.TxFrames.size()) {
        return;
    }
    // The last frame covers 200 ms; release the floor once it has played.
    if (gone < static_cast<TTick32>(f_TxNext) * kFrameIntervalMs) {
        return;
    }
    Send("RX0\r\n");
    f_FloorHeld = false;
    // Silence is not checked while the floor is held. The silence clock is restarted at the
    // release, so the time spent talking does not count as silence.
    f_LastReceiveTick = plxGetTick32();
    f_Action = act_Idle;
    TPLXReportEvent e;
    e.Kind = "transmit_end";
    e.AddNumber("frames", static_cast<std::int64_t>(f_TxNext));
    e_Report.Report(e);
    if (f_Plan.QuitAfterSend) {
        Finish(pce_OK);
    }
}

void TPLXClientEngine::CheckTimers() {
    const TTick32 now = plxGetTick32();
    // Before the answer, only the handshake deadline applies. It counts from Start.
    if (f_State == es_WaitAnswer) {
        if (TickElapsed(now, f_StartTick) >= f_Plan.TimeoutMs) {
            Fail(pce_TimedOut, "no handshake answer within " + Seconds(f_Plan.TimeoutMs));
        }
        return;
    }
    // While the client itself talks the server has nothing to send it:
    // that silence is no failure (the clock starts again at the release).
    if (!f_FloorHeld && TickElapsed(now, f_LastReceiveTick) >= f_Plan.TimeoutMs) {
        Fail(pce_TimedOut, "the server sent nothing for " + Seconds(f_Plan.TimeoutMs));
        return;
    }
    // When the planned duration is over, the client leaves through RequestStop. This releases a
    // held floor and ends with exit code 0.
    if (f_Plan.DurationMs > 0 && TickElapsed(now, f_LoginTick) >= f_Plan.DurationMs) {
        RequestStop();
        return;
    }
    if (f_Action == act_WaitMembers && TickElapsed(now, f_ActionTick) >= f_Plan.TimeoutMs) {
        Fail(pce_TimedOut, "fewer than " + std::to_string(f_Plan.WaitMembers) + " members within " +
                               Seconds(f_Plan.TimeoutMs));
        return;
    }
    if (f_Action == act_WaitFloor && TickElapsed(now, f_ActionTick) >= f_Plan.TimeoutMs) {
        Fail(pce_TimedOut, "the talk floor was not granted within " + Seconds(f_Plan.TimeoutMs));
        return;
    }
    // A request made while somebody else spoke, or during the pause after a
    // transmission, is ignored by the server: ask again, as a user would.
    if (f_Action == act_WaitFloor && TickElapsed(now, f_LastFloorRequestTick) >= kFloorRetryMs) {
        Send("TX0\r\n");
        f_LastFloorRequestTick = now;
    }
    // An idle keep-alive "P" goes out after 2000 ms without any send. Any earlier send resets that
    // clock.
    if (TickElapsed(now, f_LastSendTick) >= kIdleKeepAliveMs) {
        Send("P\r\n");
    }
}

void TPLXClientEngine::OnTick() {
    if (f_State == es_Done) {
        return;
    }
    // Actions run before the timers, so waits that depend only on time, such as blind visibility
    // or due frames, progress even when the server is quiet.
    RunActions();
    CheckTimers();
}

} // namespace plx
