// A context host whose server queue is a plain list: the records a parrot
// (or any context) queues are kept until the test hands them to a network,
// as the service's server-queue pass would.
#pragma once

#include <memory>
#include <vector>

#include "net/context_host.h"
#include "networks/network.h"
#include "protocol/server_commands.h"

namespace plx::test {

class TQueueContextHost : public TPLXSVCContextHost {
public:
    std::uint32_t GetNextUniqCounter() override { return ++f_Counter; }
    void ContextInfo(TPLXSVCWrkCtx*, std::string_view) override {}
    void ContextError(TPLXSVCWrkCtx*, std::string_view) override {}
    void Fifo(std::string_view) override {}
    void ServQueue_DisconnectClient(TPLXSVCWrkCtx*, TPLXSVCWorker*) override {}
    void ServQueue_HandshakeClient(TPLXSVCWrkCtx*) override {}
    void ServQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord, bool) override {
        Records.push_back(std::move(aRecord));
    }
    std::int32_t LogClientLevel() const override { return 0; }
    TTick32 ClientHandshakeTimeoutTicks() const override { return 10000; }
    TTick32 ClientActivityTimeoutTicks() const override { return 60000; }

    // Hands every queued record to the network of its context, in order.
    void Deliver() {
        std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> records;
        records.swap(Records);
        for (auto& rec : records) {
            auto* ctx = static_cast<TPLXSVCContext*>(rec->nqr_Context);
            ctx->Network()->NetQueuePush(std::move(rec));
        }
    }

    std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> Records;

private:
    std::uint32_t f_Counter = 0;
};

} // namespace plx::test
