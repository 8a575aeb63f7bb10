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
    TPLXGsmCodec encoder;
    std::vector<std::string> frames;
    std::vector<std::int16_t> block(kPLXGsmBlockSamples);
    std::size_t n = 0;
    for (std::size_t f = 0; f < aFrames; ++f) {
        std::string frame;
        for (std::size_t b = 0; b < kPLXLongFrameBlocks; ++b) {
            for (auto& s : block) {
                s = static_cast<std::int16_t>(
                    8000.0 *
                    std::sin(2.0 * M_PI * aHz * static_cast<double>(n++) / kPLXSampleRate));
            }
            frame += encoder.EncodeBlock(block.data());
        }
        frames.push_back(frame);
    }
    return frames;
}

std::vector<std::int16_t> Samples(const std::string& aBytes) {
    std::vector<std::int16_t> out(aBytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(aBytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(aBytes[2 * i + 1]);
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
    return crossings * static_cast<double>(kPLXSampleRate) / static_cast<double>(aSamples.size());
}

std::string ReadAll(TPLXListenStream& aStream) {
    std::string out;
    char buf[1000];
    while (std::size_t n = aStream.Read(buf, sizeof buf))
        out.append(buf, n);
    return out;
}

constexpr std::size_t kFrameBytes = kPLXLongFrameSamples * 2;

struct ListenHub : ::testing::Test {
    TPLXListenLimits Limits;
    std::unique_ptr<TPLXListenHub> Hub;
    std::size_t A = 0, B = 0, Closed = 0;

    void Make() {
        Hub = std::make_unique<TPLXListenHub>(Limits);
        A = Hub->AddNetwork("Alpha", true);
        B = Hub->AddNetwork("Beta", true);
        Closed = Hub->AddNetwork("Private", false);
    }
    std::shared_ptr<TPLXListenStream> Open(std::string_view aName) {
        std::shared_ptr<TPLXListenStream> s;
        EXPECT_EQ(Hub->Open(aName, nullptr, s), TPLXListenHub::or_Opened) << aName;
        return s;
    }
};

TEST_F(ListenHub, NothingIsDecodedWhileNobodyListens) {
    Make();
    const auto frames = ToneFrames(500, 3);
    EXPECT_FALSE(Hub->Wanted(A));
    Hub->Frame(A, frames[0]);
    Hub->DecodePending();
    EXPECT_EQ(Hub->Counts().FramesDecoded, 0u);

    auto s = Open("Alpha");
    EXPECT_TRUE(Hub->Wanted(A));
    EXPECT_FALSE(Hub->Wanted(B));
    Hub->Frame(A, frames[1]);
    Hub->Close(s);
    EXPECT_FALSE(Hub->Wanted(A));
    Hub->DecodePending(); // the frame queued before the last listener left
    EXPECT_EQ(Hub->Counts().FramesDecoded, 0u);
    EXPECT_TRUE(s->Closed());
    EXPECT_FALSE(Hub->Wanted(99));
}

TEST_F(ListenHub, EachFrameIsDecodedOnceForAllListenersOfItsNetwork) {
    Make();
    auto a1 = Open("Alpha");
    auto a2 = Open("Alpha");
    auto b1 = Open("Beta");
    const auto frames = ToneFrames(500, 4);
    for (const auto& f : frames)
        Hub->Frame(A, f);
    Hub->DecodePending();
    const TPLXListenCounts c = Hub->Counts();
    EXPECT_EQ(c.FramesDecoded, frames.size());
    EXPECT_EQ(c.Listeners, 3u);
    EXPECT_EQ(c.PerNetwork, (std::vector<std::size_t>{2, 1, 0}));

    const std::string heard1 = ReadAll(*a1);
    const std::string heard2 = ReadAll(*a2);
    EXPECT_EQ(heard1.size(), frames.size() * kFrameBytes);
    EXPECT_EQ(heard1, heard2);
    EXPECT_EQ(ReadAll(*b1), "");
    // What is heard is the tone (the codec's start-up aside).
    const auto samples = Samples(heard1);
    const std::vector<std::int16_t> settled(samples.begin() + 800, samples.end());
    EXPECT_NEAR(Frequency(settled), 500.0, 15.0);
}

TEST_F(ListenHub, OpenIsRefusedForUnknownClosedNetworksAndOverTheCap) {
    Limits.MaxListeners = 2;
    Make();
    std::shared_ptr<TPLXListenStream> s;
    EXPECT_EQ(Hub->Open("Nowhere", nullptr, s), TPLXListenHub::or_UnknownNetwork);
    EXPECT_EQ(Hub->Open("Private", nullptr, s), TPLXListenHub::or_NotListenable);
    EXPECT_EQ(Hub->Open("alpha", nullptr, s), TPLXListenHub::or_UnknownNetwork);
    auto one = Open("Alpha");
    auto two = Open("Beta");
    EXPECT_EQ(Hub->Open("Alpha", nullptr, s), TPLXListenHub::or_Full);
    EXPECT_FALSE(Hub->Wanted(Closed));
    Hub->Close(one);
    Hub->Close(one); // twice is harmless
    EXPECT_EQ(Hub->Open("Alpha", nullptr, s), TPLXListenHub::or_Opened);
    EXPECT_EQ(Hub->Counts().Listeners, 2u);
}

TEST_F(ListenHub, AListenerThatDoesNotReadLosesTheOldestAudioOnly) {
    Limits.BufferBytes = 2 * kFrameBytes + 100;
    Make();
    auto slow = Open("Alpha");
    auto fast = Open("Alpha");
    const auto frames = ToneFrames(700, 10);
    std::string fastHeard;
    for (const auto& f : frames) {
        Hub->Frame(A, f);
        Hub->DecodePending();
        fastHeard += ReadAll(*fast);
    }
    EXPECT_EQ(fastHeard.size(), frames.size() * kFrameBytes);
    EXPECT_LE(slow->Buffered(), Limits.BufferBytes);
    EXPECT_EQ(slow->DroppedBytes(), frames.size() * kFrameBytes - slow->Buffered());
    // What remains is the newest audio, the same the fast reader got last.
    const std::string kept = ReadAll(*slow);
    EXPECT_EQ(kept, fastHeard.substr(fastHeard.size() - kept.size()));
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(Hub->Counts().BytesDropped, slow->DroppedBytes());
}

TEST_F(ListenHub, TheDecoderQueueDropsItsOldestFrames) {
    Limits.QueuedFrames = 3;
    Make();
    auto s = Open("Alpha");
    for (const auto& f : ToneFrames(400, 5))
        Hub->Frame(A, f);
    Hub->DecodePending();
    const TPLXListenCounts c = Hub->Counts();
    EXPECT_EQ(c.FramesDropped, 2u);
    EXPECT_EQ(c.FramesDecoded, 3u);
    EXPECT_EQ(ReadAll(*s).size(), 3 * kFrameBytes);
}

TEST_F(ListenHub, TheDecoderThreadWakesTheReaderAndStopClosesStreams) {
    Make();
    std::mutex lock;
    std::condition_variable cv;
    int calls = 0;
    std::shared_ptr<TPLXListenStream> s;
    ASSERT_EQ(Hub->Open(
                  "Beta",
                  [&] {
                      std::lock_guard<std::mutex> g(lock);
                      ++calls;
                      cv.notify_all();
                  },
                  s),
              TPLXListenHub::or_Opened);
    Hub->Start();
    Hub->Frame(B, ToneFrames(600, 1)[0]);
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return calls > 0; }));
    }
    EXPECT_EQ(s->Buffered(), kFrameBytes);
    Hub->Stop();
    EXPECT_TRUE(s->Closed());
    EXPECT_FALSE(Hub->Wanted(B));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(calls, 2); // the audio, then the end
    std::shared_ptr<TPLXListenStream> late;
    EXPECT_EQ(Hub->Open("Beta", nullptr, late), TPLXListenHub::or_Full);
}

} // namespace
} // namespace plx
