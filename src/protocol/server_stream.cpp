// Framing of the server-to-client stream; see server_stream.h.
#include "protocol/server_stream.h"

#include <algorithm>
#include <cstring>

namespace plx {

namespace {

// Counts above this stop growing: no real list comes near it, and a garbage
// count cannot overflow.
constexpr std::uint64_t kCountCap = 100000000;

} // namespace

TPLXServerMessageKind PLXServerMessageKind(std::uint8_t aType) {
    using K = TPLXServerMessageKind;
    switch (aType) {
    case 0x00:
        return K::smk_KeepAlive;
    case 0x89:
        return K::smk_KeepAliveExt;
    case 0x01:
        return K::smk_TalkApproval;
    case 0x02:
        return K::smk_SoundLong;
    case 0x81:
        return K::smk_SoundShort;
    case 0x03:
        return K::smk_ListV0;
    case 0x83:
        return K::smk_ListV1;
    case 0x84:
        return K::smk_ListDiff;
    case 0x82:
        return K::smk_MemberCount;
    case 0x04:
        return K::smk_TextV0;
    case 0x85:
        return K::smk_TextV1;
    case 0x05:
        return K::smk_Networks;
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x86:
    case 0x87:
    case 0x88:
    case 0x8A:
    case 0x8B:
        return K::smk_Moderation;
    case 0x8E:
        return K::smk_SpeakerInfo;
    case 0x8F:
        return K::smk_MessengerInfo;
    case 0x90:
        return K::smk_NetChange;
    case 0x91:
        return K::smk_CacheSet;
    case 0x92:
        return K::smk_CacheSpeaker;
    case 0x93:
        return K::smk_CacheMessenger;
    default:
        return K::smk_Unknown;
    }
}

std::size_t PLXServerMessageIndexBytes(std::uint8_t aType,
                                       const TPLXServerStreamOptions& aOptions) {
    using K = TPLXServerMessageKind;
    switch (PLXServerMessageKind(aType)) {
    case K::smk_TalkApproval:
        return aOptions.ApprovalBytes > 1 ? 2 : 0;
    case K::smk_SoundLong:
    case K::smk_SoundShort:
    case K::smk_ListV0:
    case K::smk_ListV1:
    case K::smk_ListDiff:
        return 2;
    default:
        return 0;
    }
}

void TPLXServerStreamFramer::Start(std::uint8_t aType, TPLXFrameStep& rStep) {
    using K = TPLXServerMessageKind;
    f_Type = aType;
    f_Size = 1;
    f_Count = 0;
    f_CountAfterBytes = false;
    f_CountDone = false;
    f_SeenDigit = false;
    f_LastCr = false;
    rStep.Used = 1;
    switch (PLXServerMessageKind(aType)) {
    case K::smk_KeepAlive:
    case K::smk_KeepAliveExt:
        rStep.Complete = true;
        return;
    case K::smk_TalkApproval:
        if (f_Options.ApprovalBytes > 1) {
            f_Step = st_Bytes;
            f_Need = f_Options.ApprovalBytes - 1u;
            return;
        }
        rStep.Complete = true;
        return;
    case K::smk_SoundLong:
    case K::smk_SoundShort:
        f_Step = st_Bytes;
        f_Need = (aType == 0x02 ? kPLXSoundLongSize : kPLXSoundShortSize) - 1;
        return;
    case K::smk_ListV0:
    case K::smk_ListV1:
    case K::smk_ListDiff:
        f_Step = st_Bytes;
        f_Need = 2;
        f_CountAfterBytes = true;
        return;
    case K::smk_Networks:
    case K::smk_Moderation:
        f_Step = st_CountLine;
        return;
    case K::smk_TextV0:
    case K::smk_TextV1:
        f_Step = st_Lines;
        f_Lines = 4;
        return;
    case K::smk_MemberCount:
    case K::smk_SpeakerInfo:
    case K::smk_MessengerInfo:
    case K::smk_NetChange:
    case K::smk_CacheSet:
    case K::smk_CacheSpeaker:
    case K::smk_CacheMessenger:
        f_Step = st_Lines;
        f_Lines = 1;
        return;
    case K::smk_Unknown:
        break;
    }
    switch (f_Options.Unknown) {
    case TPLXServerStreamOptions::un_TypeByte:
        rStep.Complete = true;
        return;
    case TPLXServerStreamOptions::un_Line:
        f_Step = st_Lines;
        f_Lines = 1;
        return;
    case TPLXServerStreamOptions::un_Error:
        break;
    }
    f_Broken = true;
    rStep.Used = 0;
    rStep.Broken = true;
}

void TPLXServerStreamFramer::EndLine(TPLXFrameStep& rStep) {
    if (f_Step == st_CountLine) {
        f_Step = st_Lines;
        f_Lines = f_Count;
    } else {
        --f_Lines;
    }
    if (f_Lines == 0) {
        rStep.Complete = true;
    }
}

std::size_t TPLXServerStreamFramer::TakeLine(std::string_view aInput, TPLXFrameStep& rStep) {
    std::size_t used = 0;
    bool ended = false;
    if (f_Options.LineEnd == TPLXServerStreamOptions::le_Lf) {
        const void* lf = std::memchr(aInput.data(), '\n', aInput.size());
        used = lf == nullptr
                   ? aInput.size()
                   : static_cast<std::size_t>(static_cast<const char*>(lf) - aInput.data()) + 1;
        ended = lf != nullptr;
    } else {
        // CR LF, also when the CR ended the previous input.
        for (; used < aInput.size(); ++used) {
            const char ch = aInput[used];
            if (ch == '\n' && f_LastCr) {
                ++used;
                ended = true;
                break;
            }
            f_LastCr = ch == '\r';
        }
    }
    if (f_Step == st_CountLine) {
        for (std::size_t i = 0; i < used && !f_CountDone; ++i) {
            const char ch = aInput[i];
            if (ch >= '0' && ch <= '9') {
                f_SeenDigit = true;
                if (f_Count < kCountCap) {
                    f_Count = f_Count * 10 + static_cast<std::uint64_t>(ch - '0');
                }
            } else if (f_SeenDigit || (ch != ' ' && ch != '\t')) {
                f_CountDone = true;
            }
        }
    }
    f_Size += used;
    if (ended) {
        f_LastCr = false;
        EndLine(rStep);
    }
    return used;
}

TPLXFrameStep TPLXServerStreamFramer::Take(std::string_view aInput) {
    TPLXFrameStep step;
    if (f_Broken) {
        step.Broken = true;
        return step;
    }
    if (aInput.empty()) {
        return step;
    }
    if (f_Step == st_Type) {
        Start(static_cast<std::uint8_t>(aInput[0]), step);
        if (step.Complete || step.Broken) {
            return step;
        }
        aInput.remove_prefix(1);
    }
    // The rest of the message, as far as this input holds it.
    while (!aInput.empty() && !step.Complete) {
        std::size_t n = 0;
        if (f_Step == st_Bytes) {
            n = std::min(aInput.size(), f_Need);
            f_Need -= n;
            f_Size += n;
            if (f_Need == 0) {
                if (f_CountAfterBytes) {
                    f_Step = st_CountLine;
                } else {
                    step.Complete = true;
                }
            }
        } else {
            n = TakeLine(aInput, step);
        }
        step.Used += n;
        aInput.remove_prefix(n);
    }
    if (step.Complete) {
        f_Step = st_Type;
    }
    return step;
}

std::optional<TPLXServerMessageSpan> PLXFrontServerMessage(std::string_view aBuffer,
                                                           const TPLXServerStreamOptions& aOptions,
                                                           bool& aBroken) {
    aBroken = false;
    TPLXServerStreamFramer framer(aOptions);
    std::size_t pos = 0;
    while (pos < aBuffer.size()) {
        const TPLXFrameStep step = framer.Take(aBuffer.substr(pos));
        if (step.Broken) {
            aBroken = true;
            return std::nullopt;
        }
        pos += step.Used;
        if (step.Complete) {
            TPLXServerMessageSpan span;
            span.Type = framer.Type();
            span.Kind = PLXServerMessageKind(span.Type);
            span.Bytes = aBuffer.substr(0, pos);
            const std::size_t skip = 1 + PLXServerMessageIndexBytes(span.Type, aOptions);
            span.Body = span.Bytes.substr(std::min(skip, span.Bytes.size()));
            return span;
        }
    }
    return std::nullopt;
}

} // namespace plx
