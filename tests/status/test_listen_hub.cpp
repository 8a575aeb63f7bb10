// The listening hub: frames decoded once per network while someone listens,
// nothing done while nobody does, bounded streams and queue, and the
// decoder thread's hand-over to a reader.
#include "status/listen_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/gsm_codec.h"

namespace plx {
namespace {

// Long frames (five GSM blocks each) of a sine tone.
std::vector<std::string> ToneFrames(double aHz, std::size_t aFrames) {
    // The encoder and the sample counter n both carry on across blocks and frames, so the tone is
    // continuous over all frames.
    TPLXGsmCodec encoder;
    std::vector<std::string> frames;
    std::vector<std::int16_t> block(kPLXGsmBlockSamples);
    std::size_t n = 0;
    for (std::size_t f = 0; f < aFrames; ++f) {
        std::string frame;
        for (std::size_t b = 0; b < kPLXLongFrameBlocks; ++b) {
            for (auto& s : block) {
                // The phase comes from the running sample index over kPLXSampleRate, and the
                // amplitude of 8000 stays well inside the int16 range.
                s = static_cast<std::int16_t>(
                    8000.0 *
                    std::sin(2.0 * M_PI * aHz * static_cast<double>(n++) / kPLXSampleRate));
            }
            // Each frame is kPLXLongFrameBlocks encoded blocks concatenated.
            frame += encoder.EncodeBlock(block.data());
        }
        frames.push_back(frame);
    }
    return frames;
}

// The bytes are read as little-endian 16-bit samples; an odd trailing byte is left out by the
// integer division.
std::vector<std::int16_t> Samples(const std::string& aBytes) {
    std::vector<std::int16_t> out(aBytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(aBytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(aBytes[2 * i + 1]);
        // Casting each byte to uint8_t first avoids sign extension. For example, bytes 0x18, 0xFC
        // give 0xFC18, which the int16_t cast turns into -1000.
        out[i] = static_cast<std::int16_t>(lo | (hi << 8));
    }
    return out;
}

// The tone's frequency from its rising zero crossings.
double Frequency(const std::vector<std::int16_t>& aSamples) {
    int crossings = 0;
    for (std::size_t i = 1; i < aSamples.size(); ++i) {
        if (aSamples[i - 1] < 0 && aSamples[i] >= 0)
            ++crossings;
    }
    // There is one rising crossing per period, so crossings times rate over sample count is the
    // frequency. For example, 50 crossings in samples lasting 0.1 s give 500 Hz, accurate to about
    // one crossing.
    return crossings * static_cast<double>(kPLXSampleRate) / static_cast<double>(aSamples.size());
}

// A listener that keeps what it is handed.
struct TSink {
    std::string Heard;
    int Frames = 0;
    int GoneAfter = -1; // frames after which it says it is gone; -1 never
    TPLXListenSink Fn() {
        return [this](std::string_view aSamples) {
            // Once Frames reaches GoneAfter the sink refuses without recording anything. The hub
            // is expected to treat that refusal as the listener leaving.
            if (GoneAfter >= 0 && Frames >= GoneAfter)
                return false;
            ++Frames;
            Heard.append(aSamples);
            return true;
        };
    }
};

// Decoded output is 16-bit samples, so a long frame gives two bytes per sample.
constexpr std::size_t kFrameBytes = kPLXLongFrameSamples * 2;

struct ListenHub : ::testing::Test {
    TPLXListenLimits Limits;
    std::unique_ptr<TPLXListenHub> Hub;
    std::size_t A = 0, B = 0, Closed = 0;

    void Make() {
        Hub = std::make_unique<TPLXListenHub>(Limits);
        // The indexes returned by AddNetwork are kept for Frame, Wanted and PerNetwork; the third
        // network is added as not listenable.
        A = Hub->AddNetwork("Alpha", true);
        B = Hub->AddNetwork("Beta", true);
        Closed = Hub->AddNetwork("Private", false);
    }
    std::uint64_t Open(std::string_view aName, TSink& aSink) {
        std::uint64_t id = 0;
        // Open returns its result and writes the new listener's id through the out parameter.
        EXPECT_EQ(Hub->Open(aName, aSink.Fn(), id), TPLXListenHub::or_Opened) << aName;
        return id;
    }
};

TEST_F(ListenHub, NothingIsDecodedWhileNobodyListens) {
    Make();
    const auto frames = ToneFrames(500, 3);
    EXPECT_FALSE(Hub->Wanted(A));
    // With no listener, the frame must not be decoded even when DecodePending runs.
    Hub->Frame(A, frames[0]);
    Hub->DecodePending();
    EXPECT_EQ(Hub->Counts().FramesDecoded, 0u);

    TSink sink;
    const std::uint64_t id = Open("Alpha", sink);
    EXPECT_TRUE(Hub->Wanted(A));
    EXPECT_FALSE(Hub->Wanted(B));
    Hub->Frame(A, frames[1]);
    // Closing the last listener before decoding means the frame already queued is expected to be
    // discarded too, as the zero counts below show.
    Hub->Close(id);
    EXPECT_FALSE(Hub->Wanted(A));
    Hub->DecodePending(); // the frame queued before the last listener left
    EXPECT_EQ(Hub->Counts().FramesDecoded, 0u);
    EXPECT_EQ(sink.Frames, 0);
    // An index with no network reports not wanted.
    EXPECT_FALSE(Hub->Wanted(99));
}

TEST_F(ListenHub, EachFrameIsDecodedOnceForAllListenersOfItsNetwork) {
    Make();
    TSink a1, a2, b1;
    Open("Alpha", a1);
    Open("Alpha", a2);
    Open("Beta", b1);
    const auto frames = ToneFrames(500, 4);
    for (const auto& f : frames)
        Hub->Frame(A, f);
    Hub->DecodePending();
    const TPLXListenCounts c = Hub->Counts();
    EXPECT_EQ(c.FramesDecoded, frames.size());
    EXPECT_EQ(c.Listeners, 3u);
    ASSERT_EQ(c.PerNetwork.size(), 3u);
    EXPECT_EQ(c.PerNetwork[A].Listeners, 2u);
    EXPECT_EQ(c.PerNetwork[B].Listeners, 1u);
    EXPECT_EQ(c.PerNetwork[Closed].Listeners, 0u);
    EXPECT_EQ(c.PerNetwork[A].Name, "Alpha");
    EXPECT_FALSE(c.PerNetwork[Closed].Listenable);

    // Both Alpha listeners get every frame's decoded samples and identical bytes, while the Beta
    // listener hears nothing from Alpha's frames.
    EXPECT_EQ(a1.Heard.size(), frames.size() * kFrameBytes);
    EXPECT_EQ(a1.Heard, a2.Heard);
    EXPECT_EQ(b1.Heard, "");
    // What is heard is the tone (the codec's start-up aside).
    const auto samples = Samples(a1.Heard);
    // The first 800 samples are skipped while the codec settles, and a 15 Hz tolerance is allowed.
    const std::vector<std::int16_t> settled(samples.begin() + 800, samples.end());
    EXPECT_NEAR(Frequency(settled), 500.0, 15.0);
}

TEST_F(ListenHub, OpenIsRefusedForUnknownClosedNetworksAndOverTheCap) {
    Limits.MaxListeners = 2;
    Make();
    TSink sink;
    std::uint64_t id = 0;
    EXPECT_EQ(Hub->Open("Nowhere", sink.Fn(), id), TPLXListenHub::or_UnknownNetwork);
    EXPECT_EQ(Hub->Open("Private", sink.Fn(), id), TPLXListenHub::or_NotListenable);
    // Network names are matched case-sensitively.
    EXPECT_EQ(Hub->Open("alpha", sink.Fn(), id), TPLXListenHub::or_UnknownNetwork);
    const std::uint64_t one = Open("Alpha", sink);
    Open("Beta", sink);
    // MaxListeners counts across all networks: one listener on Alpha and one on Beta already fill
    // the cap of 2.
    EXPECT_EQ(Hub->Open("Alpha", sink.Fn(), id), TPLXListenHub::or_Full);
    EXPECT_FALSE(Hub->Wanted(Closed));
    Hub->Close(one);
    Hub->Close(one); // twice is harmless
    EXPECT_EQ(Hub->Open("Alpha", sink.Fn(), id), TPLXListenHub::or_Opened);
    // Ids are not reused after a listener is closed.
    EXPECT_NE(id, one);
    EXPECT_EQ(Hub->Counts().Listeners, 2u);
}

TEST_F(ListenHub, AListenerWhoseSinkIsGoneIsForgotten) {
    Make();
    TSink leaving, staying;
    leaving.GoneAfter = 2;
    Open("Alpha", leaving);
    Open("Alpha", staying);
    const auto frames = ToneFrames(700, 5);
    for (const auto& f : frames) {
        Hub->Frame(A, f);
        // Decoding after each frame makes the leaving sink see frames one at a time. After it
        // refuses, it is dropped while the staying sink keeps Alpha wanted.
        Hub->DecodePending();
    }
    EXPECT_EQ(leaving.Frames, 2);
    EXPECT_EQ(staying.Frames, 5);
    EXPECT_EQ(Hub->Counts().PerNetwork[A].Listeners, 1u);
    EXPECT_TRUE(Hub->Wanted(A));
}

TEST_F(ListenHub, TheDecoderQueueDropsItsOldestFrames) {
    // With room for 3 frames, five frames queued before any decode lose the two oldest, which
    // leaves 3 decoded.
    Limits.QueuedFrames = 3;
    Make();
    TSink sink;
    Open("Alpha", sink);
    for (const auto& f : ToneFrames(400, 5))
        Hub->Frame(A, f);
    Hub->DecodePending();
    const TPLXListenCounts c = Hub->Counts();
    EXPECT_EQ(c.FramesDropped, 2u);
    EXPECT_EQ(c.FramesDecoded, 3u);
    EXPECT_EQ(sink.Heard.size(), 3 * kFrameBytes);
}

TEST_F(ListenHub, TheDecoderThreadFeedsTheSinksAndStopForgetsEveryone) {
    Make();
    std::mutex lock;
    std::condition_variable cv;
    std::size_t heard = 0;
    std::uint64_t id = 0;
    ASSERT_EQ(Hub->Open(
                  "Beta",
                  [&](std::string_view aSamples) {
                      std::lock_guard<std::mutex> g(lock);
                      heard += aSamples.size();
                      cv.notify_all();
                      return true;
                  },
                  id),
              TPLXListenHub::or_Opened);
    // Start runs the decoder thread, so this test never calls DecodePending; the sink runs on that
    // thread and signals the condition variable under the lock.
    Hub->Start();
    Hub->Frame(B, ToneFrames(600, 1)[0]);
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return heard > 0; }));
        EXPECT_EQ(heard, kFrameBytes);
    }
    // After Stop every listener is forgotten and Open reports or_Full instead of opening.
    Hub->Stop();
    EXPECT_FALSE(Hub->Wanted(B));
    EXPECT_EQ(Hub->Counts().Listeners, 0u);
    TSink late;
    EXPECT_EQ(Hub->Open("Beta", late.Fn(), id), TPLXListenHub::or_Full);
}

} // namespace
} // namespace plx
