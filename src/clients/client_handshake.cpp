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
    if (e_PLXService)
        server = e_PLXService->ConnectStrServerInfo();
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
    f_Network = e_PLXService ? e_PLXService->NetworkByIndex(result.NetworkIndex) : nullptr;
    RebuildClientListItems();
}

void TPLXSVCContext::ApplyConnectStr(const TPLXConnectStrResult& r) {
    f_ClientError = r.f_ClientError;
    CliVersion = r.CliVersion;
    f_LastClientVersion = r.f_LastClientVersion;
    f_ClientType = r.f_ClientType;
    f_EMailANSI = r.f_EMailANSI;
    f_EMailSort = r.f_EMailSort;
    f_EMailUTF8 = r.f_EMailUTF8;
    f_EMailA2 = r.f_EMailA2;
    f_EMailUCS2 = r.f_EMailUCS2;
    f_PasswordANSI = r.f_PasswordANSI;
    f_PasswordUTF8 = r.f_PasswordUTF8;
    f_PasswordA2 = r.f_PasswordA2;
    f_PasswordUCS2 = r.f_PasswordUCS2;
    f_CallsignOpnameANSI = r.f_CallsignOpnameANSI;
    f_CallsignOpnameANSISort = r.f_CallsignOpnameANSISort;
    f_CallsignOpnameUTF8 = r.f_CallsignOpnameUTF8;
    f_CallsignOpnameA2 = r.f_CallsignOpnameA2;
    f_CallsignOpnameUCS2 = r.f_CallsignOpnameUCS2;
    f_BandChannelANSI = r.f_BandChannelANSI;
    f_BandChannelUTF8 = r.f_BandChannelUTF8;
    f_BandChannelA2 = r.f_BandChannelA2;
    f_BandChannelUCS2 = r.f_BandChannelUCS2;
    f_CityCityPartANSI = r.f_CityCityPartANSI;
    f_CityCityPartUTF8 = r.f_CityCityPartUTF8;
    f_CityCityPartA2 = r.f_CityCityPartA2;
    f_CityCityPartUCS2 = r.f_CityCityPartUCS2;
    f_CountryANSI = r.f_CountryANSI;
    f_CountryUTF8 = r.f_CountryUTF8;
    f_CountryA2 = r.f_CountryA2;
    f_CountryUCS2 = r.f_CountryUCS2;
    f_DescriptionANSI = r.f_DescriptionANSI;
    f_DescriptionUTF8 = r.f_DescriptionUTF8;
    f_DescriptionA2 = r.f_DescriptionA2;
    f_DescriptionUCS2 = r.f_DescriptionUCS2;
    f_WishedNetworkA = r.f_WishedNetworkA;
    f_WishedNetworkUTF8 = r.f_WishedNetworkUTF8;
    f_WishedNetworkA2 = r.f_WishedNetworkA2;
    f_WishedNetworkUCS2 = r.f_WishedNetworkUCS2;
    f_ProtocolFlags = r.f_ProtocolFlags;
    f_RequestExtFlags = r.f_RequestExtFlags;
    f_AnswExtFlags = r.f_AnswExtFlags;
    f_CliUtf8 = r.f_CliUtf8;
    f_CliHashA = r.f_CliHashA;
    f_ManagerUKeyANSI = r.f_ManagerUKeyANSI;
    f_ManagerUKeyUTF8 = r.f_ManagerUKeyUTF8;
    std::uint32_t flags = f_CtxFlags.load();
    while (!f_CtxFlags.compare_exchange_weak(flags,
                                             (flags & ~csf_ConnectStringMask) | r.CtxFlagsSet)) {
    }
}

void TPLXSVCContext::M2_PLX_Process_ClientError() {
    const TPLXCtxServerInfo server =
        e_PLXService ? e_PLXService->CtxServerInfo() : TPLXCtxServerInfo{};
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
    in.f_LastClientVersion = f_LastClientVersion;
    in.f_ActLikeServerVersion = f_ActLikeServerVersion;
    in.f_ProtocolFlags = f_ProtocolFlags;
    in.f_AnswExtFlags = f_AnswExtFlags;
    in.f_CliHashA = f_CliHashA;
    if (e_PLXService) {
        TPLXCtxServerInfo server = e_PLXService->CtxServerInfo();
        in.BackupServerAddr = std::move(server.BackupServerAddr);
        in.BackupServerPort = std::move(server.BackupServerPort);
        in.PresentServerAddr = std::move(server.PresentServerAddr);
        in.PresentServerPort = std::move(server.PresentServerPort);
        in.ServUptime = server.ServUptime;
    }
    if (f_Network && e_PLXService) {
        TPLXCtxNetworkInfo net = e_PLXService->NetworkInfo(f_Network);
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
    PrepareHandshakeAnswer(true, PLXAccessLevelWord(CliPrivilege, f_ProtocolFlags));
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
