// The HTTP endpoint of the status board: GET /status.json, GET /metrics and
// GET / (the status page), served by the event-driven TPLXHttpServer.
//
// Thread contract: the run path creates it before the service starts (the
// constructor binds the socket, so a port in use is a start-up error), then
// Start hands it the shared status board and starts serving; Stop (or the
// destructor) ends it. The routes run on the HTTP server's thread; they
// read only the board's published snapshot and the atomic counters, never
// protocol state, and never wait: a request is parked until the timer
// thread publishes a snapshot built after it arrived (at most a second). A
// slow or hostile HTTP client costs one connection slot and delays nobody.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "status/http_server.h"
#include "status/listen_hub.h"
#include "status/status_config.h"
#include "status/status_snapshot.h"

namespace plx {

// The endpoint could not be opened; the text names the key at fault.
class EPLXStatusEndpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The HTTP server's limits for the [Status] keys (the fixed ones keep
// their defaults).
TPLXHttpServerLimits PLXStatusHttpLimits(const TPLXStatusParams& aParams);

class TPLXStatusHttp {
public:
    // Binds aParams' address and port; raises EPLXStatusEndpointError naming
    // StatusAddress or StatusPort when that fails.
    explicit TPLXStatusHttp(const TPLXStatusParams& aParams);
    ~TPLXStatusHttp();
    TPLXStatusHttp(const TPLXStatusHttp&) = delete;
    TPLXStatusHttp& operator=(const TPLXStatusHttp&) = delete;

    // Starts serving with the board, and with the listening stream of each
    // network when aListen is given (GET /listen/<network name>); once only.
    void Start(std::shared_ptr<TPLXStatusBoard> aBoard,
               std::shared_ptr<TPLXListenHub> aListen = nullptr);
    // Ends serving; idempotent.
    void Stop();

    // "http://address:port/" as bound.
    std::string Url() const;

private:
    void Route();
    void RouteListening();
    // The current snapshot for a request that has waited aWaitedMs; aReady
    // false while the request should wait on for a newer one.
    std::shared_ptr<const TPLXStatusSnapshot> FreshSnapshot(TTick32 aWaitedMs, bool& aReady);
    // The JSON of a snapshot, rendered once per snapshot however many
    // requests ask for it (HTTP thread).
    std::string JsonOf(const std::shared_ptr<const TPLXStatusSnapshot>& aSnapshot);

    TPLXStatusParams f_Params;
    TPLXHttpServer f_Server;
    std::shared_ptr<TPLXStatusBoard> f_Board;
    std::shared_ptr<TPLXListenHub> f_Listen;
    std::mutex f_JsonLock;
    std::shared_ptr<const TPLXStatusSnapshot> f_JsonSnapshot;
    std::string f_Json;
    bool f_Started = false;
};

} // namespace plx
