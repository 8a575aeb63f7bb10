// Audio of the client tool: the long transmit frame of five GSM blocks
// (protocol/gsm_codec.h), reading any WAV file as 8 kHz mono, and writing
// 8 kHz mono WAV recordings.
//
// Thread contract: every instance belongs to the thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/gsm_codec.h"

struct sf_private_tag;

namespace plx {

// The GSM blocks of aSamples, padded with silence to whole long frames,
// five blocks (325 bytes) per element.
std::vector<std::string> PLXEncodeLongFrames(const std::vector<std::int16_t>& aSamples);

// "TX1" CR LF + the 325 bytes: a long frame as the client sends it.
std::string PLXLongFrameMessage(std::string_view aFrame);

// Reads an audio file of any rate and channel count and returns it as 8 kHz
// mono. False with aError for a file that cannot be read.
bool PLXReadAudioFile(const std::string& aPath, std::vector<std::int16_t>& aSamples,
                      std::string& aError);

// A generated test tone at 8 kHz mono: aSeconds of 440 Hz and 660 Hz
// alternating every half second, at about a third of full scale, each half
// second faded in and out over 5 ms so that the changes do not click.
std::vector<std::int16_t> PLXTestTone(std::uint32_t aSeconds);

// Writes 16-bit WAV, 8 kHz mono unless told otherwise (samples interleaved).
class TPLXWavWriter {
public:
    TPLXWavWriter() = default;
    ~TPLXWavWriter();
    TPLXWavWriter(const TPLXWavWriter&) = delete;
    TPLXWavWriter& operator=(const TPLXWavWriter&) = delete;

    bool Open(const std::string& aPath, std::string& aError, int aRate = kPLXSampleRate,
              int aChannels = 1);
    // aCount is the number of samples over all channels.
    bool Write(const std::int16_t* aSamples, std::size_t aCount);
    void Close();
    bool IsOpen() const { return f_File != nullptr; }
    std::uint64_t Samples() const { return f_Samples; }

private:
    sf_private_tag* f_File = nullptr;
    std::uint64_t f_Samples = 0;
};

// Normalised cross-correlation of two sample runs over their common length.
double PLXNormalisedCorrelation(const std::vector<std::int16_t>& aA,
                                const std::vector<std::int16_t>& aB);

} // namespace plx
