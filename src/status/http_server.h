// An event-driven HTTP/1.1 server for small GET endpoints, on libmicrohttpd
// in its epoll mode: one thread serves every connection, so a slow or idle
// client costs a connection slot, never another client's service.
//
// What it bounds: connections in total and per client address (more are
// closed on accept), the idle time of a connection (the library's time-out),
// the time of a whole request from the moment its connection is ready for
// it until its answer is handed over (a client that trickles its request
// is cut when that time is up), the size of a request (request line and
// header lines: 414 and 400 beyond their limit, 431 beyond a number of
// header fields or the connection's buffer) and the requests per
// connection. Only GET is served (405 otherwise).
//
// Routes answer in one of three ways: at once; "not yet", which parks the
// connection (suspended, no thread held) and asks the route again every
// few milliseconds; or with a stream whose chunks another thread pushes
// (TPLXHttpStream).
//
// Thread contract: the owner (one thread) calls Listen, the Add* methods
// and Start, then Stop or the destructor. Routes run on the library's
// thread, one at a time; they must not block. A housekeeping thread of the
// server cuts requests past their deadline and wakes parked connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "status/http_deadlines.h"
#include "status/http_stream.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace plx {

using TPLXHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TPLXHttpServerLimits {
    // Open connections in total and per client address.
    std::uint32_t MaxConnections = 128;
    std::uint32_t MaxConnectionsPerAddress = 16;
    // A connection that sends or takes nothing for this long is closed.
    std::uint32_t IdleTimeoutSeconds = 5;
    // A request must be received and answered within this time.
    std::uint32_t RequestTimeoutSeconds = 10;
    // Request size: longer request lines get 414, longer header lines 400,
    // more header fields 431. A request that does not fit the connection's
    // buffer at all gets 414 or 431 from the library itself.
    std::size_t RequestLineMaxBytes = 8192;
    std::size_t HeaderLineMaxBytes = 8192;
    std::size_t HeaderMaxCount = 64;
    std::size_t ConnectionBufferBytes = 64 * 1024;
    // A connection is closed after this many requests.
    std::uint32_t KeepAliveMaxRequests = 100;
    // How often parked requests are asked again and deadlines are checked.
    TTick32 HousekeepingMs = 20;
};

struct TPLXHttpRequest {
    std::string Path;
    // Milliseconds since the route was first asked (parked requests).
    TTick32 WaitedMs = 0;
};

struct TPLXHttpResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    TPLXHttpHeaders Headers;
};

// A route's answer: a response, or nothing yet (ask again shortly).
using TPLXHttpRoute = std::function<std::optional<TPLXHttpResponse>(const TPLXHttpRequest&)>;

// A stream route's answer: a stream to send, or (Stream null) a refusal.
struct TPLXHttpStreamAnswer {
    std::shared_ptr<TPLXHttpStream> Stream;
    std::string ContentType;
    TPLXHttpHeaders Headers;
    TPLXHttpResponse Refusal;
};
using TPLXHttpStreamRoute = std::function<TPLXHttpStreamAnswer(const TPLXHttpRequest&)>;

class TPLXHttpServer {
public:
    explicit TPLXHttpServer(const TPLXHttpServerLimits& aLimits);
    ~TPLXHttpServer();
    TPLXHttpServer(const TPLXHttpServer&) = delete;
    TPLXHttpServer& operator=(const TPLXHttpServer&) = delete;

    // Binds and listens on a numeric address (port 0: any free port);
    // returns 0 or the error code of the failed socket call.
    int Listen(const std::string& aAddress, int aPort);
    // The port bound by Listen.
    int Port() const { return f_Port; }

    // Headers added to every answer.
    void SetCommonHeaders(TPLXHttpHeaders aHeaders);
    void AddRoute(const std::string& aPath, TPLXHttpRoute aRoute);
    void AddStreamRoute(const std::string& aPath, TPLXHttpStreamRoute aRoute);
    // A stream route for every path that starts with aPrefix (and has more
    // after it); the route reads the rest from the request's path. Exact
    // routes are looked up first.
    void AddStreamPrefixRoute(const std::string& aPrefix, TPLXHttpStreamRoute aRoute);

    // Starts serving; raises std::runtime_error when the library cannot.
    void Start();
    // Ends every stream and parked request, closes every connection and
    // joins the threads; idempotent.
    void Stop();

    // Connections open now (any thread).
    std::size_t Connections() const;

private:
    struct TConnection;
    struct TRequest;
    struct TStreamReader;

    // The library's callbacks, with its exact signatures (http_server.cpp).
    friend struct TPLXHttpServerCallbacks;

    int Handle(MHD_Connection* aConnection, const std::string& aPath, const std::string& aMethod,
               TRequest& aRequest);
    // The request's size against the limits: 0 when it passes, else the status.
    int CheckSize(MHD_Connection* aConnection, const TRequest& aRequest) const;
    int Answer(MHD_Connection* aConnection, const TPLXHttpResponse& aResponse);
    int AnswerStream(MHD_Connection* aConnection, TPLXHttpStreamAnswer aAnswer);
    // Parks the connection until the next housekeeping pass.
    int Park(MHD_Connection* aConnection);
    // Adds the common headers and, at the connection's last request, the close.
    void Finish(MHD_Connection* aConnection, void* aResponse) const;

    void Housekeeping();
    // Takes the parked connections and resumes them (outside the lock).
    void ResumeParked();

    const TPLXHttpServerLimits f_Limits;
    TSocketHandle f_Listener = sockets::kNoSocket;
    int f_Port = 0;
    TPLXHttpHeaders f_CommonHeaders;
    std::map<std::string, TPLXHttpRoute> f_Routes;
    std::map<std::string, TPLXHttpStreamRoute> f_StreamRoutes;
    std::vector<std::pair<std::string, TPLXHttpStreamRoute>> f_StreamPrefixRoutes;
    MHD_Daemon* f_Daemon = nullptr;

    // Shared by the library's thread and the housekeeping thread.
    mutable std::mutex f_Lock;
    std::condition_variable f_Wake;
    bool f_Stopping = false;
    TPLXHttpDeadlines f_Deadlines;
    std::vector<MHD_Connection*> f_Parked;
    std::vector<std::weak_ptr<TPLXHttpStream>> f_Streams;
    std::thread f_Housekeeper;
};

} // namespace plx
