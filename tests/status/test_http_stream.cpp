// The streamed answers of the HTTP server: the bounded buffer on its own
// (order, whole-chunk drops, one wake-up per suspension, the end), then
// against real sockets: a stream read by curl, a reader that stops reading
// (the producer never waits and the buffer never grows), a parked route,
// and a stop while a stream waits. A missing curl fails the test and names
// the Debian package.
#include "status/http_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "status/http_server.h"
#include "support/http_peer.h"
#include "support/process_runner.h"
#include "support/web_tools.h"

namespace plx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// PullAll drains the stream in reads of at most aStep bytes, capped at the 64-byte local buffer.
// It counts each suspension through the callback and returns at the first Pull that reports
// anything but data. So on a stream that is empty but not finished, the loop ends after one
// suspension.
std::string PullAll(TPLXHttpStream& aStream, std::size_t aStep, int& aSuspensions) {
    std::string out;
    char buffer[64];
    for (;;) {
        std::size_t copied = 0;
        const auto state =
            aStream.Pull(buffer, std::min(aStep, sizeof buffer), copied, [&] { ++aSuspensions; });
        // The copied bytes are appended before the state is checked, so bytes handed out by the
        // Pull that ends the loop are kept too.
        out.append(buffer, copied);
        if (state != TPLXHttpStream::TPullState::ps_Data)
            return out;
    }
}

TEST(HttpStreamBuffer, ChunksComeOutInOrderWhateverTheReadSize) {
    // Steps 1 and 3 split the chunks at odd places, 4 matches the first chunk, and 64 is larger
    // than all 11 bytes; every step must give the same concatenation.
    for (std::size_t step : {1u, 3u, 4u, 64u}) {
        SCOPED_TRACE(step);
        TPLXHttpStream stream(100);
        // The empty chunk is accepted and adds nothing: 4 + 2 + 0 + 5 = 11 bytes buffered.
        for (const char* chunk : {"abcd", "ef", "", "ghijk"})
            EXPECT_TRUE(stream.Push(chunk));
        EXPECT_EQ(stream.Buffered(), 11u);
        int suspensions = 0;
        EXPECT_EQ(PullAll(stream, step, suspensions), "abcdefghijk");
        // Exactly one suspension is expected for every step size: it comes once the 11 bytes are
        // gone and the stream is still open.
        EXPECT_EQ(suspensions, 1) << "an empty buffer suspends the reader";
        EXPECT_EQ(stream.Buffered(), 0u);
        // BytesSent counts what Pull handed out, so after the drain it equals the 11 bytes pushed
        // while Buffered is back to 0.
        EXPECT_EQ(stream.BytesSent(), 11u);
    }
}

TEST(HttpStreamBuffer, AChunkThatDoesNotFitIsDroppedWholeAndCounted) {
    // With capacity 10, "aaaa" and "bbbb" fill 8 bytes. "cccc" would make 12, so it is expected to
    // be dropped whole rather than split, and "dd" then brings the buffer to exactly 10.
    TPLXHttpStream stream(10);
    EXPECT_TRUE(stream.Push("aaaa"));
    EXPECT_TRUE(stream.Push("bbbb"));
    EXPECT_TRUE(stream.Push("cccc")) << "a drop is not an error for the producer";
    EXPECT_TRUE(stream.Push("dd"));
    EXPECT_EQ(stream.ChunksDropped(), 1u);
    EXPECT_EQ(stream.Buffered(), 10u);
    int suspensions = 0;
    EXPECT_EQ(PullAll(stream, 64, suspensions), "aaaabbbbdd");
    // After the drain all 10 bytes are free again, so a 10-byte chunk fits and the drop count
    // stays at 1.
    EXPECT_TRUE(stream.Push("eeeeeeeeee")) << "room again once read";
    EXPECT_EQ(stream.ChunksDropped(), 1u);
}

TEST(HttpStreamBuffer, AWaitingReaderIsWokenOncePerSuspension) {
    TPLXHttpStream stream(100);
    int wakes = 0;
    // The wake callback registered by Attach is expected to fire only while a reader is suspended.
    stream.Attach([&] { ++wakes; });
    EXPECT_TRUE(stream.Push("x"));
    EXPECT_EQ(wakes, 0) << "nobody was waiting";
    int suspensions = 0;
    EXPECT_EQ(PullAll(stream, 64, suspensions), "x");
    EXPECT_EQ(suspensions, 1);
    // Two pushes after one suspension give one wake. The first push wakes the reader, and no Pull
    // suspends again before the second push.
    EXPECT_TRUE(stream.Push("y"));
    EXPECT_TRUE(stream.Push("z"));
    EXPECT_EQ(wakes, 1);
    // This drain suspends again, which makes suspensions 2 and leaves a reader waiting, so the
    // Finish that follows is the second wake.
    EXPECT_EQ(PullAll(stream, 64, suspensions), "yz");
    stream.Finish();
    EXPECT_EQ(wakes, 2) << "the end wakes the waiting reader too";
    std::size_t copied = 0;
    char c;
    // Once the stream is finished and drained, Pull reports ps_Ended instead of suspending.
    EXPECT_EQ(stream.Pull(&c, 1, copied, [] {}), TPLXHttpStream::TPullState::ps_Ended);
    EXPECT_FALSE(stream.Push("late")) << "a finished stream takes nothing more";
}

TEST(HttpStreamBuffer, WhatIsBufferedIsStillSentAfterTheEnd) {
    TPLXHttpStream stream(100);
    EXPECT_TRUE(stream.Push("last words"));
    stream.Finish();
    int suspensions = 0;
    EXPECT_EQ(PullAll(stream, 4, suspensions), "last words");
    // The stream was finished before any read. The 10 bytes come out in steps of 4, 4 and 2, and
    // then the end is reported without a single suspension.
    EXPECT_EQ(suspensions, 0);
}

TEST(HttpStreamBuffer, AGoneReaderRefusesPushes) {
    TPLXHttpStream stream(100);
    EXPECT_FALSE(stream.ReaderGone());
    // After Detach the stream reports its reader gone and Push returns false instead of buffering.
    stream.Detach();
    EXPECT_TRUE(stream.ReaderGone());
    EXPECT_FALSE(stream.Push("nobody listens"));
}

// --- against real sockets ----------------------------------------------------

std::string CurlPath() {
    return plxtest::ToolPath("curl", "curl");
}

struct TCurlResult {
    std::string Out;
    // The default of -1 stays when curl was not found, so a missing tool can never look like a
    // successful run.
    int ExitCode = -1;
};

TCurlResult Curl(const std::vector<std::string>& aArgs) {
    const std::string curl = CurlPath();
    // Without curl the default result (empty output, exit code -1) is returned, and the callers'
    // checks on exit code or output then fail.
    if (curl.empty())
        return {};
    test::TProcessOptions options;
    // The 30 s process deadline is longer than curl's own --max-time of 20, so a stuck transfer is
    // normally ended by curl first. -s hides progress output and -S still prints errors.
    options.Deadline = 30s;
    std::vector<std::string> args = {"-s", "-S", "--max-time", "20"};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    const auto r = test::RunProcess(curl, args, options);
    return {r.Out, r.ExitCode};
}

// WaitUntil checks the predicate at least once and polls every 5 ms. It returns false only when
// the predicate is still false after the deadline has passed.
template <class TPred> bool WaitUntil(TPred aPred, std::chrono::milliseconds aDeadline) {
    const auto until = Clock::now() + aDeadline;
    while (!aPred()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class HttpServerStreams : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which Url later reads back through Port(). The test
    // requires Listen to return 0.
    void SetUp() override { ASSERT_EQ(f_Server.Listen("127.0.0.1", 0), 0); }
    // StopEndsAWaitingStream has already called Stop by the time TearDown runs, so Stop is
    // expected to tolerate a second call.
    void TearDown() override { f_Server.Stop(); }

    std::string Url(const std::string& aPath) const {
        return "http://127.0.0.1:" + std::to_string(f_Server.Port()) + aPath;
    }

    // A stream route that hands each new stream to the test.
    void AddStream(std::size_t aCapacity) {
        // Each request gets a new stream of the given capacity. It is published with atomic_store
        // because the handler runs on the server's side while WaitStream reads f_Stream from the
        // test thread.
        f_Server.AddStreamRoute("/stream", [this, aCapacity](const TPLXHttpRequest&) {
            TPLXHttpStreamAnswer a;
            a.Stream = std::make_shared<TPLXHttpStream>(aCapacity);
            a.ContentType = "text/plain";
            std::atomic_store(&f_Stream, a.Stream);
            return a;
        });
    }
    std::shared_ptr<TPLXHttpStream> WaitStream() {
        // This polls until a request has reached the route. After 10 s without one it returns
        // null, and the callers guard against that with ASSERT_NE.
        EXPECT_TRUE(WaitUntil([this] { return std::atomic_load(&f_Stream) != nullptr; }, 10s))
            << "no stream was asked for";
        return std::atomic_load(&f_Stream);
    }

    // Short limits keep the timing tests quick: idle and request time-outs of 2 s, and at most two
    // requests per kept-alive connection. The /never 503 case and the connection-reuse test rely
    // on these values.
    static TPLXHttpServerLimits Limits() {
        TPLXHttpServerLimits l;
        l.IdleTimeoutSeconds = 2;
        l.RequestTimeoutSeconds = 2;
        l.KeepAliveMaxRequests = 2;
        return l;
    }

    TPLXHttpServer f_Server{Limits()};
    std::shared_ptr<TPLXHttpStream> f_Stream;
};

TEST_F(HttpServerStreams, ChunksPushedFromAnotherThreadReachTheClientInOrder) {
    AddStream(64 * 1024);
    f_Server.Start();
    TCurlResult result;
    // -N turns off curl's output buffering and -i includes the response headers, so the output
    // holds the status line and Transfer-Encoding before the body.
    std::thread client([&] { result = Curl({"-N", "-i", Url("/stream")}); });
    const auto stream = WaitStream();
    ASSERT_NE(stream, nullptr);
    std::string expected;
    // expected is written only on the producer thread and read only after join, so it needs no
    // lock.
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string line = "chunk " + std::to_string(i) + "\n";
            expected += line;
            EXPECT_TRUE(stream->Push(line));
            // Yielding every 20 chunks gives the server a chance to send part of the data mid-way,
            // so the body does not all go out in one read.
            if (i % 20 == 0)
                std::this_thread::yield();
        }
        stream->Finish();
    });
    // The producer's Finish ends the chunked response, which lets curl exit so that client.join
    // returns.
    producer.join();
    client.join();
    EXPECT_EQ(result.ExitCode, 0) << result.Out;
    EXPECT_NE(result.Out.find("HTTP/1.1 200"), std::string::npos) << result.Out;
    EXPECT_NE(result.Out.find("Transfer-Encoding: chunked"), std::string::npos) << result.Out;
    // The body starts after the blank line that ends the headers. 200 short lines are far below
    // the 64 KiB capacity, so an exact match and no drops are expected.
    const std::size_t body = result.Out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(result.Out.substr(body + 4), expected);
    EXPECT_EQ(stream->ChunksDropped(), 0u);
}

TEST_F(HttpServerStreams, AReaderThatStopsReadingLosesChunksAndNeverHoldsTheProducer) {
    constexpr std::size_t kCapacity = 16 * 1024;
    AddStream(kCapacity);
    f_Server.Start();
    // The raw peer sends one request and then reads nothing until it is reset, which makes it the
    // reader that stops reading.
    auto peer = std::make_unique<plxtest::THttpPeer>("127.0.0.1", f_Server.Port());
    ASSERT_TRUE(peer->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto stream = WaitStream();
    ASSERT_NE(stream, nullptr);
    // Far more than the socket buffers and the stream's buffer hold; the
    // peer reads nothing.
    const std::string chunk(1024, 'a');
    std::size_t maxBuffered = 0;
    // 40000 chunks of 1 KiB are about 40 MB, far beyond 16 KiB plus the socket buffers. The
    // per-push ASSERT_TRUE checks that the producer is never refused while the reader is still
    // connected.
    for (int i = 0; i < 40000; ++i) {
        ASSERT_TRUE(stream->Push(chunk)) << "push " << i;
        maxBuffered = std::max(maxBuffered, stream->Buffered());
    }
    EXPECT_GT(stream->ChunksDropped(), 0u);
    // Buffered is sampled after every push, and it must never exceed the 16384-byte capacity.
    EXPECT_LE(maxBuffered, kCapacity);
    // The reader goes: the stream learns it and refuses further chunks.
    peer.reset();
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The result of Push is ignored here because it turns false once the reader is gone;
            // only ReaderGone decides when the wait ends.
            stream->Push(chunk);
            return stream->ReaderGone();
        },
        15s))
        << "the stream never saw its reader go";
}

TEST_F(HttpServerStreams, StopEndsAWaitingStream) {
    AddStream(1024);
    f_Server.Start();
    plxtest::THttpPeer peer("127.0.0.1", f_Server.Port());
    ASSERT_TRUE(peer.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto stream = WaitStream();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->Push("hello"));
    // Waiting for "hello" at the peer means the server has sent everything buffered and is now
    // waiting on an empty stream.
    ASSERT_TRUE(peer.WaitFor("hello", 10s)) << peer.Received();
    // The reader now waits for more; a stop must still end it.
    f_Server.Stop();
    // The stop must close the waiting connection within 10 s, and the stream must refuse pushes
    // afterwards.
    EXPECT_TRUE(peer.WaitClosed(10s));
    EXPECT_FALSE(stream->Push("after the stop"));
}

TEST_F(HttpServerStreams, AParkedRouteIsAskedAgainUntilItAnswersOrItsTimeIsUp) {
    std::atomic<bool> ready{false};
    std::atomic<int> asked{0};
    // Returning nullopt parks the request, and the server is expected to call the handler again;
    // asked counts those calls.
    f_Server.AddRoute("/later", [&](const TPLXHttpRequest&) -> std::optional<TPLXHttpResponse> {
        ++asked;
        if (!ready)
            return std::nullopt;
        return TPLXHttpResponse{200, "text/plain", "now\n", {}};
    });
    f_Server.AddRoute("/never", [](const TPLXHttpRequest&) -> std::optional<TPLXHttpResponse> {
        return std::nullopt;
    });
    f_Server.Start();
    TCurlResult later;
    // -w %{http_code} prints the status after the body, so the expected output is "now\n" followed
    // by "200".
    std::thread client([&] { later = Curl({"-w", "%{http_code}", Url("/later")}); });
    // At least three calls prove that the parked route is asked again; only then does ready let it
    // answer.
    ASSERT_TRUE(WaitUntil([&] { return asked >= 3; }, 10s)) << "the route was not asked again";
    ready = true;
    client.join();
    EXPECT_EQ(later.Out, "now\n200");
    // A route that never answers gives up at the request time-out.
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", Url("/never")}).Out, "503");
}

TEST_F(HttpServerStreams, OnlyGetOnKnownPathsWithTheCommonHeaders) {
    // The common headers are expected on every answer, including the 404 and 405 ones.
    f_Server.SetCommonHeaders({{"X-Common", "yes"}});
    f_Server.AddRoute("/here", [](const TPLXHttpRequest&) -> std::optional<TPLXHttpResponse> {
        return TPLXHttpResponse{200, "text/plain", "here\n", {{"X-Own", "1"}}};
    });
    f_Server.Start();
    struct TCase {
        const char* Method;
        const char* Path;
        const char* Status;
    } const cases[] = {
        {"GET", "/here", "HTTP/1.1 200"},
        {"GET", "/elsewhere", "HTTP/1.1 404"},
        {"POST", "/here", "HTTP/1.1 405"},
        {"HEAD", "/here", "HTTP/1.1 405"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
        // curl waits for a body after HEAD unless told that it is one (-I).
        const std::string method = c.Method;
        const std::string out = (method == "HEAD" ? Curl({"-i", "-I", Url(c.Path)})
                                                  : Curl({"-i", "-X", method, Url(c.Path)}))
                                    .Out;
        // rfind(status, 0) == 0 holds only when the output begins with the expected status line.
        EXPECT_EQ(out.rfind(c.Status, 0), 0u) << out;
        EXPECT_NE(out.find("X-Common: yes"), std::string::npos) << out;
    }
    const std::string out = Curl({"-i", Url("/here")}).Out;
    EXPECT_NE(out.find("X-Own: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/plain"), std::string::npos) << out;
    // A 405 answer is expected to carry an Allow header naming GET.
    EXPECT_NE(Curl({"-i", "-X", "POST", Url("/here")}).Out.find("Allow: GET"), std::string::npos);
}

TEST_F(HttpServerStreams, AConnectionServesRequestsUntilItsLastOne) {
    f_Server.AddRoute("/here", [](const TPLXHttpRequest&) -> std::optional<TPLXHttpResponse> {
        return TPLXHttpResponse{200, "text/plain", "here\n", {}};
    });
    f_Server.Start();
    // Three requests with curl on as few connections as the server allows:
    // the second answer is the connection's last, so the third connects anew.
    const std::string out =
        Curl({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w",
              "%{http_code}:%{num_connects} ", Url("/here"), Url("/here"), Url("/here")})
            .Out;
    // num_connects is 1 when curl opened a new connection and 0 when it reused one. With
    // KeepAliveMaxRequests = 2 the sequence is 1, 0, 1.
    EXPECT_EQ(out, "200:1 200:0 200:1 ");
}

} // namespace
} // namespace plx
