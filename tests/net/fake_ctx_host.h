// A stand-in for the service as seen by work contexts: hands out keys,
// records log lines and disconnect requests, and serves fixed settings.
// Thread-safe, since contexts may log or queue from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/svc_ctx_host.h"

namespace plx::test {

class TFakeContextHost : public TPLXSVCContextHost {
public:
    std::uint32_t GetNextUniqCounter() override { return ++f_Uniq; }
    void ContextInfo(TPLXSVCWrkCtx*, std::string_view aText) override { Fifo(aText); }
    void ContextError(TPLXSVCWrkCtx*, std::string_view aText) override {
        Fifo("ERROR: " + std::string(aText));
    }
    void Fifo(std::string_view aText) override {
        std::lock_guard lock(f_Lock);
        f_Lines.emplace_back(aText);
    }
    void ServQueue_DisconnectClient(TPLXSVCWrkCtx* aContext, TPLXSVCWorker* aWorker) override {
        std::lock_guard lock(f_Lock);
        f_Disconnected.push_back({aContext, aWorker});
    }
    void ServQueue_HandshakeClient(TPLXSVCWrkCtx* aContext) override {
        std::lock_guard lock(f_Lock);
        f_Handshakes.push_back(aContext);
    }
    std::int32_t LogClientLevel() const override { return f_LogClientLevel; }
    TTick32 ClientHandshakeTimeoutTicks() const override { return f_HandshakeTimeout; }
    TTick32 ClientActivityTimeoutTicks() const override { return f_ActivityTimeout; }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(f_Lock);
        return f_Lines;
    }

    struct TDisconnect {
        TPLXSVCWrkCtx* Context;
        TPLXSVCWorker* Worker;
    };
    std::vector<TDisconnect> Disconnected() const {
        std::lock_guard lock(f_Lock);
        return f_Disconnected;
    }

    std::int32_t f_LogClientLevel = 5;
    TTick32 f_HandshakeTimeout = 10000;
    TTick32 f_ActivityTimeout = 60000;

private:
    mutable std::mutex f_Lock;
    std::uint32_t f_Uniq = 0;
    std::vector<std::string> f_Lines;
    std::vector<TDisconnect> f_Disconnected;
    std::vector<TPLXSVCWrkCtx*> f_Handshakes;
};

} // namespace plx::test
