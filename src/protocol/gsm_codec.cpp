// GSM coding of the voice network's sound frames; see gsm_codec.h.
#include "protocol/gsm_codec.h"

#include <algorithm>
#include <gsm.h>
#include <stdexcept>

namespace plx {

// gsm_create's result is checked here, so a constructed codec always holds a state and the
// destructor can free it unconditionally.
TPLXGsmCodec::TPLXGsmCodec() : f_Gsm(gsm_create()) {
    if (f_Gsm == nullptr) {
        throw std::runtime_error("TPLXGsmCodec: cannot create the GSM codec");
    }
    // WAV49 mode packs two frames into the 65-byte block, 32 and 33 bytes. The library alternates
    // halves between calls, so each block below makes exactly two calls, in order.
    int one = 1;
    gsm_option(f_Gsm, GSM_OPT_WAV49, &one);
}

TPLXGsmCodec::~TPLXGsmCodec() {
    gsm_destroy(f_Gsm);
}

std::string TPLXGsmCodec::EncodeBlock(const std::int16_t* aSamples) {
    gsm_signal in[kPLXGsmBlockSamples];
    std::copy(aSamples, aSamples + kPLXGsmBlockSamples, in);
    gsm_byte out[kPLXGsmBlockBytes];
    gsm_encode(f_Gsm, in, out);
    // The second frame is written at byte 32. Decoding reads it from byte 33, because the two
    // directions split the WAV49 block differently.
    gsm_encode(f_Gsm, in + kPLXGsmBlockSamples / 2, out + 32);
    return std::string(reinterpret_cast<const char*>(out), kPLXGsmBlockBytes);
}

bool TPLXGsmCodec::DecodeBlock(std::string_view aBlock, std::int16_t* aSamples) {
    gsm_byte in[kPLXGsmBlockBytes];
    // Precondition: aBlock holds at least 65 bytes. DecodeBlocks only passes whole blocks.
    std::copy(aBlock.begin(), aBlock.begin() + kPLXGsmBlockBytes, in);
    gsm_signal out[kPLXGsmBlockSamples];
    // gsm_decode returns 0 on success. The && skips the second half when the first is rejected.
    const bool ok = gsm_decode(f_Gsm, in, out) == 0 &&
                    gsm_decode(f_Gsm, in + 33, out + kPLXGsmBlockSamples / 2) == 0;
    if (!ok) {
        // On rejection the caller gets 320 zero samples, never a half-decoded block.
        std::fill(aSamples, aSamples + kPLXGsmBlockSamples, 0);
        return false;
    }
    std::copy(out, out + kPLXGsmBlockSamples, aSamples);
    return true;
}

bool TPLXGsmCodec::DecodeBlocks(std::string_view aBytes, std::vector<std::int16_t>& aOut) {
    bool ok = true;
    // Only whole blocks are decoded. For example, 140 bytes give two blocks (130 bytes) and 640
    // appended samples, and the last 10 bytes are ignored.
    for (std::size_t pos = 0; pos + kPLXGsmBlockBytes <= aBytes.size(); pos += kPLXGsmBlockBytes) {
        const std::size_t at = aOut.size();
        aOut.resize(at + kPLXGsmBlockSamples);
        // DecodeBlock is called before `&& ok`, so every block is decoded even after a failure.
        // The result is false if any block failed.
        ok = DecodeBlock(aBytes.substr(pos, kPLXGsmBlockBytes), aOut.data() + at) && ok;
    }
    return ok;
}

} // namespace plx
