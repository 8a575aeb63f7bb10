// The client context's handshake: the check of the connect string, the
// refusal and the positive answer (see client_context.h). Serving worker,
// and the timer thread for the answers.
#include <atomic>

#include "clients/client_context.h"
#include "net/context_host.h"
#include "net/status_counters.h"

namespace plx {

void TPLXSVCContext::TCP_PLX_ParseClientConnectStr(std::string_view aLine) {
    TPLXConnectStrServerInfo server;
    if (Host())
        server = Host()->ConnectStrServerInfo();
    const TPLXConnectStrResult result = PLXParseClientConnectStr(aLine, server);
    ApplyConnectStr(result);
    for (const TPLXConnectLogLine& line : result.LogLines) {
        if (line.IsError)
            call_OnError(line.Text);
        else
            call_OnInfo(line.Text);
    }
    if (result.Cause != fsdc_DisconnectWithoutAuth)
        DisconnectCauseW(result.Cause);
    if (f_ClientError != cet_OK)
        return;
    f_Network = Host() ? Host()->NetworkByIndex(result.NetworkIndex) : nullptr;
    RebuildClientListItems();
}

void TPLXSVCContext::ApplyConnectStr(const TPLXConnectStrResult& r) {
    f_ClientError = r.f_ClientError;
    f_Identity = PLXClientIdentityOf(r);
    f_AnswExtFlags = r.f_AnswExtFlags;
    std::uint32_t flags = f_CtxFlags.load();
    while (!f_CtxFlags.compare_exchange_weak(flags,
                                             (flags & ~csf_ConnectStringMask) | r.CtxFlagsSet)) {
    }
}

void TPLXSVCContext::M2_PLX_Process_ClientError() {
    const TPLXCtxServerInfo server = Host() ? Host()->CtxServerInfo() : TPLXCtxServerInfo{};
    const TPLXClientErrorAnswer verdict = PLXClientErrorAnswer(f_ClientError, server.DisableDUPL);
    DisconnectCauseW(verdict.Cause);
    PLXCountLogin(false, DisconnectCauseRL());
    PrepareHandshakeAnswer(false, verdict.Word);
    // A network refuses a client it already holds on the timer thread and
    // has marked it as ending: the service no longer counts such a context as
    // its own, so a queued answer would never be sent and the client would
    // wait for it until its time-out. The answer goes out from here instead;
    // the session's flush-and-close is safe from any thread.
    if ((f_CtxFlags.load() & ctxf_NotWork) != 0) {
        HandshakeError(f_FastC.View());
        return;
    }
    auto rec = MakeRecord(snc_HandshakeError);
    rec->nqr_DataS1.assign(f_FastC.View());
    Queue(std::move(rec));
}

void TPLXSVCContext::HandshakeError(std::string_view aAnswer) {
    vSendBytesFlushAndTerm(aAnswer);
}

void TPLXSVCContext::PrepareHandshakeAnswer(bool aPositive, std::string_view aAccessLevel) {
    TPLXHandshakeAnswerInput in;
    in.f_LastClientVersion = f_Identity.LastClientVersion;
    in.f_ActLikeServerVersion = f_ActLikeServerVersion;
    in.f_ProtocolFlags = f_Identity.ProtocolFlags;
    in.f_AnswExtFlags = f_AnswExtFlags;
    in.f_CliHashA = f_Identity.CliHashA;
    if (Host()) {
        TPLXCtxServerInfo server = Host()->CtxServerInfo();
        in.BackupServerAddr = std::move(server.BackupServerAddr);
        in.BackupServerPort = std::move(server.BackupServerPort);
        in.PresentServerAddr = std::move(server.PresentServerAddr);
        in.PresentServerPort = std::move(server.PresentServerPort);
        in.ServUptime = server.ServUptime;
    }
    if (f_Network && Host()) {
        TPLXCtxNetworkInfo net = Host()->NetworkInfo(f_Network);
        in.HasNetwork = true;
        in.NoticeActualANSI = std::move(net.NoticeActualANSI);
        in.NoticeActualUTF8 = std::move(net.NoticeActualUTF8);
        in.NetworkNameANSI = std::move(net.NameANSI);
        in.NetworkNameUTF8 = std::move(net.NameUTF8);
        in.SpeechLimitTime = net.SpeechLimitTime;
        in.ManagerMode = net.ManagerMode;
    }
    const std::string answer = aPositive ? plx::PrepareHandshakeAnswer(in, true, aAccessLevel)
                                         : plx::PrepareHandshakeAnswer(in, false, aAccessLevel);
    f_FastC.Clear();
    f_FastC.Append(answer);
}

void TPLXSVCContext::SendHandshakeAnswerOK() {
    PrepareHandshakeAnswer(true, PLXAccessLevelWord(f_CliPrivilege, f_Identity.ProtocolFlags));
    PLXCountLogin(true, fsdc_DisconnectWithoutAuth);
    vSendBytesAnswerOK(f_FastC.View());
}

void TPLXSVCContext::M2_PLX_NetQueueAttachNetwork() {
    QueueSimple(snc_AttachNetwork);
}

void TPLXSVCContext::M2_PLX_RebuildClientListNow() {
    QueueSimple(snc_RebuildClientListNow);
}

} // namespace plx
