// GSM coding, long-frame packing and WAV files of the client tool.
#include "pcl_audio.h"

#include <algorithm>
#include <cmath>
#include <samplerate.h>
#include <sndfile.h>
#include <stdexcept>

namespace plx {

// Returns an empty vector for empty input.
std::vector<std::string> PLXEncodeLongFrames(const std::vector<std::int16_t>& aSamples) {
    std::vector<std::int16_t> padded = aSamples;
    // Rounds the sample count up to whole long frames. A count one past a multiple of
    // kPLXLongFrameSamples gets one extra frame, and all of it but the first sample is zeros.
    const std::size_t frames = (padded.size() + kPLXLongFrameSamples - 1) / kPLXLongFrameSamples;
    padded.resize(frames * kPLXLongFrameSamples, 0);
    // One codec instance encodes every block, in order of frame and then block.
    TPLXGsmCodec codec;
    std::vector<std::string> out;
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        std::string frame;
        for (std::size_t b = 0; b < kPLXLongFrameBlocks; ++b) {
            // Block b of frame f starts at sample f*kPLXLongFrameSamples + b*kPLXGsmBlockSamples.
            // Reads past the input land only in the zero padding.
            frame += codec.EncodeBlock(padded.data() + f * kPLXLongFrameSamples +
                                       b * kPLXGsmBlockSamples);
        }
        out.push_back(std::move(frame));
    }
    return out;
}

std::vector<std::int16_t> PLXTestTone(std::uint32_t aSeconds) {
    // At 8 kHz a segment is 4000 samples and the ramp is 40 samples (5 ms).
    constexpr std::size_t kSegment = kPLXSampleRate / 2;
    constexpr std::size_t kRamp = kPLXSampleRate / 200;
    constexpr double kAmplitude = 10000;
    constexpr double kFrequencies[] = {440.0, 660.0};
    // Zero seconds gives an empty vector.
    const std::size_t total = static_cast<std::size_t>(aSeconds) * kPLXSampleRate;
    std::vector<std::int16_t> out;
    out.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t inSegment = i % kSegment;
        // edge is the distance to the nearer end of the segment. Example: sample 4010 has
        // inSegment 10, edge 10, gain 0.25, and falls in segment 1, which is 660 Hz.
        const std::size_t edge = std::min(inSegment, kSegment - 1 - inSegment);
        const double gain = edge < kRamp ? static_cast<double>(edge) / kRamp : 1.0;
        const double f = kFrequencies[(i / kSegment) % 2];
        // t comes from the overall index, not the index within the segment, so the phase runs on
        // across segment changes.
        const double t = static_cast<double>(i) / kPLXSampleRate;
        out.push_back(static_cast<std::int16_t>(kAmplitude * gain * std::sin(2 * M_PI * f * t)));
    }
    return out;
}

std::string PLXLongFrameMessage(std::string_view aFrame) {
    // The frame bytes are appended raw after the header line, with no length check.
    std::string msg = "TX1\r\n";
    msg.append(aFrame);
    return msg;
}

namespace {

// Mixes interleaved frames down to one channel.
std::vector<float> MixToMono(const std::vector<float>& aInterleaved, int aChannels) {
    // A trailing partial frame is dropped by the integer division. aChannels must be positive,
    // which the caller's sanity check ensures.
    const std::size_t frames = aInterleaved.size() / static_cast<std::size_t>(aChannels);
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < aChannels; ++c) {
            sum +=
                aInterleaved[i * static_cast<std::size_t>(aChannels) + static_cast<std::size_t>(c)];
        }
        // Averaging rather than summing keeps full-scale input within -1 to 1.
        mono[i] = sum / static_cast<float>(aChannels);
    }
    return mono;
}

bool Resample(const std::vector<float>& aIn, int aRate, std::vector<float>& aOut,
              std::string& aError) {
    // The same rate or an empty input is copied unchanged, so src_simple is never called with zero
    // frames.
    if (aRate == kPLXSampleRate || aIn.empty()) {
        aOut = aIn;
        return true;
    }
    const double ratio = static_cast<double>(kPLXSampleRate) / aRate;
    aOut.assign(static_cast<std::size_t>(std::ceil(aIn.size() * ratio)) + 16, 0.0f);
    SRC_DATA data{};
    data.data_in = aIn.data();
    data.input_frames = static_cast<long>(aIn.size());
    data.data_out = aOut.data();
    data.output_frames = static_cast<long>(aOut.size());
    data.src_ratio = ratio;
    // One channel, because the input has already been mixed to mono.
    const int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
    if (rc != 0) {
        aError = std::string("resampling failed: ") + src_strerror(rc);
        return false;
    }
    aOut.resize(static_cast<std::size_t>(data.output_frames_gen));
    return true;
}

} // namespace

bool PLXReadAudioFile(const std::string& aPath, std::vector<std::int16_t>& aSamples,
                      std::string& aError) {
    SF_INFO info{};
    SNDFILE* file = sf_open(aPath.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        aError = "cannot read audio file '" + aPath + "': " + sf_strerror(nullptr);
        return false;
    }
    // Layout and length are checked before the buffer is allocated. At 48000 Hz the hour limit
    // allows at most 172,800,000 frames.
    const bool sane = info.channels > 0 && info.channels <= 64 && info.samplerate > 0 &&
                      info.samplerate <= 1000000 && info.frames >= 0 &&
                      info.frames <= static_cast<sf_count_t>(info.samplerate) * 3600;
    if (!sane) {
        sf_close(file);
        aError =
            "cannot read audio file '" + aPath + "': unsupported layout or longer than one hour";
        return false;
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                   static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    // A short read trims the buffer to the frames actually read. A negative count is treated as
    // zero.
    interleaved.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) *
                       static_cast<std::size_t>(info.channels));
    std::vector<float> mono8k;
    if (!Resample(MixToMono(interleaved, info.channels), info.samplerate, mono8k, aError)) {
        aError = "cannot read audio file '" + aPath + "': " + aError;
        return false;
    }
    aSamples.resize(mono8k.size());
    for (std::size_t i = 0; i < mono8k.size(); ++i) {
        // Clamping before scaling keeps out-of-range floats from overflowing int16. For example,
        // 1.2 becomes 32767 and -0.5 becomes -16384.
        const float v = std::clamp(mono8k[i], -1.0f, 1.0f) * 32767.0f;
        aSamples[i] = static_cast<std::int16_t>(std::lround(v));
    }
    return true;
}

TPLXWavWriter::~TPLXWavWriter() {
    Close();
}

bool TPLXWavWriter::Open(const std::string& aPath, std::string& aError, int aRate, int aChannels) {
    // Reopening first closes any earlier recording. The sample count is reset even when the open
    // fails.
    Close();
    SF_INFO info{};
    info.samplerate = aRate;
    info.channels = aChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    f_File = sf_open(aPath.c_str(), SFM_WRITE, &info);
    f_Samples = 0;
    if (f_File == nullptr) {
        aError = "cannot write recording '" + aPath + "': " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

bool TPLXWavWriter::Write(const std::int16_t* aSamples, std::size_t aCount) {
    if (f_File == nullptr) {
        return false;
    }
    const sf_count_t n = sf_write_short(f_File, aSamples, static_cast<sf_count_t>(aCount));
    // Counts only the samples actually written. A short write still adds those samples but returns
    // false.
    f_Samples += static_cast<std::uint64_t>(std::max<sf_count_t>(n, 0));
    return n == static_cast<sf_count_t>(aCount);
}

// Safe to call repeatedly, since the handle is cleared after closing. The destructor relies on
// this.
void TPLXWavWriter::Close() {
    if (f_File != nullptr) {
        sf_close(f_File);
        f_File = nullptr;
    }
}

double PLXNormalisedCorrelation(const std::vector<std::int16_t>& aA,
                                const std::vector<std::int16_t>& aB) {
    // Only the first min(size) samples are compared. If B is twice A, the result is exactly 1.
    const std::size_t n = std::min(aA.size(), aB.size());
    double ab = 0;
    double aa = 0;
    double bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(aA[i]) * aB[i];
        aa += static_cast<double>(aA[i]) * aA[i];
        bb += static_cast<double>(aB[i]) * aB[i];
    }
    // A silent or empty run gives 0 instead of dividing by zero.
    if (aa == 0 || bb == 0) {
        return 0;
    }
    return ab / std::sqrt(aa * bb);
}

} // namespace plx
