// A logged-in client's byte stream as the session reads it: the line
// collector cuts lines (or the audio block a TX1/TX8 announced) out of reads
// of random sizes, and each item goes to the context's command dispatcher
// with a privilege taken from the input. No socket: the collector's source
// plays back the input. Properties: lines never exceed the session's limit
// nor hold a line feed; the collector never hands out more bytes than came
// in; every queued record belongs to the context; a refused line ends the
// stream as it ends the session.
#include <algorithm>
#include <string>

#include "clients/tcp_session.h"
#include "fake_ctx_host.h"
#include "foundation/fast_string_a.h"
#include "fuzz_support.h"
#include "net/line_collector.h"
#include "protocol/client_id.h"

namespace plx::fuzz {
namespace {

// Plays back the payload in reads whose sizes come from the control bytes.
class TPlaybackCollector : public TCollectorBase {
public:
    TPlaybackCollector(std::string_view aStream, std::uint8_t aChunk)
        : TCollectorBase(kSnpsCollectorBufSize), f_Stream(aStream),
          f_Chunk(static_cast<std::size_t>(aChunk % 64) + 1) {}

    std::size_t Delivered() const { return f_Delivered; }

protected:
    std::int32_t ReadFromSource(void* aDst, std::int32_t aSize, std::int32_t& aCount) override {
        aCount = 0;
        if (f_Delivered == f_Stream.size())
            return aSize == 0 ? crr_Success : crr_Eof;
        const std::size_t n =
            std::min({f_Chunk, f_Stream.size() - f_Delivered, static_cast<std::size_t>(aSize)});
        f_Stream.copy(static_cast<char*>(aDst), n, f_Delivered);
        f_Delivered += n;
        aCount = static_cast<std::int32_t>(n);
        return crr_Success;
    }

private:
    std::string_view f_Stream;
    std::size_t f_Chunk;
    std::size_t f_Delivered = 0;
};

// The privileges a session may have, with the context flag bits that go with
// each (administrator 0x20000, owners 0x40000).
struct TPrivilegeFlags {
    TPLXClientPrivilege Privilege;
    std::uint32_t CtxFlags;
};
constexpr TPrivilegeFlags kPrivileges[] = {
    {clpr_USER, 0}, {clpr_ADMIN, 0x20000}, {clpr_NETOWNER, 0x40000}, {clpr_SERVOWNER, 0x40000}};

// Waits for the running collector operation; false when the stream ended.
bool Collect(TPlaybackCollector& rCollector) {
    for (;;) {
        const TCollectorCheckResult r = rCollector.CheckCollectorWithTick(0);
        if (r == colr_Ready)
            return true;
        if (r != colr_NotReady)
            return false;
    }
}

// One audio block into the relay buffer, then to its handler.
bool ReadAudio(TPlaybackCollector& rCollector, TPLXSVCContextSNPS& rCtx) {
    const bool isLong = rCtx.SoundFlag() == SoundFrameLong;
    const std::size_t size = isLong ? kPLXSoundLong : kPLXSoundShort;
    rCtx.SoundBlock().assign(kPLXSoundHeader + size, '\0');
    rCollector.StartBinaryFromTick(rCtx.SoundBlock().data() + kPLXSoundHeader,
                                   static_cast<std::int32_t>(size), 0);
    if (!Collect(rCollector))
        return false;
    rCtx.SetSoundFlag(SoundFrameNone);
    if (isLong)
        rCtx.M2_PLX_Process_Sound_Frame_Long();
    else
        rCtx.M2_PLX_Process_Sound_Frame_Short();
    return true;
}

void CheckRecords(test::TFakeContextHost& rHost, const TPLXSVCContextSNPS& aCtx) {
    for (const auto& record : rHost.TakeRecords())
        FUZZ_CHECK(record->nqr_Context == &aCtx);
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    fuzz::TFuzzInput input(aData, aSize);
    const fuzz::TPrivilegeFlags& privilege = fuzz::kPrivileges[input.Byte() % 4];
    const std::uint8_t chunk = input.Byte();
    const std::string_view stream = input.Rest();

    test::TFakeContextHost host;
    TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.IdentityToSetUp().CliHashA = MakeClientIdFromEMail("ann@example.org");
    ctx.SetCliPrivilege(privilege.Privilege);
    ctx.StoreCtxFlags((kCtxFlagsAtCreation & ~ctxf_NotAttached) | privilege.CtxFlags);

    fuzz::TPlaybackCollector collector(stream, chunk);
    FastStringA line;
    std::size_t consumed = 0;
    for (;;) {
        if (ctx.SoundFlag() != SoundFrameNone) {
            if (!fuzz::ReadAudio(collector, ctx))
                break;
            consumed += ctx.SoundBlock().size() - kPLXSoundHeader;
            continue;
        }
        collector.StartFastStringFromTick(&line, kSnpsMaxLine, 0);
        if (!fuzz::Collect(collector))
            break;
        FUZZ_CHECK(line.View().size() <= static_cast<std::size_t>(kSnpsMaxLine));
        FUZZ_CHECK(line.View().find('\n') == std::string_view::npos);
        consumed += line.View().size();
        FUZZ_CHECK(consumed <= collector.Delivered());
        const bool ok = ctx.M2_PLX_ProcessCommandLine(line.View());
        fuzz::CheckRecords(host, ctx);
        if (!ok)
            break;
    }
    FUZZ_CHECK(collector.Delivered() <= stream.size());
    fuzz::CheckRecords(host, ctx);
    return 0;
}
