// The work-context base: identity, first-cause-wins disconnect cause, the
// cross-thread signal word and the base operations (see work_context.h).
#include "net/work_context.h"

#include "net/worker.h"

#include <stdexcept>

#include "net/context_host.h"
#include "platform/sockets.h"

namespace plx {

// Runs on the base's share of construction, so the vGetPeerName call inside CalcGlobals resolves
// to the base version and stores f_PeerName; MakePeerName must therefore fill f_PeerName first, or
// the session IP would be empty.
TPLXSVCWrkCtx::TPLXSVCWrkCtx(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                             std::string_view aPeerAddr, int aPeerPort, int aPeerSinType)
    : f_Host(aPLXService), f_Socket(aSocket), f_PeerPort(std::to_string(aPeerPort)),
      f_PeerAddress(aPeerAddr), f_PeerFamily(aPeerSinType) {
    f_PeerName = MakePeerName(f_PeerAddress, f_PeerPort);
    CalcGlobals();
}

TPLXSVCWrkCtx::~TPLXSVCWrkCtx() {
    // Qualified so the base close runs whatever a derived class overrides; by now the derived
    // parts are destroyed anyway.
    TPLXSVCWrkCtx::vCloseSocket();
}

std::string TPLXSVCWrkCtx::MakePeerName(std::string_view aAddress, std::string_view aPort) {
    std::string name;
    // The three extra bytes cover two brackets and the colon.
    name.reserve(aAddress.size() + aPort.size() + 3);
    const bool bracket = aAddress.find(':') != std::string_view::npos &&
                         aAddress.find('[') == std::string_view::npos;
    if (bracket)
        name += '[';
    name += aAddress;
    if (bracket)
        name += ']';
    name += ':';
    name += aPort;
    return name;
}

void TPLXSVCWrkCtx::CalcGlobals() {
    // Without a host every context gets key 1.
    f_GlobalKey = f_Host ? f_Host->GetNextUniqCounter() : 1;
    f_SessionIP = vGetPeerName();
}

void TPLXSVCWrkCtx::vFlush() {
    throw std::runtime_error("TPLXSVCWrkCtx.vFlush");
}

void TPLXSVCWrkCtx::vAbortConnection() {
    throw std::runtime_error("TPLXSVCWrkCtx.vAbortConnection");
}

void TPLXSVCWrkCtx::vSetDisconnectCauseOnTimeout() {
    DisconnectCauseW(fsdc_ClientTimeout);
}

void TPLXSVCWrkCtx::vExecStop(TPLXSVCWorker* aWorker) {
    (void)aWorker;
    throw std::runtime_error("TPLXSVCWrkCtx.vExecStop");
}

int TPLXSVCWrkCtx::vCloseSocket() {
    // Closing an already invalid socket returns 0, so an explicit close followed by the
    // destructor's close is harmless.
    if (f_Socket == kInvalidSocket)
        return 0;
    sockets::SetReuseAddr(f_Socket, true);
    return sockets::Close(f_Socket); // leaves f_Socket invalid
}

void TPLXSVCWrkCtx::WakeUpWorker() {
    // The acquire load pairs with SetWorker's release store; a context on no worker wakes nobody.
    TPLXSVCWorker* worker = f_Worker.load(std::memory_order_acquire);
    if (worker)
        worker->RequestWakeUp();
}

void TPLXSVCWrkCtx::ClientTerminateSignal(TPLXSVCDisconnectCause aDisconnectCause) {
    // The cause is stored before the flag and the wake-up, so a worker that sees intr_Terminate
    // also finds the cause.
    DisconnectCauseW(aDisconnectCause);
    f_IntrFlags.OrIntr(intr_Terminate);
    WakeUpWorker();
}

void TPLXSVCWrkCtx::DisconnectCauseW(TPLXSVCDisconnectCause aCause) {
    // The exchange succeeds only while the stored value is 0, e.g. a time-out followed by a server
    // stop keeps the time-out; a failed exchange leaves both values alone.
    std::uint8_t none = 0;
    f_Disconnect_Cause.compare_exchange_strong(none, static_cast<std::uint8_t>(aCause),
                                               std::memory_order_acq_rel);
}

TPLXSVCDisconnectCause TPLXSVCWrkCtx::DisconnectCauseRL() const {
    return static_cast<TPLXSVCDisconnectCause>(f_Disconnect_Cause.load(std::memory_order_acquire));
}

void TPLXSVCWrkCtx::CliErrorText(std::string_view aText) {
    // Only the first error text is kept; later ones are dropped.
    if (f_InternalErrorText.empty())
        f_InternalErrorText = aText;
}

void TPLXSVCWrkCtx::call_OnInfo(std::string_view aText) {
    // Without a host, info and error messages go nowhere.
    if (f_Host)
        f_Host->ContextInfo(this, aText);
}

void TPLXSVCWrkCtx::call_OnError(std::string_view aError) {
    if (f_Host)
        f_Host->ContextError(this, aError);
}

} // namespace plx
