// GSM 06.10 in the 65-byte packing the voice network carries (two 20 ms GSM
// frames per block, the WAV49 layout): a long sound frame holds five blocks
// (200 ms), a short one a single block (40 ms). Samples are 8 kHz mono.
//
// Thread contract: a codec keeps the state of one continuous stream and
// belongs to the thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct gsm_state;

namespace plx {

inline constexpr int kPLXSampleRate = 8000;
inline constexpr std::size_t kPLXGsmBlockBytes = 65;
inline constexpr std::size_t kPLXGsmBlockSamples = 320; // 40 ms
inline constexpr std::size_t kPLXLongFrameBlocks = 5;
inline constexpr std::size_t kPLXLongFrameBytes = kPLXGsmBlockBytes * kPLXLongFrameBlocks;
inline constexpr std::size_t kPLXLongFrameSamples = kPLXGsmBlockSamples * kPLXLongFrameBlocks;

// A continuous GSM encoder or decoder; one per direction and stream.
class TPLXGsmCodec {
public:
    TPLXGsmCodec();
    ~TPLXGsmCodec();
    TPLXGsmCodec(const TPLXGsmCodec&) = delete;
    TPLXGsmCodec& operator=(const TPLXGsmCodec&) = delete;

    // 320 samples to one 65-byte block.
    std::string EncodeBlock(const std::int16_t* aSamples);
    // One 65-byte block to 320 samples; false for a block the codec rejects
    // (the samples are then silence).
    bool DecodeBlock(std::string_view aBlock, std::int16_t* aSamples);
    // Decodes every whole block of aBytes and appends the samples.
    bool DecodeBlocks(std::string_view aBytes, std::vector<std::int16_t>& aOut);

private:
    gsm_state* f_Gsm;
};

} // namespace plx
