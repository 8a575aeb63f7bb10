// The status endpoint's routes on the event-driven HTTP server.
#include "status/status_http.h"

#include "net/status_counters.h"
#include "status/status_page.h"
#include "status/status_render.h"

namespace plx {

namespace {

// A request takes the current snapshot when it is at most kFreshWaitMs old;
// an older one (the first request after a quiet time, when the timer thread
// built none) makes it wait, parked, for the next one, and after
// kFreshWaitMs it takes the newest there is.
constexpr TTick32 kFreshWaitMs = 1000;

bool IsNumericAddress(const std::string& aAddress) {
    return aAddress.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
}

// The status keeps its default of 200.
TPLXHttpResponse Content(std::string aBody, std::string aType) {
    TPLXHttpResponse r;
    r.ContentType = std::move(aType);
    r.Body = std::move(aBody);
    return r;
}

// What a listening stream may hold for a reader that is behind: about a
// second of samples (8000 a second, two bytes each). More is dropped.
constexpr std::size_t kListenBufferBytes = 16000;

} // namespace

// The casts take the values as the loader clamped them; limits without a [Status] key keep their
// TPLXHttpServerLimits defaults.
TPLXHttpServerLimits PLXStatusHttpLimits(const TPLXStatusParams& aParams) {
    TPLXHttpServerLimits limits;
    limits.MaxConnections = static_cast<std::uint32_t>(aParams.sts_MaxConnections);
    limits.MaxConnectionsPerAddress =
        static_cast<std::uint32_t>(aParams.sts_MaxConnectionsPerAddress);
    limits.IdleTimeoutSeconds = static_cast<std::uint32_t>(aParams.sts_IdleTimeout);
    limits.RequestTimeoutSeconds = static_cast<std::uint32_t>(aParams.sts_RequestTimeout);
    return limits;
}

// The port is bound here, before Start, so a bad address or a busy port raises
// EPLXStatusEndpointError while the service is being set up.
TPLXStatusHttp::TPLXStatusHttp(const TPLXStatusParams& aParams)
    : f_Params(aParams), f_Server(PLXStatusHttpLimits(aParams)) {
    if (!IsNumericAddress(f_Params.sts_Address))
        throw EPLXStatusEndpointError("StatusAddress \"" + f_Params.sts_Address +
                                      "\" in section [Status] is not a numeric address");
    if (f_Server.Listen(f_Params.sts_Address, f_Params.sts_Port) != 0)
        throw EPLXStatusEndpointError(
            "StatusPort " + std::to_string(f_Params.sts_Port) + " on StatusAddress " +
            f_Params.sts_Address +
            " in section [Status] cannot be opened (port in use or address not on this host)");
    Route();
}

TPLXStatusHttp::~TPLXStatusHttp() {
    Stop();
}

std::string TPLXStatusHttp::Url() const {
    const bool v6 = f_Params.sts_Address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + f_Params.sts_Address + "]" : f_Params.sts_Address;
    return "http://" + host + ":" + std::to_string(f_Params.sts_Port) + "/";
}

// Only the first call takes effect. The listening route is added only when a hub is given, and
// before f_Server.Start.
void TPLXStatusHttp::Start(std::shared_ptr<TPLXStatusBoard> aBoard,
                           std::shared_ptr<TPLXListenHub> aListen) {
    if (f_Started)
        return;
    f_Board = std::move(aBoard);
    f_Listen = std::move(aListen);
    if (f_Listen)
        RouteListening();
    f_Server.Start();
    f_Started = true;
}

void TPLXStatusHttp::Stop() {
    // The server's Stop is idempotent, so the destructor may follow an explicit Stop.
    f_Server.Stop();
}

// The cache is keyed on the snapshot's pointer, not its contents, so requests that see the same
// snapshot render its JSON once.
std::string TPLXStatusHttp::JsonOf(const std::shared_ptr<const TPLXStatusSnapshot>& aSnapshot) {
    std::lock_guard<std::mutex> lock(f_JsonLock);
    if (!f_JsonSnapshot || f_JsonSnapshot != aSnapshot) {
        f_Json = PLXStatusJson(aSnapshot.get());
        f_JsonSnapshot = aSnapshot;
    }
    return f_Json;
}

std::shared_ptr<const TPLXStatusSnapshot> TPLXStatusHttp::FreshSnapshot(TTick32 aWaitedMs,
                                                                        bool& aReady) {
    // Each ask notes demand on the board, including each re-ask of a parked request.
    f_Board->NoteDemand();
    std::shared_ptr<const TPLXStatusSnapshot> snap = f_Board->Latest();
    const TTick32 now = plxGetTick32();
    // The tick difference is taken unsigned, so it survives wrap-around, and checked signed to
    // refuse a snapshot stamped ahead of now. With now 5000, one built at 4200 (800 ms old) is
    // fresh; one built at 3000 is not.
    const bool fresh = snap && static_cast<std::int32_t>(now - snap->BuiltTick) >= 0 &&
                       now - snap->BuiltTick <= kFreshWaitMs;
    // A stale snapshot parks the request until WaitedMs reaches kFreshWaitMs; the newest snapshot
    // is then taken whatever its age.
    aReady = fresh || aWaitedMs >= kFreshWaitMs;
    return snap;
}

void TPLXStatusHttp::Route() {
    f_Server.SetCommonHeaders(
        {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    f_Server.AddRoute("/status.json",
                      [this](const TPLXHttpRequest& aRequest) -> std::optional<TPLXHttpResponse> {
                          bool ready = false;
                          const auto snap = FreshSnapshot(aRequest.WaitedMs, ready);
                          // Returning nothing parks the connection; the server asks this route
                          // again with a larger WaitedMs.
                          if (!ready)
                              return std::nullopt;
                          return Content(JsonOf(snap), "application/json; charset=utf-8");
                      });
    f_Server.AddRoute("/metrics",
                      [this](const TPLXHttpRequest& aRequest) -> std::optional<TPLXHttpResponse> {
                          bool ready = false;
                          const auto snap = FreshSnapshot(aRequest.WaitedMs, ready);
                          if (!ready)
                              return std::nullopt;
                          return Content(PLXStatusMetrics(PLXStatusCounters(), snap.get()),
                                         "text/plain; version=0.0.4; charset=utf-8");
                      });
    // The page needs no snapshot, so it is answered at once. Its policy allows inline script and
    // style, and fetches only from this origin.
    f_Server.AddRoute("/", [](const TPLXHttpRequest&) -> std::optional<TPLXHttpResponse> {
        TPLXHttpResponse r = Content(std::string(PLXStatusPageHtml()), "text/html; charset=utf-8");
        r.Headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; script-src 'unsafe-inline'; "
                               "style-src 'unsafe-inline'; connect-src 'self'");
        return r;
    });
}

void TPLXStatusHttp::RouteListening() {
    // The route holds its own shared_ptr, so the hub outlives every request that uses it.
    std::shared_ptr<TPLXListenHub> hub = f_Listen;
    f_Server.AddStreamPrefixRoute("/listen/", [hub](const TPLXHttpRequest& aRequest) {
        TPLXHttpStreamAnswer answer;
        // The prefix route matches only when more follows "/listen/", so "/listen/north" gives
        // "north" and the name is never empty.
        const std::string name = aRequest.Path.substr(std::string_view("/listen/").size());
        // The stream exists before Open so the sink can capture it; on a refusal it is dropped
        // with the answer.
        auto stream = std::make_shared<TPLXHttpStream>(kListenBufferBytes);
        std::uint64_t id = 0;
        const auto opened = hub->Open(
            name, [stream](std::string_view aSamples) { return stream->Push(aSamples); }, id);
        switch (opened) {
        case TPLXListenHub::or_Opened:
            answer.Stream = std::move(stream);
            answer.ContentType = "application/octet-stream";
            answer.Headers = {{"X-Audio-Format", "s16le; rate=8000; channels=1"}};
            return answer;
        case TPLXListenHub::or_UnknownNetwork:
            answer.Refusal = Content("No such network.\n", "text/plain; charset=utf-8");
            answer.Refusal.Status = 404;
            return answer;
        case TPLXListenHub::or_NotListenable:
            answer.Refusal =
                Content("This network cannot be heard here.\n", "text/plain; charset=utf-8");
            answer.Refusal.Status = 403;
            return answer;
        // or_Full also covers a hub that was stopped, which the client sees as the same 503 below.
        case TPLXListenHub::or_Full:
            break;
        }
        answer.Refusal = Content("Too many listeners.\n", "text/plain; charset=utf-8");
        answer.Refusal.Status = 503;
        return answer;
    });
}

} // namespace plx
