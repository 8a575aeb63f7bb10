// The client engine against scripted server bytes and injected ticks, and
// the audio path: GSM round trip, long frames, WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "pcl_audio.h"
#include "pcl_charset.h"
#include "pcl_engine.h"
#include "pcl_report.h"
#include "platform/clock.h"

namespace plx {
namespace {

// A test signal at kPLXSampleRate: a sine of amplitude 8000 that switches between 440 Hz and 700
// Hz every 4000 samples. For example, sample 4000 gives (4000 / 4000) % 2 = 1 and so uses 700 Hz.
std::vector<std::int16_t> Tones(std::size_t aSamples) {
    std::vector<std::int16_t> s(aSamples);
    for (std::size_t i = 0; i < aSamples; ++i) {
        const double t = static_cast<double>(i) / kPLXSampleRate;
        const double f = (i / 4000) % 2 == 0 ? 440.0 : 700.0;
        s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * f * t));
    }
    return s;
}

// One codec decodes every frame in turn and appends to out, so codec state carries from frame to
// frame as in a received stream.
std::vector<std::int16_t> DecodeFrames(const std::vector<std::string>& aFrames) {
    TPLXGsmCodec dec;
    std::vector<std::int16_t> out;
    for (const auto& f : aFrames) {
        dec.DecodeBlocks(f, out);
    }
    return out;
}

// 16000 samples give 10 long frames, so one long frame holds 1600 samples. The 75-frame test below
// counts a frame as 200 ms.
TEST(PlxClientAudio, GsmRoundTripKeepsTonesAndSilenceBlockIsQuiet) {
    const auto tones = Tones(16000);
    const auto frames = PLXEncodeLongFrames(tones);
    ASSERT_EQ(frames.size(), 10u);
    for (const auto& f : frames) {
        ASSERT_EQ(f.size(), kPLXLongFrameBytes);
    }
    const auto back = DecodeFrames(frames);
    ASSERT_EQ(back.size(), 16000u);
    // GSM coding is lossy, so only a correlation above 0.8 is required, not equality.
    const double r = PLXNormalisedCorrelation(tones, back);
    std::printf("GSM round trip correlation of the test tones: %.3f\n", r);
    EXPECT_GT(r, 0.8);

    // A fixed block of 65 bytes, the size DecodeBlock takes here. Every sample it decodes to must
    // stay below 64 in magnitude.
    static const unsigned char kSilence[65] = {
        0x20, 0x48, 0x17, 0xD6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02,
        0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89,
        0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82, 0x74, 0x61, 0x4D, 0x28, 0x00,
        0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28,
        0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};
    TPLXGsmCodec dec;
    std::int16_t pcm[kPLXGsmBlockSamples];
    ASSERT_TRUE(dec.DecodeBlock(std::string(reinterpret_cast<const char*>(kSilence), 65), pcm));
    for (const auto v : pcm) {
        EXPECT_LT(std::abs(v), 64);
    }
}

// One second of tones is written as WAV and read back as 8000 samples. No lossy coding is
// involved, so the result must match almost exactly.
TEST(PlxClientAudio, ReadsAnyWavAsEightKilohertzMonoAndRefusesGarbage) {
    const auto dir = std::filesystem::temp_directory_path() / "plxclient-audio-test";
    std::filesystem::create_directories(dir);
    const std::string wav = (dir / "t.wav").string();
    {
        TPLXWavWriter w;
        std::string error;
        ASSERT_TRUE(w.Open(wav, error)) << error;
        const auto tones = Tones(8000);
        ASSERT_TRUE(w.Write(tones.data(), tones.size()));
    }
    std::vector<std::int16_t> back;
    std::string error;
    ASSERT_TRUE(PLXReadAudioFile(wav, back, error)) << error;
    EXPECT_EQ(back.size(), 8000u);
    EXPECT_GT(PLXNormalisedCorrelation(Tones(8000), back), 0.999);

    // A file that starts with RIFF but has no valid header must be refused with a readable error
    // rather than read as audio.
    const std::string junk = (dir / "junk.wav").string();
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    std::fputs("RIFF not really", f);
    std::fclose(f);
    EXPECT_FALSE(PLXReadAudioFile(junk, back, error));
    EXPECT_NE(error.find("cannot read audio file"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Each test drives the engine by hand: input goes in through OnReceived, output comes out through
// TakeOutput, and time moves only when f_Ticks is advanced, because f_Scoped makes f_Ticks the
// tick source.
class PlxClientEngineTest : public ::testing::Test {
protected:
    // The client charset is WINDOWS-1252, so member names from the server arrive in that encoding
    // and are reported as UTF-8.
    PlxClientEngineTest() : f_Scoped(&f_Ticks) { f_Charset.Open("WINDOWS-1252"); }

    // Every engine logs in with the same e-mail, callsign and city. Start is called at once, so
    // its first output is the CT: login line.
    std::unique_ptr<TPLXClientEngine> Make(TPLXClientPlan aPlan = {}) {
        TPLXClientLogin login;
        login.EMail = "a@b.c";
        login.Callsign = "N0CALL";
        login.City = "Town";
        auto e = std::make_unique<TPLXClientEngine>(login, aPlan, f_Charset, f_Report);
        e->Start();
        return e;
    }

    // A handshake answer: the version line, then a tagged line with aAccess as the access level
    // and ME as the client's own ID, which the member lists below also use.
    static std::string Answer(const std::string& aAccess) {
        return "2014004\r\n<SV>2014004</SV><AL>" + aAccess + "</AL><ID>ME</ID><NT>Test</NT>\r\n";
    }

    // Declared before f_Scoped, so it is built first and destroyed last while f_Scoped holds its
    // address. It starts at tick 1000.
    TManualTickSource f_Ticks{1000};
    TScopedTickSource f_Scoped;
    TPLXClientCharset f_Charset;
    TPLXCollectingReport f_Report;
};

TEST_F(PlxClientEngineTest, LoginSendsReleaseAndAnswersKeepAlives) {
    auto e = Make();
    EXPECT_EQ(e->TakeOutput().substr(0, 3), "CT:");
    // The trailing NUL is a keep-alive. The reply is RX0 after the login, then P for the
    // keep-alive.
    e->OnReceived(Answer("ADMIN") + std::string(1, '\0'));
    EXPECT_EQ(e->TakeOutput(), "RX0\r\nP\r\n");
    ASSERT_EQ(f_Report.OfKind("login").size(), 1u);
    EXPECT_EQ(f_Report.OfKind("login")[0].Get("access"), "ADMIN");
    // The extended keep-alive byte 0x89 is answered with P as well.
    e->OnReceived("\x89");
    EXPECT_EQ(e->TakeOutput(), "P\r\n");
    EXPECT_FALSE(e->Finished());
}

// Each word gets a fresh engine. An unknown access word such as MAYBE counts as a protocol error,
// not as a refusal.
TEST_F(PlxClientEngineTest, RefusalsEndWithTheirExitCodes) {
    const std::pair<const char*, int> cases[] = {{"WRONG", pce_Wrong},
                                                 {"BLOCK", pce_Block},
                                                 {"DUPL", pce_Dupl},
                                                 {"ERROR", pce_Error},
                                                 {"MAYBE", pce_ProtocolError}};
    for (const auto& [word, code] : cases) {
        auto e = Make();
        e->OnReceived(Answer(word));
        EXPECT_TRUE(e->Finished()) << word;
        EXPECT_EQ(e->ExitCode(), code) << word;
    }
}

TEST_F(PlxClientEngineTest, SilenceClosesAndBadBytesEndTheRun) {
    auto noAnswer = Make();
    // No answer within 10000 ticks ends a fresh engine with pce_TimedOut.
    f_Ticks.Advance(10000);
    noAnswer->OnTick();
    EXPECT_EQ(noAnswer->ExitCode(), pce_TimedOut);

    auto closed = Make();
    closed->OnClosed();
    EXPECT_EQ(closed->ExitCode(), pce_ConnectionLost);

    auto bad = Make();
    // A member list claiming a count of 99999999 is refused as a protocol error.
    bad->OnReceived(Answer("OK") + "\x03" + std::string(2, '\0') + "99999999\r\n");
    EXPECT_EQ(bad->ExitCode(), pce_ProtocolError);
}

TEST_F(PlxClientEngineTest, TransmitsPacedFramesAfterApprovalThenReleases) {
    TPLXClientPlan plan;
    plan.TxFrames = PLXEncodeLongFrames(Tones(3 * kPLXLongFrameSamples));
    plan.Messages.push_back({"", "hi"});
    plan.QuitAfterSend = true;
    auto e = Make(plan);
    e->TakeOutput();
    e->OnReceived(Answer("OK"));
    // Nothing is sent before the client sees itself in the member list.
    EXPECT_EQ(e->TakeOutput(), "RX0\r\n");
    // A list holding ID ME, the client's own ID from Answer, is what releases the queued text and
    // the talk request TX0.
    e->OnReceived(std::string("\x03\x00\x00", 3) + "1\r\n" +
                  "<S>0</S><M>0</M><NN>L</NN><CT>C</CT><BC>PC Only</BC><CL>2</CL>"
                  "<ON>Me</ON><ID>ME</ID><DS></DS>\r\n");
    EXPECT_EQ(e->TakeOutput(), "TME:0002hi02hi\r\nTX0\r\n");
    // A request the server ignored is repeated after a second.
    f_Ticks.Advance(999);
    e->OnTick();
    EXPECT_EQ(e->TakeOutput(), "");
    f_Ticks.Advance(1);
    e->OnTick();
    EXPECT_EQ(e->TakeOutput(), "TX0\r\n");
    // Talk approval (type 1, index 0x0001) sends the first frame at once. Each further frame waits
    // 200 ticks, so after 199 nothing goes out and after 200 the next frame does.
    e->OnReceived(std::string("\x01\x00\x01", 3));
    std::string out = e->TakeOutput();
    EXPECT_EQ(out, PLXLongFrameMessage(plan.TxFrames[0]));
    f_Ticks.Advance(199);
    e->OnTick();
    EXPECT_EQ(e->TakeOutput(), "");
    f_Ticks.Advance(1);
    e->OnTick();
    EXPECT_EQ(e->TakeOutput(), PLXLongFrameMessage(plan.TxFrames[1]));
    f_Ticks.Advance(200);
    e->OnTick();
    EXPECT_EQ(e->TakeOutput(), PLXLongFrameMessage(plan.TxFrames[2]));
    // 200 ticks after the last frame the floor is released with RX0, and QuitAfterSend ends the
    // run with pce_OK.
    f_Ticks.Advance(200);
    e->OnTick();
    EXPECT_EQ(e->TakeOutput(), "RX0\r\n");
    EXPECT_TRUE(e->Finished());
    EXPECT_EQ(e->ExitCode(), pce_OK);
}

// 75 frames of 200 ticks last 15000 ticks, longer than the 10000-tick time-out. The run must still
// end through QuitAfterSend with pce_OK, not through silence.
TEST_F(PlxClientEngineTest, ATransmissionLongerThanTheTimeOutIsNoSilence) {
    TPLXClientPlan plan;
    plan.TimeoutMs = 10000;
    // Fifteen seconds of tone: 75 frames of 200 ms.
    plan.TxFrames = PLXEncodeLongFrames(Tones(75 * kPLXLongFrameSamples));
    plan.QuitAfterSend = true;
    auto e = Make(plan);
    e->TakeOutput();
    e->OnReceived(Answer("OK"));
    e->OnReceived(std::string("\x03\x00\x00", 3) + "1\r\n" +
                  "<S>0</S><M>0</M><NN>L</NN><CT>C</CT><BC>PC Only</BC><CL>2</CL>"
                  "<ON>Me</ON><ID>ME</ID><DS></DS>\r\n");
    e->OnReceived(std::string("\x01\x00\x01", 3));
    // The server sends nothing while the client talks.
    for (int i = 0; i < 75 && !e->Finished(); ++i) {
        f_Ticks.Advance(200);
        e->OnTick();
    }
    EXPECT_TRUE(e->Finished());
    EXPECT_EQ(e->ExitCode(), pce_OK);
}

// 60 frames last 12000 ticks, and without QuitAfterSend the engine stays. The 60th tick releases
// the floor; from there exactly 10000 more ticks must pass: 9999 keeps it running, and one more
// times it out.
TEST_F(PlxClientEngineTest, SilenceIsCountedFromTheEndOfTheTransmission) {
    TPLXClientPlan plan;
    plan.TimeoutMs = 10000;
    plan.TxFrames = PLXEncodeLongFrames(Tones(60 * kPLXLongFrameSamples));
    auto e = Make(plan);
    e->OnReceived(Answer("OK"));
    e->OnReceived(std::string("\x03\x00\x00", 3) + "1\r\n" +
                  "<S>0</S><M>0</M><NN>L</NN><CT>C</CT><BC>PC Only</BC><CL>2</CL>"
                  "<ON>Me</ON><ID>ME</ID><DS></DS>\r\n");
    e->OnReceived(std::string("\x01\x00\x01", 3));
    for (int i = 0; i < 60; ++i) {
        f_Ticks.Advance(200);
        e->OnTick();
    }
    ASSERT_FALSE(e->Finished());
    f_Ticks.Advance(9999);
    e->OnTick();
    EXPECT_FALSE(e->Finished());
    f_Ticks.Advance(1);
    e->OnTick();
    EXPECT_EQ(e->ExitCode(), pce_TimedOut);
}

// Two transmissions of two frames each, each followed by a keep-alive byte. ExitAfterHeard 2 ends
// the run after the second one, and per-transmission recording puts the second into rec-002.wav.
TEST_F(PlxClientEngineTest, RecordsEachTransmissionAndNamesTheSpeaker) {
    const auto dir = std::filesystem::temp_directory_path() / "plxclient-engine-test";
    std::filesystem::create_directories(dir);
    TPLXClientPlan plan;
    plan.RecordPath = (dir / "rec.wav").string();
    plan.RecordPerTransmission = true;
    plan.ExitAfterHeard = 2;
    auto e = Make(plan);
    const auto frames = PLXEncodeLongFrames(Tones(2 * kPLXLongFrameSamples));
    // The list's only member, S1, sits at index 1, the index the sound messages carry. Its
    // callsign arrives in WINDOWS-1252 and must be reported in UTF-8.
    std::string list = std::string("\x03", 1) + std::string(2, '\0') + "1\r\n" +
                       "<S>0</S><M>0</M><NN>L</NN><CT>C</CT><BC>PC Only</BC><CL>2</CL>"
                       "<ON>Sp\xFC</ON><ID>S1</ID><DS></DS>\r\n";
    e->OnReceived(Answer("OK") + list);
    for (int t = 0; t < 2; ++t) {
        for (const auto& f : frames) {
            e->OnReceived(std::string("\x02\x00\x01", 3) + f);
        }
        e->OnReceived(std::string(1, '\0'));
    }
    EXPECT_TRUE(e->Finished());
    const auto speaking = f_Report.OfKind("speaking");
    ASSERT_EQ(speaking.size(), 2u);
    EXPECT_EQ(speaking[0].Get("speaker_callsign"), "Sp\xC3\xBC");
    std::vector<std::int16_t> rec;
    std::string error;
    ASSERT_TRUE(PLXReadAudioFile((dir / "rec-002.wav").string(), rec, error)) << error;
    // The recording must equal a fresh decode of the same frames, which requires each file to
    // start from a new codec state.
    EXPECT_EQ(rec, DecodeFrames(frames));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace plx
