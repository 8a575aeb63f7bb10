// The HTTP server of the status endpoint: GET /status.json, GET /metrics
// and GET / (the status page), served on a thread of its own.
//
// Thread contract: the run path creates it before the service starts (the
// constructor binds the socket, so a port in use is a start-up error), then
// Start hands it the shared status board and starts the HTTP thread; Stop
// (or the destructor) ends it. The request handlers run on the library's
// small thread pool; they read only the board's published snapshot and the
// atomic counters, never protocol state, so a slow or hostile HTTP client
// can delay nobody but other HTTP clients.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "status/status_config.h"
#include "status/status_snapshot.h"

namespace httplib {
class Server;
}

namespace plx {

// The endpoint could not be opened; the text names the key at fault.
class EPLXStatusEndpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library limits, set explicitly.
struct TPLXStatusHttpLimits {
    std::size_t PayloadMaxBytes = 1024;
    std::size_t HeaderMaxCount = 64;
    int ReadTimeoutSeconds = 5;
    int WriteTimeoutSeconds = 5;
    std::size_t Threads = 2;
    std::size_t KeepAliveMaxCount = 100;
    int KeepAliveTimeoutSeconds = 5;
};

class TPLXStatusHttp {
public:
    // Binds aParams' address and port; raises EPLXStatusEndpointError naming
    // StatusAddress or StatusPort when that fails.
    explicit TPLXStatusHttp(const TPLXStatusParams& aParams,
                            const TPLXStatusHttpLimits& aLimits = {});
    ~TPLXStatusHttp();
    TPLXStatusHttp(const TPLXStatusHttp&) = delete;
    TPLXStatusHttp& operator=(const TPLXStatusHttp&) = delete;

    // Starts serving with the board; once only.
    void Start(std::shared_ptr<TPLXStatusBoard> aBoard);
    // Ends serving and joins the HTTP thread; idempotent.
    void Stop();

    // "http://address:port/" as bound.
    std::string Url() const;

private:
    void Route();
    // The JSON of a snapshot, rendered once per snapshot however many
    // requests ask for it (any request thread).
    std::string JsonOf(const std::shared_ptr<const TPLXStatusSnapshot>& aSnapshot);

    TPLXStatusParams f_Params;
    TPLXStatusHttpLimits f_Limits;
    std::unique_ptr<httplib::Server> f_Server;
    std::shared_ptr<TPLXStatusBoard> f_Board;
    std::mutex f_JsonLock;
    std::shared_ptr<const TPLXStatusSnapshot> f_JsonSnapshot;
    std::string f_Json;
    std::thread f_Thread;
};

} // namespace plx
