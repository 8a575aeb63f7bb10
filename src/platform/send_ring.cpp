// The per-thread send ring over liburing.
#include "platform/send_ring.h"

#include <cerrno>
#include <liburing.h>
#include <sys/socket.h>

namespace plx::sockets {

struct TSendRing::TImpl {
    io_uring Ring{};
    bool Open = false;
    ~TImpl() {
        if (Open)
            io_uring_queue_exit(&Ring);
    }
};

namespace {

// Submission and completion queues; a submission never holds more sends than
// the completion queue has room for.
constexpr unsigned kCompletionEntries = 2 * TSendRing::kCapacity;

bool OpenRing(io_uring& aRing) {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = kCompletionEntries;
    if (io_uring_queue_init_params(TSendRing::kCapacity, &aRing, &params) == 0)
        return true;
    // Kernels before 6.1 know neither single-issuer nor deferred task work.
    params = io_uring_params{};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    return io_uring_queue_init_params(TSendRing::kCapacity, &aRing, &params) == 0;
}

} // namespace

TSendRing* TSendRing::ForThisThread() {
    thread_local bool tried = false;
    thread_local std::unique_ptr<TSendRing> ring;
    if (!tried) {
        tried = true;
        auto impl = std::make_unique<TImpl>();
        impl->Open = OpenRing(impl->Ring);
        if (impl->Open)
            ring.reset(new TSendRing(std::move(impl)));
    }
    return ring.get();
}

TSendRing::TSendRing(std::unique_ptr<TImpl> aImpl) : f_Impl(std::move(aImpl)) {}

TSendRing::~TSendRing() = default;

bool TSendRing::Prepare(int aSocket, const void* aData, std::size_t aLen, std::uint32_t aIndex) {
    if (Full())
        return false;
    io_uring_sqe* sqe = io_uring_get_sqe(&f_Impl->Ring);
    if (sqe == nullptr)
        return false;
    io_uring_prep_send(sqe, aSocket, aData, aLen, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The completion names the position; the caller's index is looked up.
    io_uring_sqe_set_data64(sqe, f_Indexes.size());
    f_Indexes.push_back(aIndex);
    return true;
}

void TSendRing::SubmitRaw(TDoneFn aDone, void* aCtx) {
    if (f_Indexes.empty())
        return;
    io_uring& ring = f_Impl->Ring;
    const std::size_t expected = f_Indexes.size();
    std::size_t submitted = 0;
    int error = 0;
    while (submitted < expected) {
        const int n = io_uring_submit_and_get_events(&ring);
        if (n == -EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? -n : EIO;
            break;
        }
        submitted += static_cast<std::size_t>(n);
    }
    // A position whose result was reported is marked in f_Indexes, so that
    // a frame's submission allocates nothing.
    constexpr std::uint32_t kReported = UINT32_MAX;
    std::size_t collected = 0;
    while (collected < submitted) {
        io_uring_cqe* cqe = nullptr;
        // Non-blocking sends complete during the submission; the wait only
        // covers one the kernel chose to finish on its own worker.
        int err = io_uring_peek_cqe(&ring, &cqe);
        if (err == -EAGAIN)
            err = io_uring_wait_cqe(&ring, &cqe);
        if (err == -EINTR)
            continue;
        if (err < 0 || cqe == nullptr) {
            error = err < 0 ? -err : EIO;
            break;
        }
        const std::uint64_t position = io_uring_cqe_get_data64(cqe);
        const int res = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        if (position >= expected || f_Indexes[position] == kReported)
            continue; // not one of ours: cannot happen, ignored
        const std::uint32_t index = f_Indexes[position];
        f_Indexes[position] = kReported;
        ++collected;
        if (res >= 0)
            aDone(aCtx, index, res, 0);
        else
            aDone(aCtx, index, 0, -res);
    }
    if (error != 0) {
        // Sends the kernel did not take, or whose results never came, are
        // reported as failed; the ring is given up, so that nothing left in
        // it is ever sent later.
        for (std::size_t i = 0; i < expected; ++i)
            if (f_Indexes[i] != kReported)
                aDone(aCtx, f_Indexes[i], 0, error);
        f_Broken = true;
    }
    f_Indexes.clear();
}

} // namespace plx::sockets
