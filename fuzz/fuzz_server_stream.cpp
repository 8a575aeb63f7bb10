// The framer of the server's byte stream (protocol/server_stream.h) under
// every combination of its options, checked reading included. Properties:
// the message boundaries and the broken state do not depend on how the
// stream is cut into reads; every input byte is either in a message or
// pending; each message starts with its type byte; a buffer's first whole
// message is the first one the framer reports; a broken framer stays broken.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocol/server_stream.h"

namespace plx::fuzz {
namespace {

struct TFramed {
    std::vector<std::size_t> Ends; // offset after each message
    bool Broken = false;
    std::size_t Used = 0;
};

TFramed FrameInPieces(std::string_view aStream, std::size_t aPiece,
                      const TPLXServerStreamOptions& aOptions) {
    TPLXServerStreamFramer framer(aOptions);
    TFramed out;
    for (std::size_t at = 0; at < aStream.size() && !out.Broken; at += aPiece) {
        std::string_view input = aStream.substr(at, aPiece);
        while (!input.empty()) {
            const std::uint8_t first = static_cast<std::uint8_t>(input.front());
            const bool starts = framer.AtStart();
            const TPLXFrameStep step = framer.Take(input);
            if (step.Broken) {
                // Only checked reading breaks inside a message.
                FUZZ_CHECK(aOptions.Checked || (starts && step.Used == 0));
                FUZZ_CHECK(step.Used < input.size() && !step.Complete);
                FUZZ_CHECK(framer.Broken() && framer.Take(input).Broken);
                FUZZ_CHECK(*framer.BrokenReason() != '\0');
                out.Used += step.Used;
                out.Broken = true;
                break;
            }
            FUZZ_CHECK(step.Used > 0 && step.Used <= input.size());
            FUZZ_CHECK(!starts || framer.Type() == first);
            out.Used += step.Used;
            input.remove_prefix(step.Used);
            if (step.Complete) {
                const std::size_t start = out.Ends.empty() ? 0 : out.Ends.back();
                FUZZ_CHECK(framer.Size() == out.Used - start);
                FUZZ_CHECK(framer.AtStart());
                out.Ends.push_back(out.Used);
            }
        }
    }
    return out;
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    using namespace plx::fuzz;
    TFuzzInput input(aData, aSize);
    const std::uint8_t choice = input.Byte();
    TPLXServerStreamOptions options;
    options.ApprovalBytes = (choice & 1) != 0 ? 3 : 1;
    options.LineEnd =
        (choice & 2) != 0 ? TPLXServerStreamOptions::le_CrLf : TPLXServerStreamOptions::le_Lf;
    options.Unknown = static_cast<TPLXServerStreamOptions::TUnknown>((choice >> 2) % 3);
    options.Checked = (choice & 0x80) != 0;
    const std::size_t piece = input.Byte() % 32 + 1;
    const std::string_view stream = input.Rest();

    const TFramed whole = FrameInPieces(stream, stream.size() + 1, options);
    const TFramed pieces = FrameInPieces(stream, piece, options);
    FUZZ_CHECK(whole.Ends == pieces.Ends);
    FUZZ_CHECK(whole.Broken == pieces.Broken);
    FUZZ_CHECK(whole.Used == pieces.Used);
    FUZZ_CHECK(whole.Broken || whole.Used == stream.size());

    bool broken = false;
    const auto front = PLXFrontServerMessage(stream, options, broken);
    if (whole.Ends.empty()) {
        FUZZ_CHECK(!front);
        FUZZ_CHECK(broken == whole.Broken);
    } else {
        FUZZ_CHECK(front && !broken);
        FUZZ_CHECK(front->Bytes.size() == whole.Ends.front());
        FUZZ_CHECK(front->Bytes.data() == stream.data());
        FUZZ_CHECK(front->Body.size() <= front->Bytes.size());
    }
    return 0;
}
