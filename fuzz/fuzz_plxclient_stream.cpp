// plxclient's decoder of the server's byte stream. Properties: the messages
// and the final state do not depend on how the stream is cut into reads
// (whole, or in pieces sized by the input); a list never holds more than the
// count a list may announce; after an error the decoder stays failed.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pcl_stream_decoder.h"

namespace plx::fuzz {
namespace {

// A message reduced to what is compared.
std::string Summary(const TPLXServerMessage& aMessage) {
    std::string s = std::to_string(aMessage.Type) + "/" + std::to_string(aMessage.TypeByte) + "/" +
                    std::to_string(aMessage.Index) + "/" + std::to_string(aMessage.Number) + "/" +
                    std::to_string(aMessage.Members.size()) + "/" +
                    std::to_string(aMessage.Diff.size()) + "/" + aMessage.Sender + "/" +
                    aMessage.Text + "/" + aMessage.Audio;
    for (const std::string& name : aMessage.Names)
        s += "/" + name;
    return s;
}

struct TDecoded {
    std::vector<std::string> Messages;
    TPLXDecodeResult Last = TPLXDecodeResult::dr_NeedMore;
};

// Takes every message the decoder has; false after an error.
bool Drain(TPLXServerStreamDecoder& rDecoder, TDecoded& rOut) {
    TPLXServerMessage message;
    std::string error;
    for (;;) {
        rOut.Last = rDecoder.Next(message, error);
        if (rOut.Last != TPLXDecodeResult::dr_Message)
            break;
        FUZZ_CHECK(message.Members.size() <= TPLXServerStreamDecoder::kMaxListCount);
        FUZZ_CHECK(message.Diff.size() <= TPLXServerStreamDecoder::kMaxListCount);
        rOut.Messages.push_back(Summary(message));
        message = TPLXServerMessage{};
    }
    if (rOut.Last != TPLXDecodeResult::dr_Error)
        return true;
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(rDecoder.Next(message, error) == TPLXDecodeResult::dr_Error);
    return false;
}

TDecoded DecodeInPieces(std::string_view aStream, std::size_t aPiece) {
    TPLXServerStreamDecoder decoder;
    TDecoded out;
    for (std::size_t at = 0; at < aStream.size(); at += aPiece) {
        decoder.Feed(aStream.substr(at, aPiece));
        if (!Drain(decoder, out))
            break;
    }
    if (aStream.empty())
        Drain(decoder, out);
    return out;
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx::fuzz;
    TFuzzInput input(aData, aSize);
    const std::size_t piece = input.Byte() % 32 + 1;
    const std::string_view stream = input.Rest();
    const TDecoded whole = DecodeInPieces(stream, stream.size() + 1);
    const TDecoded pieces = DecodeInPieces(stream, piece);
    FUZZ_CHECK(whole.Last == pieces.Last);
    FUZZ_CHECK(whole.Messages == pieces.Messages);
    return 0;
}
