// The waiter: the one blocking primitive of every long-running thread.
//
// A thread registers a small, fixed set of sockets ("resources"), says for
// each which readiness it wants (read, write, accept, connect), and waits until
// one becomes ready, another thread interrupts it, or a timeout passes. One
// ready resource is served per wait, through the owner's handlers. A waiter
// with no resources is an interruptible sleep.
//
// TWaiter2Base keeps the dense table of resources and the checks; the variant
// (TWaiter2Poll, on a kernel readiness set with an eventfd as the interrupt) supplies the
// readiness mechanism; TWaiter2Socket is what users create.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace plx {

// Wait flags, and the same bits for the readiness that occurred. Valid wait
// combinations: 0, 1, 2, 3, 4, 8.
enum : std::uint8_t {
    wtf_None = 0,
    wtf_Read = 1,    // data can be received, or the peer closed
    wtf_Write = 2,   // data can be sent
    wtf_Accept = 4,  // a listening socket has a pending connection
    wtf_Connect = 8, // an outgoing connect completed (successfully or not)
};

// Result of WaitForHandler and WaitFor.
enum TWaiter2Result : std::uint8_t {
    w2r_Timeout = 0,
    w2r_Ready = 1,       // a resource was ready and its handlers ran
    w2r_Interrupted = 2, // SetInterrupt was called
    w2r_Failed = 3,      // the wait itself failed; see LastWaitErrorCode()
};

inline constexpr std::uint32_t kWaiterInfinite = 0xFFFFFFFFu;
// Largest finite timeout: just under 24 hours.
inline constexpr std::uint32_t kWaiterMaxTimeout = 86390000u;

class EWaiterException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
#define PLX_WAITER_EXCEPTION(name)                                                                 \
    class name : public EWaiterException {                                                         \
    public:                                                                                        \
        using EWaiterException::EWaiterException;                                                  \
    }
PLX_WAITER_EXCEPTION(EWaiterIndexOutOfRange);
PLX_WAITER_EXCEPTION(EWaiterTooLargeTime);
PLX_WAITER_EXCEPTION(EWaiterResourceIsNULL);
PLX_WAITER_EXCEPTION(EWaiterResourcesNotMatch);
PLX_WAITER_EXCEPTION(EWaiterNoFreeResources);
PLX_WAITER_EXCEPTION(EWaiterTooManyResources);
PLX_WAITER_EXCEPTION(EWaiterInvalidWaitFlags);
#undef PLX_WAITER_EXCEPTION

// One registered socket. Allocated and freed by the waiter; the owner reads
// it and may set wtr_BadMarker and OccurredEventsFlags.
struct TWaiter2Resource {
    virtual ~TWaiter2Resource() = default;

    void* Context = nullptr; // the owner's object for this socket
    // The socket waited on; the owner sets it to kNoSocket when it closed the
    // socket before unregistering the resource.
    TSocketHandle Socket = sockets::kNoSocket;
    std::int32_t InternalIndex = 0;       // slot 1..Count(); slot 0 is the interrupt
    std::uint8_t wtr_BadMarker = 0;       // set by the owner: scheduled for removal
    std::uint8_t wtr_LastWaiterFlags = 0; // wait flags last applied by SetWaitMode
    std::uint8_t OccurredEventsFlags = 0; // the owner's; the waiter never writes it
};

struct TWaiter2HandlerParams {
    TWaiter2Resource* w2hp_Resource = nullptr; // the ready resource (not set for the start handler)
    void* w2hp_WaiterContext = nullptr;        // from w2wp_WaiterContext
    std::int32_t w2hp_PassNumber = 0;          // counts down from w2hp_PassTotal - 1 to 0
    std::int32_t w2hp_PassTotal = 0;
    std::uint8_t w2hp_EventFlags = 0; // readiness that occurred, in wait-flag bits
};

// Handlers are called on the waiting thread; they may throw, and the
// exception leaves WaitForHandler unchanged.
using TWaiter2StartHandler = void (*)(TWaiter2HandlerParams* aParams);
using TWaiter2IterHandler = void (*)(TWaiter2HandlerParams* aParams);

struct TWaiter2WaitParams {
    TWaiter2StartHandler w2wp_StartHandler = nullptr; // once, before the events are read
    TWaiter2IterHandler w2wp_IterHandler = nullptr;   // once per pass
    void* w2wp_WaiterContext = nullptr;
    std::uint32_t w2wp_TimeoutTicks = kWaiterInfinite; // ms; at most kWaiterMaxTimeout
    std::int32_t w2wp_PassTotal = 1;
};

// Dense table of resources; slot 0 holds the interrupt's pseudo-resource.
//
// Thread contract: the owning thread alone registers, unregisters, sets modes
// and waits; SetInterrupt() alone may be called from any thread.
class TWaiter2Base {
public:
    virtual ~TWaiter2Base();
    TWaiter2Base(const TWaiter2Base&) = delete;
    TWaiter2Base& operator=(const TWaiter2Base&) = delete;

    // Adds a resource in the next slot. No readiness is selected yet: follow
    // with SetWaitMode. Raises EWaiterNoFreeResources when full.
    TWaiter2Resource* RegisterResource(void* aContext, TSocketHandle aSocket);
    // Removes the resource; later resources move down one slot, keeping order.
    void UnregisterResource(TWaiter2Resource* aResource);
    // External indexes count from 0 (slot = index + 1).
    void UnregisterResourceByIdx(std::int32_t aExternalIndex);
    TWaiter2Resource* GetResource(std::int32_t aExternalIdx) const;

    void VerifyResource(const TWaiter2Resource* aResource) const;
    static void VerifyWaitFlags(std::uint8_t aFlags);

    virtual void SetWaitMode(TWaiter2Resource* aResource, std::uint8_t aWaiterFlags) = 0;
    virtual std::uint8_t WaitForHandler(const TWaiter2WaitParams& aParams) = 0;
    // Interruptible sleep; only while no resource is registered
    // (EWaiterTooManyResources otherwise).
    std::uint8_t WaitFor(std::uint32_t aTimeout);
    // Any thread: the current or next wait returns w2r_Interrupted. Latched:
    // one wait consumes it.
    virtual void SetInterrupt() = 0;
    // Clears a pending interrupt without waiting.
    virtual void Reset() = 0;

    std::int32_t Count() const { return f_Count; }
    std::int32_t Capacity() const { return f_Capacity; }
    std::int32_t MaxCapacity() const { return f_MaxCapacity; }
    std::int32_t LastWaitErrorCode() const { return f_LastWaitErrorCode; }

protected:
    // aMaxCapacity 0 means no limit of the variant (1,000,000).
    TWaiter2Base(std::int32_t aWishedCapacity, std::int32_t aMaxCapacity);

    virtual std::unique_ptr<TWaiter2Resource> NewResource() = 0;
    // Slot hooks of the variant, called as the table changes.
    virtual void PrepareSlot(std::int32_t /*aIndex*/) {}
    virtual void ReleaseSlot(std::int32_t /*aIndex*/) {}
    virtual void MoveSlotDown(std::int32_t /*aIndex*/) {}
    virtual void ClearSlot(std::int32_t /*aIndex*/) {}

    void CheckTimeout(std::uint32_t aTimeout) const;
    TWaiter2Resource* Slot(std::int32_t aIndex) const { return f_IntObjs[aIndex].get(); }

    std::int32_t f_MaxCapacity;
    std::int32_t f_Capacity;
    std::int32_t f_Count = 0;
    std::int32_t f_LastWaitErrorCode = 0;
    std::vector<std::unique_ptr<TWaiter2Resource>> f_IntObjs; // f_Capacity + 1 slots

private:
    void RemoveSlot(std::int32_t aIndex);
};

// The waiter on a kernel readiness set (epoll): the sockets stay in the set
// between waits, so a wait costs what is ready, not what is registered.
// Readiness is level-triggered: a resource is reported
// on every wait while its condition holds (unread data, room to send, a
// pending connection), so owners act on it or change its wait flags. Among
// several ready resources the one after the last served comes first
// (round-robin), so a resource that is always ready cannot starve the others;
// a pending interrupt always comes before any resource.
//
// Thread contract as for TWaiter2Base.
class TWaiter2Poll : public TWaiter2Base {
public:
    // The most resources one waiter drives: a worker's 63 contexts (the
    // interrupt is an eventfd beside them).
    static constexpr std::int32_t kMaxResources = 63;

    explicit TWaiter2Poll(std::int32_t aWishedCapacity);
    ~TWaiter2Poll() override;

    void SetWaitMode(TWaiter2Resource* aResource, std::uint8_t aWaiterFlags) override;
    std::uint8_t WaitForHandler(const TWaiter2WaitParams& aParams) override;
    void SetInterrupt() override;
    void Reset() override;

protected:
    struct TPollResource : TWaiter2Resource {
        std::uint16_t PollMask = 0; // the poll mask last applied; 0 when none
    };

    std::unique_ptr<TWaiter2Resource> NewResource() override;
    void PrepareSlot(std::int32_t aIndex) override;
    void ReleaseSlot(std::int32_t aIndex) override;
    void MoveSlotDown(std::int32_t aIndex) override;
    void ClearSlot(std::int32_t aIndex) override;

private:
    void ApplyPollMask(TPollResource& aResource, std::uint16_t aMask);
    std::int32_t NextReadySlot() const;
    void ServeSlot(std::int32_t aSlot, const TWaiter2WaitParams& aParams);

    TEventManual f_ExtEvent;
    sockets::TPollSet f_Set; // tokens: the resource, nullptr for the interrupt
    // Readiness bits of the last wait, parallel to f_IntObjs (slot 0: the
    // interrupt, reported through a null token instead).
    std::vector<std::uint16_t> f_REvents;
    std::int32_t f_LastServed = 0; // slot served by the last wait; the next scan starts after it
};

// The waiter all users create.
class TWaiter2Socket final : public TWaiter2Poll {
public:
    explicit TWaiter2Socket(std::int32_t aWishedCapacity) : TWaiter2Poll(aWishedCapacity) {}
};

} // namespace plx
