// The HTTP server on libmicrohttpd: routes, limits, parked requests and
// streams. The library runs one epoll thread for all connections.
#include "status/http_server.h"

#include <microhttpd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace plx {

namespace {

constexpr int kListenBacklog = 64;
// A stream's chunks are handed to the library in blocks of this size.
constexpr std::size_t kStreamBlockBytes = 16 * 1024;
// How often deadlines are checked while no request is parked.
constexpr auto kIdleHousekeeping = std::chrono::milliseconds(200);

// The limits come in seconds, while the deadlines and WaitedMs work in milliseconds of ticks: 30
// seconds gives 30000.
TTick32 SecondsToMs(std::uint32_t aSeconds) {
    return static_cast<TTick32>(aSeconds) * 1000;
}

// The connection's address is its key in f_Deadlines; OnConnection drops the entry when the
// connection closes, so a later connection at a reused address starts a fresh entry.
std::uintptr_t KeyOf(MHD_Connection* aConnection) {
    return reinterpret_cast<std::uintptr_t>(aConnection);
}

// Handle returns a plain int from Answer, AnswerStream or Park; anything other than MHD_YES goes
// back to the library as MHD_NO, which makes it close the connection.
MHD_Result Result(int aOk) {
    return aOk == MHD_YES ? MHD_YES : MHD_NO;
}

TPLXHttpResponse TextResponse(int aStatus, std::string aText) {
    TPLXHttpResponse r;
    r.Status = aStatus;
    r.ContentType = "text/plain; charset=utf-8";
    r.Body = std::move(aText);
    return r;
}

// Counts header lines longer than a limit (key, ": " and value).
struct THeaderLineCheck {
    std::size_t MaxBytes = 0;
    bool TooLong = false;
};

// Iterator for MHD_get_connection_values: key Host with value example counts 4 + 2 + 7 = 13 bytes,
// and a null value counts as none; the first line over MaxBytes sets TooLong and returns MHD_NO,
// which stops the iteration.
MHD_Result CheckHeaderLine(void* aCheck, MHD_ValueKind, const char* aKey, const char* aValue) {
    auto* check = static_cast<THeaderLineCheck*>(aCheck);
    const std::size_t bytes = std::strlen(aKey) + 2 + (aValue != nullptr ? std::strlen(aValue) : 0);
    if (bytes > check->MaxBytes)
        check->TooLong = true;
    return check->TooLong ? MHD_NO : MHD_YES;
}

} // namespace

// One connection: what its requests need across calls (library thread).
struct TPLXHttpServer::TConnection {
    // Answers given on this connection, counted in Finish against KeepAliveMaxRequests.
    std::uint32_t Requests = 0;
};

// One request, from its request line to its completion (library thread).
struct TPLXHttpServer::TRequest {
    // Length of the path and query as read by OnRequestLine; zero when OnRequest had to create the
    // state itself.
    std::size_t TargetBytes = 0;
    // Set on the first OnRequest call, so the later calls for the same request are told apart from
    // the one right after the headers.
    bool HeadersSeen = false;
    // Asked and FirstAsked hold the tick of the first pass that reached routing; it stays across
    // parks, so WaitedMs measures the whole wait.
    bool Asked = false;
    TTick32 FirstAsked = 0;
    // Set while Park has the connection suspended; the resumed pass clears it and ends the
    // deadline exemption.
    bool Parked = false;
};

// What a streamed answer's callbacks need.
struct TPLXHttpServer::TStreamReader {
    // Shares the stream with the route that made it, keeping it alive at least as long as the
    // library holds the response.
    std::shared_ptr<TPLXHttpStream> Stream;
    MHD_Connection* Connection = nullptr;
};

struct TPLXHttpServerCallbacks {
    // Called once the headers are in, then for each piece of a body, then
    // once more at the end of the request (and again after each resume).
    static MHD_Result OnRequest(void* aSelf, MHD_Connection* aConnection, const char* aUrl,
                                const char* aMethod, const char*, const char*,
                                std::size_t* aUploadSize, void** aRequestState) {
        auto* self = static_cast<TPLXHttpServer*>(aSelf);
        // The state normally comes from OnRequestLine, whose return the library hands in here;
        // this covers a request that arrives without one.
        if (*aRequestState == nullptr)
            *aRequestState = new TPLXHttpServer::TRequest;
        auto& request = *static_cast<TPLXHttpServer::TRequest*>(*aRequestState);
        const std::string method = aMethod;
        if (!request.HeadersSeen) {
            request.HeadersSeen = true;
            // A refusal goes out at once (the library then closes the
            // connection rather than read a body nobody wants); an answer
            // waits for the end of the request, which keeps the connection.
            if (method != "GET" || self->CheckSize(aConnection, request) != 0)
                return Result(self->Handle(aConnection, aUrl, method, request));
            return MHD_YES;
        }
        if (*aUploadSize != 0) {
            // A body sent with a GET is read and ignored.
            *aUploadSize = 0;
            return MHD_YES;
        }
        // The final call, also reached when ResumeParked resumes a parked request, routes and
        // answers or parks again.
        return Result(self->Handle(aConnection, aUrl, method, request));
    }

    // The request line was read: the request's state starts here, with the
    // size of its target (the path and the query).
    static void* OnRequestLine(void*, const char* aUri, MHD_Connection*) {
        // Its return value becomes the request's state, the *aRequestState that OnRequest then
        // finds.
        auto* request = new TPLXHttpServer::TRequest;
        request->TargetBytes = aUri != nullptr ? std::strlen(aUri) : 0;
        return request;
    }

    static void OnRequestDone(void* aSelf, MHD_Connection* aConnection, void** aRequestState,
                              MHD_RequestTerminationCode) {
        auto* self = static_cast<TPLXHttpServer*>(aSelf);
        delete static_cast<TPLXHttpServer::TRequest*>(*aRequestState);
        *aRequestState = nullptr;
        // With the state freed, Answered restarts the connection's deadline for its next request
        // and lifts any exemption a stream or park had set.
        std::lock_guard<std::mutex> lock(self->f_Lock);
        self->f_Deadlines.Answered(KeyOf(aConnection), plxGetTick32());
    }

    static void OnConnection(void* aSelf, MHD_Connection* aConnection, void** aSocketState,
                             MHD_ConnectionNotificationCode aCode) {
        auto* self = static_cast<TPLXHttpServer*>(aSelf);
        // Any code other than STARTED is taken as the close handled below.
        if (aCode == MHD_CONNECTION_NOTIFY_STARTED) {
            *aSocketState = new TPLXHttpServer::TConnection;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
            std::lock_guard<std::mutex> lock(self->f_Lock);
            self->f_Deadlines.Opened(KeyOf(aConnection),
                                     info != nullptr ? info->connect_fd : sockets::kNoSocket,
                                     plxGetTick32());
            return;
        }
        // Closed: forgotten before the library closes the socket, so the
        // housekeeper never shuts a descriptor that was reused.
        delete static_cast<TPLXHttpServer::TConnection*>(*aSocketState);
        *aSocketState = nullptr;
        std::lock_guard<std::mutex> lock(self->f_Lock);
        self->f_Deadlines.Closed(KeyOf(aConnection));
    }

    // The library asks for up to aMax bytes; Pull copies into aOut and reports how many. Pull is
    // handed a closure that can suspend the connection, and returning 0 leaves it waiting until
    // the resume closure given to Attach in AnswerStream wakes it.
    static ssize_t OnStreamRead(void* aReader, std::uint64_t, char* aOut, std::size_t aMax) {
        auto* reader = static_cast<TPLXHttpServer::TStreamReader*>(aReader);
        MHD_Connection* connection = reader->Connection;
        std::size_t copied = 0;
        switch (reader->Stream->Pull(aOut, aMax, copied,
                                     [connection] { MHD_suspend_connection(connection); })) {
        case TPLXHttpStream::TPullState::ps_Data:
            return static_cast<ssize_t>(copied);
        case TPLXHttpStream::TPullState::ps_Waiting:
            return 0;
        case TPLXHttpStream::TPullState::ps_Ended:
            break;
        }
        // ps_Ended falls through to here, ending the answer's body.
        return MHD_CONTENT_READER_END_OF_STREAM;
    }

    // The library calls this when it drops the response, and AnswerStream calls it when no
    // response could be made; the stream is detached before the reader and its reference are
    // deleted.
    static void OnStreamFreed(void* aReader) {
        auto* reader = static_cast<TPLXHttpServer::TStreamReader*>(aReader);
        reader->Stream->Detach();
        delete reader;
    }
};

// The deadlines get the same whole-request limit, in milliseconds, that Handle uses to stop
// parking.
TPLXHttpServer::TPLXHttpServer(const TPLXHttpServerLimits& aLimits)
    : f_Limits(aLimits), f_Deadlines(SecondsToMs(aLimits.RequestTimeoutSeconds)) {}

TPLXHttpServer::~TPLXHttpServer() {
    Stop();
    // f_Listener is kNoSocket here if Start succeeded, since the library took the socket;
    // otherwise it still holds the socket Listen opened.
    sockets::Close(f_Listener);
}

int TPLXHttpServer::Listen(const std::string& aAddress, int aPort) {
    const TSockFamily family = aAddress.find(':') != std::string::npos ? sfam_IPv6 : sfam_IPv4;
    TSocketHandle s = sockets::kNoSocket;
    int rc = sockets::CreateTcp(family, s);
    if (rc == 0)
        rc = sockets::SetReuseAddr(s, true);
    if (rc == 0 && family == sfam_IPv6)
        rc = sockets::SetIPv6Only(s, true);
    if (rc == 0)
        rc = sockets::Bind(s, aAddress, std::to_string(aPort));
    if (rc == 0)
        rc = sockets::Listen(s, kListenBacklog);
    if (rc == 0)
        rc = sockets::SetNonBlocking(s, true);
    // The bound address is read back, so a port of 0 records the port the system picked.
    TSockAddress local;
    if (rc == 0)
        rc = sockets::LocalAddress(s, local);
    // On any failed step the socket is closed and the error code returned, leaving f_Listener and
    // f_Port as they were.
    if (rc != 0) {
        sockets::Close(s);
        return rc;
    }
    f_Listener = s;
    f_Port = local.Port;
    return 0;
}

void TPLXHttpServer::SetCommonHeaders(TPLXHttpHeaders aHeaders) {
    f_CommonHeaders = std::move(aHeaders);
}

// Handle reads the route tables on the library thread without f_Lock, so they are to be filled
// before Start; a repeated path replaces the earlier route.
void TPLXHttpServer::AddRoute(const std::string& aPath, TPLXHttpRoute aRoute) {
    f_Routes[aPath] = std::move(aRoute);
}

void TPLXHttpServer::AddStreamRoute(const std::string& aPath, TPLXHttpStreamRoute aRoute) {
    f_StreamRoutes[aPath] = std::move(aRoute);
}

// Prefix routes are tried in the order added, after exact stream routes and before plain routes;
// the first match wins.
void TPLXHttpServer::AddStreamPrefixRoute(const std::string& aPrefix, TPLXHttpStreamRoute aRoute) {
    f_StreamPrefixRoutes.emplace_back(aPrefix, std::move(aRoute));
}

// A second call while running does nothing; Listen must have succeeded first.
void TPLXHttpServer::Start() {
    if (f_Daemon != nullptr)
        return;
    if (f_Listener == sockets::kNoSocket)
        throw std::runtime_error("the HTTP server has no listening socket");
    using C = TPLXHttpServerCallbacks;
    // Suspend and resume are enabled for Park and streams; the request-line callback gives each
    // request its state, and the two notifications feed f_Deadlines.
    f_Daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &C::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, f_Listener, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(f_Limits.MaxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned int>(f_Limits.MaxConnectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(f_Limits.IdleTimeoutSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        f_Limits.ConnectionBufferBytes, MHD_OPTION_URI_LOG_CALLBACK, &C::OnRequestLine, this,
        MHD_OPTION_NOTIFY_COMPLETED, &C::OnRequestDone, this, MHD_OPTION_NOTIFY_CONNECTION,
        &C::OnConnection, this, MHD_OPTION_END);
    if (f_Daemon == nullptr)
        throw std::runtime_error("the HTTP library could not start serving");
    // The library owns the listening socket now and closes it when it stops.
    f_Listener = sockets::kNoSocket;
    // The housekeeper starts only once the daemon exists, since it resumes and shuts down that
    // daemon's connections.
    f_Housekeeper = std::thread([this] { Housekeeping(); });
}

void TPLXHttpServer::Stop() {
    if (f_Daemon == nullptr)
        return;
    std::vector<std::weak_ptr<TPLXHttpStream>> streams;
    {
        std::lock_guard<std::mutex> lock(f_Lock);
        // The streams are taken out under the same lock that sets f_Stopping, so AnswerStream
        // cannot add one afterwards that would be missed.
        f_Stopping = true;
        streams.swap(f_Streams);
    }
    // Wakes the housekeeper from either wait so it sees f_Stopping and ends before the resumes
    // below.
    f_Wake.notify_all();
    if (f_Housekeeper.joinable())
        f_Housekeeper.join();
    // The library refuses to stop with suspended connections: every parked
    // request and every waiting stream is resumed first. Nothing parks or
    // streams any more once f_Stopping is set.
    ResumeParked();
    // Each stream still alive is finished, since a waiting stream keeps its connection suspended.
    for (const auto& weak : streams)
        if (const auto stream = weak.lock())
            stream->Finish();
    MHD_stop_daemon(f_Daemon);
    f_Daemon = nullptr;
}

std::size_t TPLXHttpServer::Connections() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Deadlines.Count();
}

// Returns 0 or the status to refuse with; called on the first OnRequest pass and again in Handle.
// A negative field count is refused too.
int TPLXHttpServer::CheckSize(MHD_Connection* aConnection, const TRequest& aRequest) const {
    if (aRequest.TargetBytes > f_Limits.RequestLineMaxBytes)
        return MHD_HTTP_URI_TOO_LONG;
    // With no iterator, the call only counts the header fields.
    const int fields = MHD_get_connection_values(aConnection, MHD_HEADER_KIND, nullptr, nullptr);
    if (fields < 0 || static_cast<std::size_t>(fields) > f_Limits.HeaderMaxCount)
        return MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
    THeaderLineCheck check{f_Limits.HeaderLineMaxBytes, false};
    MHD_get_connection_values(aConnection, MHD_HEADER_KIND, &CheckHeaderLine, &check);
    return check.TooLong ? MHD_HTTP_BAD_REQUEST : 0;
}

int TPLXHttpServer::Handle(MHD_Connection* aConnection, const std::string& aPath,
                           const std::string& aMethod, TRequest& aRequest) {
    const TTick32 now = plxGetTick32();
    // A resumed parked request comes back through here; its exemption ends and its deadline
    // restarts at now.
    if (aRequest.Parked) {
        aRequest.Parked = false;
        std::lock_guard<std::mutex> lock(f_Lock);
        f_Deadlines.Exempt(KeyOf(aConnection), false, now);
    }
    // The default case is MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, the one other code CheckSize
    // returns.
    switch (CheckSize(aConnection, aRequest)) {
    case 0:
        break;
    case MHD_HTTP_URI_TOO_LONG:
        return Answer(aConnection, TextResponse(MHD_HTTP_URI_TOO_LONG, "Request line too long.\n"));
    case MHD_HTTP_BAD_REQUEST:
        return Answer(aConnection, TextResponse(MHD_HTTP_BAD_REQUEST, "Header line too long.\n"));
    default:
        return Answer(aConnection, TextResponse(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                                "Too many header fields.\n"));
    }
    if (aMethod != "GET") {
        TPLXHttpResponse r = TextResponse(MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET is allowed.\n");
        r.Headers.emplace_back("Allow", "GET");
        return Answer(aConnection, r);
    }
    // FirstAsked is set once: a request first asked at tick 5000 and resumed at 7500 reaches its
    // route with WaitedMs 2500.
    if (!aRequest.Asked) {
        aRequest.Asked = true;
        aRequest.FirstAsked = now;
    }
    const TPLXHttpRequest request{aPath, TickElapsed(now, aRequest.FirstAsked)};
    if (const auto it = f_StreamRoutes.find(aPath); it != f_StreamRoutes.end())
        return AnswerStream(aConnection, it->second(request));
    for (const auto& [prefix, route] : f_StreamPrefixRoutes) {
        // The path must be strictly longer than the prefix: prefix /s/ matches /s/a but not /s/
        // itself.
        if (aPath.size() > prefix.size() && aPath.compare(0, prefix.size(), prefix) == 0)
            return AnswerStream(aConnection, route(request));
    }
    const auto it = f_Routes.find(aPath);
    if (it == f_Routes.end())
        return Answer(aConnection, TextResponse(MHD_HTTP_NOT_FOUND, "Not found.\n"));
    // A route with no answer yet returns nullopt, and the request waits for a later pass.
    if (std::optional<TPLXHttpResponse> response = it->second(request))
        return Answer(aConnection, *response);
    // With a 30-second limit, once WaitedMs reaches 30000 the client gets 503 instead of another
    // park.
    if (request.WaitedMs >= SecondsToMs(f_Limits.RequestTimeoutSeconds))
        return Answer(aConnection,
                      TextResponse(MHD_HTTP_SERVICE_UNAVAILABLE, "Not ready, try again.\n"));
    aRequest.Parked = true;
    return Park(aConnection);
}

// Returns MHD_YES after suspending, so the library keeps the connection without an answer; while
// stopping, 503 is answered instead.
int TPLXHttpServer::Park(MHD_Connection* aConnection) {
    bool parked = false;
    {
        std::lock_guard<std::mutex> lock(f_Lock);
        if (!f_Stopping) {
            // Suspended under the lock: the housekeeper resumes only what it
            // finds in the list, so never before the suspension.
            MHD_suspend_connection(aConnection);
            f_Parked.push_back(aConnection);
            f_Deadlines.Exempt(KeyOf(aConnection), true, plxGetTick32());
            parked = true;
        }
    }
    if (!parked)
        return Answer(aConnection, TextResponse(MHD_HTTP_SERVICE_UNAVAILABLE, "Stopping.\n"));
    // Wakes the housekeeper from its idle wait so it moves to the HousekeepingMs cycle that
    // resumes parked requests.
    f_Wake.notify_all();
    return MHD_YES;
}

// Adds the common headers and counts the answer against the keep-alive limit: with a limit of 100,
// the 100th answer on a connection carries Connection: close.
void TPLXHttpServer::Finish(MHD_Connection* aConnection, void* aResponse) const {
    auto* response = static_cast<MHD_Response*>(aResponse);
    for (const auto& [name, value] : f_CommonHeaders)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr)
        return;
    auto* connection = static_cast<TConnection*>(info->socket_context);
    if (++connection->Requests >= f_Limits.KeepAliveMaxRequests)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
}

// The body is copied into the response, so aResponse need not outlive the call; destroying right
// after queueing drops only this function's reference, and the library keeps the response until it
// is sent.
int TPLXHttpServer::Answer(MHD_Connection* aConnection, const TPLXHttpResponse& aResponse) {
    MHD_Response* response = MHD_create_response_from_buffer(
        aResponse.Body.size(), const_cast<char*>(aResponse.Body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    if (!aResponse.ContentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                aResponse.ContentType.c_str());
    for (const auto& [name, value] : aResponse.Headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    Finish(aConnection, response);
    const MHD_Result ok =
        MHD_queue_response(aConnection, static_cast<unsigned int>(aResponse.Status), response);
    MHD_destroy_response(response);
    return ok;
}

int TPLXHttpServer::AnswerStream(MHD_Connection* aConnection, TPLXHttpStreamAnswer aAnswer) {
    // A stream route with no stream sends its Refusal as a plain answer.
    if (!aAnswer.Stream)
        return Answer(aConnection, aAnswer.Refusal);
    {
        std::lock_guard<std::mutex> lock(f_Lock);
        if (f_Stopping)
            return Answer(aConnection, TextResponse(MHD_HTTP_SERVICE_UNAVAILABLE, "Stopping.\n"));
        // Expired entries are pruned on each new stream, keeping f_Streams from growing with ended
        // ones.
        std::erase_if(f_Streams, [](const auto& aWeak) { return aWeak.expired(); });
        f_Streams.push_back(aAnswer.Stream);
        // A stream is meant to last: no request deadline while it runs.
        f_Deadlines.Exempt(KeyOf(aConnection), true, plxGetTick32());
    }
    // The stream gets a closure that resumes this connection, the counterpart of the suspend
    // closure handed to Pull in OnStreamRead.
    aAnswer.Stream->Attach([aConnection] { MHD_resume_connection(aConnection); });
    auto* reader = new TStreamReader{aAnswer.Stream, aConnection};
    using C = TPLXHttpServerCallbacks;
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlockBytes, &C::OnStreamRead, reader, &C::OnStreamFreed);
    if (response == nullptr) {
        // No response was made: the reader is freed the way the library would have freed it.
        C::OnStreamFreed(reader);
        return MHD_NO;
    }
    if (!aAnswer.ContentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                aAnswer.ContentType.c_str());
    for (const auto& [name, value] : aAnswer.Headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    Finish(aConnection, response);
    const MHD_Result ok = MHD_queue_response(aConnection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return ok;
}

// Takes every parked connection out of the list and resumes each; each comes back through
// OnRequest and Handle, which answer it or park it again.
void TPLXHttpServer::ResumeParked() {
    std::vector<MHD_Connection*> parked;
    {
        std::lock_guard<std::mutex> lock(f_Lock);
        parked.swap(f_Parked);
    }
    // Outside the lock: the library's own lock is taken by a resume, and
    // its thread holds that lock while it calls back into the server.
    for (MHD_Connection* c : parked)
        MHD_resume_connection(c);
}

void TPLXHttpServer::Housekeeping() {
    std::unique_lock<std::mutex> lock(f_Lock);
    while (!f_Stopping) {
        // With nothing parked, only deadlines need checking, every kIdleHousekeeping; a park or
        // Stop ends the wait early.
        if (f_Parked.empty()) {
            // A request parked meanwhile is resumed one short step later.
            if (f_Wake.wait_for(lock, kIdleHousekeeping,
                                [this] { return f_Stopping || !f_Parked.empty(); }))
                continue;
        } else {
            // With requests parked, the wait lasts HousekeepingMs and only Stop cuts it short, so
            // parked requests are retried at that pace.
            f_Wake.wait_for(lock, std::chrono::milliseconds(f_Limits.HousekeepingMs),
                            [this] { return f_Stopping; });
        }
        if (f_Stopping)
            break;
        // Shut down, not closed: the library's next read sees the end and
        // closes the connection on its own thread.
        for (const TSocketHandle s : f_Deadlines.Expired(plxGetTick32()))
            sockets::ShutdownBoth(s);
        // The lock is released for the resumes, since ResumeParked takes it itself and calls into
        // the library.
        lock.unlock();
        ResumeParked();
        lock.lock();
    }
}

} // namespace plx
