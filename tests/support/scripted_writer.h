// A socket writer whose sends follow a script instead of a socket, for the
// writer tests: partial sends, would-block and errors on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include <sys/uio.h>

#include "net/socket_writer.h"

namespace plx::test {

// Scripted sends: each flush takes the next step (a byte count to accept,
// capped at what is offered, or an errno); without a step everything is
// accepted. Accepted bytes are recorded in order.
template <class TWriter> class TScripted : public TWriter {
public:
    using TWriter::TWriter;

    void Accept(std::int64_t aCount) { f_Steps.push_back({aCount, 0}); }
    void Refuse(int aError) { f_Steps.push_back({0, aError}); }

    std::string f_Sent;

protected:
    TSocketIoResult SendToSocket(const char* aData, std::int32_t aLen) override {
        TSocketIoResult step{aLen, 0};
        if (!f_Steps.empty()) {
            step = f_Steps.front();
            f_Steps.pop_front();
        }
        if (step.error != 0)
            return {0, step.error};
        step.count = std::min<std::int64_t>(step.count, aLen);
        f_Sent.append(aData, static_cast<std::size_t>(step.count));
        ++f_Sends;
        return step;
    }
    // A gathered send follows the same script over the pieces joined.
    TSocketIoResult SendVToSocket(const struct iovec* aPieces, int aCount) override {
        std::string joined;
        for (int i = 0; i < aCount; ++i)
            joined.append(static_cast<const char*>(aPieces[i].iov_base), aPieces[i].iov_len);
        ++f_GatheredSends;
        return SendToSocket(joined.data(), static_cast<std::int32_t>(joined.size()));
    }

public:
    int f_Sends = 0;
    int f_GatheredSends = 0;

private:
    std::deque<TSocketIoResult> f_Steps;
};

} // namespace plx::test
