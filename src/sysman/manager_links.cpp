// The service's manager links.
#include "sysman/manager_links.h"

#include "clients/client_context.h"
#include "foundation/ansi_unicode_converter.h"
#include "networks/network.h"
#include "platform/process.h"
#include "sysman/manager_lines.h"

namespace plx {

namespace {

// Only the bytes a to z are changed, so bytes of 0x80 and above (UTF-8 sequences) pass through
// untouched; NewPasswordByAddress compares both sides in this form, so "mgr.Example" and
// "MGR.EXAMPLE" match.
std::string UpperAscii(std::string_view aText) {
    std::string out(aText);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The UTF-8 form of a client field: as received in UTF-8, or the widened
// 8-bit form.
std::string ClientText(const TPLXSVCContext& aCtx, const std::string& aUtf8,
                       const std::u16string& aA2) {
    // The client identity's CliUtf8 flag decides which of the two given forms is used.
    return aCtx.Identity().CliUtf8 ? aUtf8 : UnicodeToUtf8(aA2);
}

} // namespace

// Index i is manager section i; a disabled section leaves its slot null, so Link returns null for
// it and its bit stays out of the enabled mask.
TPLXSysManLinks::TPLXSysManLinks(const std::array<TPLXSvcSysmanParams, 3>& aParams,
                                 TOptions aOptions, TLogFn aLog, TPushFn aPush)
    : f_Options(std::move(aOptions)), f_Log(std::move(aLog)), f_Push(std::move(aPush)) {
    for (int i = 0; i < 3; ++i) {
        const TPLXSvcSysmanParams& p = aParams[static_cast<std::size_t>(i)];
        if (!p.ssmp_ManagerEnabled)
            continue;
        f_Links[static_cast<std::size_t>(i)] =
            std::make_unique<TPLXSvcSysMan>(this, i, p, f_Options.StartThreads);
        // The per-client script fields are gathered by RegistrationRecord only for a link with a
        // success script configured.
        f_WantsClientFields[static_cast<std::size_t>(i)] = !p.ssmp_ManagerSuccessAuthScript.empty();
        f_EnabledMask.fetch_or(1 << i, std::memory_order_relaxed);
    }
}

// f_Links is declared before f_Log and f_Push and so is destroyed after them; ending the threads
// here keeps any link from calling a destroyed push or log function.
TPLXSysManLinks::~TPLXSysManLinks() {
    EndAll();
}

// Every thread is told to end before any is waited for, so the threads wind down side by side and
// the joins wait for the slowest rather than for each in turn.
void TPLXSysManLinks::EndAll() {
    for (auto& link : f_Links)
        if (link)
            link->SysMan_AbortThread();
    for (auto& link : f_Links)
        if (link)
            link->SysMan_EndThread();
}

// Null both for an index outside 0..2 and for a disabled section; callers treat null as "no
// manager in use there".
TPLXSvcSysMan* TPLXSysManLinks::Link(int aIndex) const {
    if (aIndex < 0 || aIndex >= 3)
        return nullptr;
    return f_Links[static_cast<std::size_t>(aIndex)].get();
}

// The result pairs with the mask: enabled 0b111 and needed 0b010 give 0b101. The release store
// pairs with the acquire load in StartAll.
std::int32_t TPLXSysManLinks::SetNeeded(std::int32_t aNeededMask) {
    f_NeededMask.store(aNeededMask, std::memory_order_release);
    return EnabledMask() & ~aNeededMask;
}

// f_NeededMask starts at 7, so without a SetNeeded call every enabled link is started.
void TPLXSysManLinks::StartAll() {
    const std::int32_t needed = f_NeededMask.load(std::memory_order_acquire);
    for (int i = 0; i < 3; ++i) {
        TPLXSvcSysMan* link = Link(i);
        if (link != nullptr && (needed & (1 << i)) != 0)
            link->SysMan_Start();
    }
}

// fetch_or returns the previous mask, so only newly added bits start a link: before 0b001 with
// aMask 0b011 starts link 1 alone, and repeating the call starts nothing. Two racing callers
// cannot both see the same bit as new.
void TPLXSysManLinks::StartMore(std::int32_t aMask) {
    const std::int32_t before = f_NeededMask.fetch_or(aMask, std::memory_order_acq_rel);
    for (int i = 0; i < 3; ++i) {
        TPLXSvcSysMan* link = Link(i);
        if (link != nullptr && (aMask & ~before & (1 << i)) != 0)
            link->SysMan_Start();
    }
}

// Every existing link is stopped, whether or not it was needed or started.
void TPLXSysManLinks::StopAll() {
    for (auto& link : f_Links)
        if (link)
            link->SysMan_Stop();
}

// True only means the order was queued; with aDoAnswer true the link itself answers the session.
bool TPLXSysManLinks::DisconnectManagerIdx(int aIndex, std::uint32_t aSessionKey) {
    TPLXSvcSysMan* link = Link(aIndex);
    if (link == nullptr)
        return false;
    link->SysMan_DisconnectManager(aSessionKey, true);
    return true;
}

// Only the first matching link gets the order, and the address comparison is exact, unlike
// NewPasswordByAddress.
bool TPLXSysManLinks::DisconnectManagerAddrPort(std::string_view aAddressUTF8, std::int32_t aPort,
                                                std::uint32_t aSessionKey) {
    for (int i = 0; i < 3; ++i) {
        TPLXSvcSysMan* link = Link(i);
        if (link != nullptr && link->ManagerAddressUTF8() == aAddressUTF8 &&
            link->ManagerPort() == aPort)
            return DisconnectManagerIdx(i, aSessionKey);
    }
    return false;
}

bool TPLXSysManLinks::NewPasswordByIndex(int aIndex, std::string aPassword) {
    TPLXSvcSysMan* link = Link(aIndex);
    if (link == nullptr)
        return false;
    link->SysMan_NewPassword(std::move(aPassword));
    return true;
}

// Every matching link gets its own copy of the password; zero matches returns 0.
int TPLXSysManLinks::NewPasswordByAddress(std::string_view aAddressUTF8,
                                          const std::string& aPassword) {
    int matched = 0;
    for (int i = 0; i < 3; ++i) {
        TPLXSvcSysMan* link = Link(i);
        if (link == nullptr || UpperAscii(link->ManagerAddressUTF8()) != UpperAscii(aAddressUTF8))
            continue;
        link->SysMan_NewPassword(aPassword);
        ++matched;
    }
    return matched;
}

// f_OnlineMask is not atomic, so this runs on the timer thread only. Setting a bit already set
// returns false: mask 0b001 with (0, true) leaves it unchanged.
bool TPLXSysManLinks::tmSetOnline(int aIndex, bool aOnline) {
    if (Link(aIndex) == nullptr)
        return false;
    const std::int32_t before = f_OnlineMask;
    if (aOnline)
        f_OnlineMask |= 1 << aIndex;
    else
        f_OnlineMask &= ~(1 << aIndex);
    return before != f_OnlineMask;
}

// Only the record's fields are filled here; smqd_Command keeps its default until
// SysMan_RegisterClient sets it.
std::unique_ptr<TPLXSysManQueueData>
TPLXSysManLinks::RegistrationRecord(int aIndex, TPLXSVCContext* aContext,
                                    TPLXServNetwork* aNetwork) const {
    const TPLXSVCContext& c = *aContext;
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_GlobalKey = c.GlobalKey();
    rec->smqd_Context = aContext;
    rec->smqd_Network = aNetwork;
    rec->smqd_StrA = c.SysmanConnectStrV0();
    // An 8-bit client gets no UTF-8 part, so smqd_StrU stays empty.
    if (c.Identity().CliUtf8) {
        TPLXSysManUtf8Fields u;
        u.ClientType = static_cast<int>(c.Identity().ClientType);
        u.EMail = c.Identity().EMailUTF8;
        u.Password = c.Identity().PasswordUTF8;
        u.CallsignOpname = c.Identity().CallsignOpnameUTF8;
        u.BandChannel = c.Identity().BandChannelUTF8;
        u.Description = c.Identity().DescriptionUTF8;
        u.Country = c.Identity().CountryUTF8;
        u.City = c.Identity().CityCityPartUTF8;
        u.Network = aNetwork->NameUTF8();
        rec->smqd_StrU = PLXSysManUtf8Part(u);
    }
    rec->smqd_Str2 = c.PeerAddress();
    rec->smqd_Str4 = c.Identity().CliHashA;
    rec->smqd_NetNameA = aNetwork->NameANSI();
    rec->smqd_NetNameU = aNetwork->NameUTF8();
    // These fields are read only by the success script, so they are skipped when the link has
    // none.
    if (f_WantsClientFields[static_cast<std::size_t>(aIndex)]) {
        rec->smqd_Uni1 = ClientText(c, c.Identity().EMailUTF8, c.Identity().EMailA2);
        rec->smqd_Uni2 =
            ClientText(c, c.Identity().CallsignOpnameUTF8, c.Identity().CallsignOpnameA2);
        rec->smqd_Uni3 = ClientText(c, c.Identity().PasswordUTF8, c.Identity().PasswordA2);
        rec->smqd_Uni4 = ClientText(c, c.Identity().BandChannelUTF8, c.Identity().BandChannelA2);
        rec->smqd_Uni5 = ClientText(c, c.Identity().CityCityPartUTF8, c.Identity().CityCityPartA2);
        rec->smqd_Uni6 = ClientText(c, c.Identity().CountryUTF8, c.Identity().CountryA2);
        rec->smqd_Uni7 = c.Identity().ManagerUKeyANSI;
        rec->smqd_Uni8 = c.Identity().ManagerUKeyUTF8;
    }
    return rec;
}

// A null context or network returns without any answer being queued.
void TPLXSysManLinks::tmRegisterWithTheManager(int aIndex, TPLXSVCContext* aContext,
                                               TPLXServNetwork* aNetwork) {
    if (aContext == nullptr || aNetwork == nullptr)
        return;
    TPLXSvcSysMan* link = Link(aIndex);
    // With no link, the answer (flags 0, empty text, smac_None) is queued on the calling thread,
    // as a link does when it is not operational.
    if (link == nullptr) {
        // No link there: the network hears "no answer" at once.
        ServQueue_SysmanAnswer(aNetwork, aContext, aContext->GlobalKey(), 0, {}, aIndex, smac_None);
        return;
    }
    link->SysMan_RegisterClient(RegistrationRecord(aIndex, aContext, aNetwork));
}

// Bit i selects manager i, so mask 5 asks managers 0 and 2; bits above 2 are ignored.
void TPLXSysManLinks::tmRegisterWithMask(std::int32_t aMask, TPLXSVCContext* aContext,
                                         TPLXServNetwork* aNetwork) {
    for (int i = 0; i < 3; ++i)
        if (aMask & (1 << i))
            tmRegisterWithTheManager(i, aContext, aNetwork);
}

void TPLXSysManLinks::tmUnregister(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) {
    if (aContext == nullptr || aNetwork == nullptr)
        return;
    for (int i = 0; i < 3; ++i) {
        TPLXSvcSysMan* link = Link(i);
        TPLXSVCContextManagerInfo& info =
            aContext->CliManagersInfoToUpdate()[static_cast<std::size_t>(i)];
        // Only slots whose approval flag is set are unregistered, and only where a link exists.
        if (link == nullptr || !info.cmi_Approved)
            continue;
        // The manager knows the client by the ID of its approval, when it
        // gave one, else by the client ID.
        link->SysMan_UnregisterClient(
            info.cmi_ManagerId.empty() ? aContext->Identity().CliHashA : info.cmi_ManagerId,
            aContext->Identity().CliHashA, aNetwork, aNetwork->NameANSI(), aNetwork->NameUTF8());
        // Clearing the flag means a second call sends no second unregistration.
        info.cmi_Approved = false;
    }
}

// The manager index travels in nqr_DataI0; the record carries no other data.
void TPLXSysManLinks::ServQueueSysmanActive(int aManagerIndex, bool aOnline) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aOnline ? snc_ManagerOnline : snc_ManagerOffline;
    rec->nqr_DataI0 = aManagerIndex;
    f_Push(std::move(rec));
}

void TPLXSysManLinks::ServQueue_SysmanAnswer(void* aNetwork, TPLXSVCWrkCtx* aContext,
                                             std::uint32_t aGlobalKey, std::int32_t aFlags,
                                             std::string aAnswer, int aManagerIndex,
                                             std::int32_t aCode) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = snc_ManagerAnswer;
    rec->nqr_Context = aContext;
    rec->nqr_ReceiverObj = aNetwork;
    rec->nqr_GlobalKey = aGlobalKey;
    rec->nqr_DataI0 = aCode;
    rec->nqr_DataI1 = aManagerIndex;
    rec->nqr_DataI2 = aFlags;
    // The answer ID is taken before aAnswer is moved into nqr_DataS1; in the other order it would
    // be computed from a moved-from string.
    rec->nqr_DataS2 = PLXSysManAnswerId(aAnswer);
    rec->nqr_DataS1 = std::move(aAnswer);
    f_Push(std::move(rec));
}

void TPLXSysManLinks::ServQueue_ChannelAnswerText(std::uint32_t aChannelKey, std::string aText) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = snc_ChannelCommandAnswer;
    rec->nqr_GlobalKey = aChannelKey;
    rec->nqr_DataS1 = std::move(aText);
    f_Push(std::move(rec));
}

bool TPLXSysManLinks::SysManStartScript(const std::vector<std::string>& aArgs) {
    // plxStartProcess returns 0 on success, otherwise an error code whose text is logged with the
    // first argument.
    const int code = plxStartProcess(aArgs);
    if (code == 0)
        return true;
    f_Log("ERROR: cannot start script " + aArgs.front() + ": " + plxSystemErrorText(code));
    return false;
}

} // namespace plx
