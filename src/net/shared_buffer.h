// An immutable, reference-counted block of output bytes: what many clients
// receive (lists, relayed frames, keep-alives, messages to all) is built once
// into one TSharedBuffer and every receiving writer queues a reference to it
// instead of a copy. The bytes never change after Make; the block is freed
// when the last reference goes, on whichever thread drops it.
//
// Thread contract: a TSharedBuffer value is used by one thread at a time, like
// any value; distinct values that refer to the same block may be copied,
// read and released on different threads at once (the count is atomic, the
// bytes are read-only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plx {

class TSharedBuffer {
public:
    TSharedBuffer() = default;
    // One allocation holding the count and a copy of aBytes. An empty
    // aBytes gives an empty (null) buffer.
    static TSharedBuffer Make(std::string_view aBytes);

    TSharedBuffer(const TSharedBuffer& aOther) noexcept;
    TSharedBuffer(TSharedBuffer&& aOther) noexcept : f_Block(aOther.f_Block) {
        aOther.f_Block = nullptr;
    }
    TSharedBuffer& operator=(const TSharedBuffer& aOther) noexcept;
    TSharedBuffer& operator=(TSharedBuffer&& aOther) noexcept;
    ~TSharedBuffer() { Release(); }

    bool Empty() const { return f_Block == nullptr; }
    std::size_t Size() const { return f_Block == nullptr ? 0 : f_Block->Size; }
    const char* Data() const;
    std::string_view View() const { return {Data(), Size()}; }
    // References to the block right now (0 for an empty buffer); for tests
    // and diagnostics, stale as soon as another thread copies or releases.
    std::uint32_t UseCount() const;
    // Drops this reference; the buffer is empty afterwards.
    void Reset() noexcept { Release(); }

private:
    struct TBlock {
        std::atomic<std::uint32_t> Refs;
        std::size_t Size;
    };
    void Release() noexcept;

    TBlock* f_Block = nullptr;
};

// rBuffer, made from aBytes the first time a receiver needs it: a send loop
// keeps one empty TSharedBuffer and calls this per receiver, so that a loop
// that finds nobody copies nothing and all others share one copy.
inline const TSharedBuffer& SharedOnce(TSharedBuffer& rBuffer, std::string_view aBytes) {
    if (rBuffer.Empty())
        rBuffer = TSharedBuffer::Make(aBytes);
    return rBuffer;
}

// How a queued shared buffer stands to the ones queued around it. A socket
// writer carries one client's stream; the buffers of kinds other than sk_Plain are
// the states of one thing that client keeps (its client list), each of which
// describes it whole or changes the one before it.
enum class TSharedKind : std::uint8_t {
    sk_Plain, // sent as queued (frames, messages, keep-alives)
    // A whole state (a full list), told from other whole states by its first
    // byte (its type). Queued, it makes an older one of its type and every
    // change queued before it obsolete: those that have not begun to go out
    // are dropped, so that a receiver that falls behind holds at most the
    // state it is sending and the newest.
    sk_WholeState,
    // A change to the state before it (a difference list). It is dropped
    // with the whole states around it before it has begun: one queued behind
    // a dropped whole state would be applied to a state the receiver never
    // got, and one queued before a newer whole state is contained in it.
    sk_Change,
};

} // namespace plx
