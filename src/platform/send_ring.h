// Many non-blocking sends to different sockets handed to the kernel with one
// system call (an io_uring submission ring), for the fan-out of one relayed
// frame: a relaying thread that sends a frame to a hundred listeners enters
// the kernel once instead of a hundred times.
//
// Every send is non-blocking (MSG_DONTWAIT): the kernel tries it at once and
// reports what the socket took, exactly as send() would, including a short
// count or EAGAIN for a full socket. Submit() returns only after every
// prepared send has its result, so the data and the socket number only need
// to stay valid until then.
//
// One ring per thread, created on the thread's first use (ForThisThread) and
// used by that thread alone. Where the kernel or a sandbox refuses rings
// (an old kernel, a seccomp filter) ForThisThread gives nullptr and callers
// send one by one as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plx::sockets {

class TSendRing {
public:
    // Sends one submission can hold.
    static constexpr unsigned kCapacity = 256;

    // The calling thread's ring, or nullptr where rings are not available
    // (the refusal is remembered: the thread does not ask again).
    static TSendRing* ForThisThread();

    ~TSendRing();
    TSendRing(const TSendRing&) = delete;
    TSendRing& operator=(const TSendRing&) = delete;

    // Sends prepared and not yet submitted.
    std::size_t Pending() const { return f_Indexes.size(); }
    // Full, or given up after a failed submission (then nothing is
    // prepared any more).
    bool Full() const { return f_Broken || f_Indexes.size() >= kCapacity; }
    // Prepares one send of aLen bytes at aData to aSocket, reported under
    // aIndex (below UINT32_MAX). False when the ring is full (nothing
    // prepared).
    bool Prepare(int aSocket, const void* aData, std::size_t aLen, std::uint32_t aIndex);
    // Submits the prepared sends and waits for all their results; for each
    // calls aDone(index, count, error): the count the socket took when error
    // is 0, else 0 and the errno. When the submission itself fails every
    // send it did not take is reported with that error, and the ring takes
    // no more sends.
    template <typename TDone> void Submit(TDone aDone) { SubmitRaw(&CallDone<TDone>, &aDone); }

private:
    using TDoneFn = void (*)(void* aCtx, std::uint32_t aIndex, std::int64_t aCount, int aError);
    template <typename TDone>
    static void CallDone(void* aCtx, std::uint32_t aIndex, std::int64_t aCount, int aError) {
        (*static_cast<TDone*>(aCtx))(aIndex, aCount, aError);
    }
    struct TImpl;
    explicit TSendRing(std::unique_ptr<TImpl> aImpl);
    void SubmitRaw(TDoneFn aDone, void* aCtx);

    std::unique_ptr<TImpl> f_Impl;
    std::vector<std::uint32_t> f_Indexes; // prepared, in submission order
    bool f_Broken = false;
};

} // namespace plx::sockets
