// The status endpoint's HTTP server, on cpp-httplib.
#include "status/status_http.h"

#include <httplib.h>

#include <chrono>

#include "net/status_counters.h"
#include "platform/sockets.h"
#include "status/status_page.h"
#include "status/status_render.h"

namespace plx {

namespace {

// A request waits at most this long for a snapshot fresher than a second.
constexpr TTick32 kFreshAgeMs = 1000;
constexpr TTick32 kFreshWaitMs = 1000;
// How long Start waits for the library's accept loop to run.
constexpr TTick32 kStartWaitMs = 5000;

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
// would let a second daemon share a port that is already in use.
void StatusSocketOptions(socket_t aSocket) {
    sockets::SetReuseAddr(aSocket, true);
}

bool IsNumericAddress(const std::string& aAddress) {
    return aAddress.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
}

} // namespace

TPLXStatusHttp::TPLXStatusHttp(const TPLXStatusParams& aParams, const TPLXStatusHttpLimits& aLimits)
    : f_Params(aParams), f_Limits(aLimits), f_Server(std::make_unique<httplib::Server>()) {
    if (!IsNumericAddress(f_Params.sts_Address))
        throw EPLXStatusEndpointError("StatusAddress \"" + f_Params.sts_Address +
                                      "\" in section [Status] is not a numeric address");
    httplib::Server& s = *f_Server;
    s.set_socket_options(StatusSocketOptions);
    s.set_payload_max_length(f_Limits.PayloadMaxBytes);
    s.set_read_timeout(f_Limits.ReadTimeoutSeconds, 0);
    s.set_write_timeout(f_Limits.WriteTimeoutSeconds, 0);
    s.set_keep_alive_max_count(f_Limits.KeepAliveMaxCount);
    s.set_keep_alive_timeout(f_Limits.KeepAliveTimeoutSeconds);
    const std::size_t threads = f_Limits.Threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    Route();
    if (!s.bind_to_port(f_Params.sts_Address, f_Params.sts_Port))
        throw EPLXStatusEndpointError(
            "StatusPort " + std::to_string(f_Params.sts_Port) + " on StatusAddress " +
            f_Params.sts_Address +
            " in section [Status] cannot be opened (port in use or address not on this host)");
}

TPLXStatusHttp::~TPLXStatusHttp() {
    Stop();
}

std::string TPLXStatusHttp::Url() const {
    const bool v6 = f_Params.sts_Address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + f_Params.sts_Address + "]" : f_Params.sts_Address;
    return "http://" + host + ":" + std::to_string(f_Params.sts_Port) + "/";
}

void TPLXStatusHttp::Start(std::shared_ptr<TPLXStatusBoard> aBoard) {
    if (f_Thread.joinable())
        return;
    f_Board = std::move(aBoard);
    f_Thread = std::thread([this] { f_Server->listen_after_bind(); });
    // The library ignores a stop that comes before its loop runs; wait for
    // the loop so that an early Stop cannot leave the thread unjoinable.
    const TTick32 start = plxGetTick32();
    while (!f_Server->is_running() && TickElapsed(plxGetTick32(), start) < kStartWaitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TPLXStatusHttp::Stop() {
    f_Server->stop();
    if (f_Thread.joinable())
        f_Thread.join();
}

std::string TPLXStatusHttp::JsonOf(const std::shared_ptr<const TPLXStatusSnapshot>& aSnapshot) {
    std::lock_guard<std::mutex> lock(f_JsonLock);
    if (!f_JsonSnapshot || f_JsonSnapshot != aSnapshot) {
        f_Json = PLXStatusJson(aSnapshot.get());
        f_JsonSnapshot = aSnapshot;
    }
    return f_Json;
}

void TPLXStatusHttp::Route() {
    httplib::Server& s = *f_Server;
    const std::size_t maxHeaders = f_Limits.HeaderMaxCount;
    // Before any route: only GET, and a bounded number of headers.
    s.set_pre_routing_handler([maxHeaders](const httplib::Request& aReq, httplib::Response& aRes) {
        if (aReq.method != "GET") {
            aRes.status = 405;
            aRes.set_header("Allow", "GET");
            aRes.set_content("Only GET is allowed.\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (aReq.headers.size() > maxHeaders) {
            aRes.status = 431;
            aRes.set_content("Too many header fields.\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        aRes.set_header("Cache-Control", "no-store");
        aRes.set_header("X-Content-Type-Options", "nosniff");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/status.json", [this](const httplib::Request&, httplib::Response& aRes) {
        const auto snap = f_Board->Fresh(kFreshAgeMs, kFreshWaitMs);
        aRes.set_content(JsonOf(snap), "application/json; charset=utf-8");
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& aRes) {
        const auto snap = f_Board->Fresh(kFreshAgeMs, kFreshWaitMs);
        aRes.set_content(PLXStatusMetrics(PLXStatusCounters(), snap.get()),
                         "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& aRes) {
        aRes.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; "
                        "style-src 'unsafe-inline'; connect-src 'self'");
        const std::string_view page = PLXStatusPageHtml();
        aRes.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    });
}

} // namespace plx
