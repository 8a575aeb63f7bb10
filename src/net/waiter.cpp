// The waiter's resource table and its readiness-set variant.
#include "net/waiter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>

namespace plx {

namespace {

constexpr std::int32_t kNoVariantLimit = 1000000;

// Poll mask for each valid combination of wait flags, by the low four bits;
// 0xFFFF marks an invalid combination. Hang-up and errors are always reported.
constexpr std::uint16_t kInvalidMask = 0xFFFF;
constexpr std::uint16_t kCloseMask = sockets::spoll_RdHup;
constexpr std::uint16_t kPollMasks[16] = {
    kCloseMask,                                          // 0: close only
    sockets::spoll_In | kCloseMask,                      // 1: read
    sockets::spoll_Out | kCloseMask,                     // 2: write
    sockets::spoll_In | sockets::spoll_Out | kCloseMask, // 3: read and write
    sockets::spoll_In,                                   // 4: accept
    kInvalidMask,
    kInvalidMask,
    kInvalidMask,                    // 5..7
    sockets::spoll_Out | kCloseMask, // 8: connect
    kInvalidMask,
    kInvalidMask,
    kInvalidMask,
    kInvalidMask,
    kInvalidMask,
    kInvalidMask,
    kInvalidMask, // 9..15
};

std::uint16_t PollMaskOf(std::uint8_t aFlags) {
    return kPollMasks[aFlags & 0x0F];
}

// Reported poll bits back into wait-flag bits, read in the light of what the
// resource waits for: a pending connection, a completed connect (including a
// failed one) and plain data each have their own bit; a close is reported as
// read.
std::uint8_t EventFlagsOf(std::uint8_t aWaitFlags, std::uint16_t aPolled) {
    constexpr std::uint16_t kClosed =
        sockets::spoll_RdHup | sockets::spoll_Hup | sockets::spoll_Err | sockets::spoll_Nval;
    std::uint8_t flags = 0;
    if (aWaitFlags == wtf_Accept) {
        if (aPolled & sockets::spoll_In)
            flags |= wtf_Accept;
    } else if (aWaitFlags == wtf_Connect) {
        if (aPolled & (sockets::spoll_Out | sockets::spoll_Err | sockets::spoll_Hup))
            return wtf_Connect;
    } else {
        if (aPolled & sockets::spoll_In)
            flags |= wtf_Read;
        if (aPolled & sockets::spoll_Out)
            flags |= wtf_Write;
    }
    if (aPolled & kClosed)
        flags |= wtf_Read;
    return flags;
}

std::string HexByte(std::uint8_t aValue) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%2.2X", static_cast<unsigned>(aValue));
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------
// TWaiter2Base

TWaiter2Base::TWaiter2Base(std::int32_t aWishedCapacity, std::int32_t aMaxCapacity)
    : f_MaxCapacity(aMaxCapacity > 0 ? aMaxCapacity : kNoVariantLimit),
      f_Capacity(std::clamp(aWishedCapacity, 0, f_MaxCapacity)),
      f_IntObjs(static_cast<std::size_t>(f_Capacity) + 1) {}

TWaiter2Base::~TWaiter2Base() = default;

TWaiter2Resource* TWaiter2Base::RegisterResource(void* aContext, TSocketHandle aSocket) {
    const std::int32_t index = f_Count + 1;
    if (index > f_Capacity)
        throw EWaiterNoFreeResources("No free wait resources");
    std::unique_ptr<TWaiter2Resource> resource = NewResource();
    resource->Context = aContext;
    resource->Socket = aSocket;
    resource->InternalIndex = index;
    TWaiter2Resource* result = resource.get();
    f_IntObjs[index] = std::move(resource);
    f_Count = index;
    PrepareSlot(index);
    return result;
}

void TWaiter2Base::UnregisterResource(TWaiter2Resource* aResource) {
    VerifyResource(aResource);
    if (aResource->InternalIndex == 0)
        throw EWaiterIndexOutOfRange("Index out of range");
    RemoveSlot(aResource->InternalIndex);
}

void TWaiter2Base::UnregisterResourceByIdx(std::int32_t aExternalIndex) {
    if (aExternalIndex < 0 || aExternalIndex >= f_Count)
        throw EWaiterIndexOutOfRange("Index out of range");
    RemoveSlot(aExternalIndex + 1);
}

void TWaiter2Base::RemoveSlot(std::int32_t aIndex) {
    ReleaseSlot(aIndex);
    f_IntObjs[aIndex].reset();
    for (std::int32_t j = aIndex; j < f_Count; ++j) {
        f_IntObjs[j] = std::move(f_IntObjs[j + 1]);
        f_IntObjs[j]->InternalIndex = j;
        MoveSlotDown(j);
    }
    f_IntObjs[f_Count].reset();
    ClearSlot(f_Count);
    --f_Count;
}

TWaiter2Resource* TWaiter2Base::GetResource(std::int32_t aExternalIdx) const {
    if (aExternalIdx < 0 || aExternalIdx >= f_Count)
        throw EWaiterIndexOutOfRange("Index out of range");
    return Slot(aExternalIdx + 1);
}

void TWaiter2Base::VerifyResource(const TWaiter2Resource* aResource) const {
    if (!aResource)
        throw EWaiterResourceIsNULL("Resource is null");
    if (aResource->InternalIndex < 0 || aResource->InternalIndex > f_Count)
        throw EWaiterIndexOutOfRange("Index out of range");
    if (Slot(aResource->InternalIndex) != aResource)
        throw EWaiterResourcesNotMatch("Resources not match");
}

void TWaiter2Base::VerifyWaitFlags(std::uint8_t aFlags) {
    if (PollMaskOf(aFlags) == kInvalidMask)
        throw EWaiterInvalidWaitFlags("Invalid wait flags: " + HexByte(aFlags));
}

void TWaiter2Base::CheckTimeout(std::uint32_t aTimeout) const {
    if (aTimeout != kWaiterInfinite && aTimeout > kWaiterMaxTimeout)
        throw EWaiterTooLargeTime("Timeout is too large: " + std::to_string(aTimeout));
}

std::uint8_t TWaiter2Base::WaitFor(std::uint32_t aTimeout) {
    if (f_Count > 0)
        throw EWaiterTooManyResources("Too many resources");
    TWaiter2WaitParams params;
    params.w2wp_TimeoutTicks = aTimeout;
    params.w2wp_PassTotal = 1;
    return WaitForHandler(params);
}

// ---------------------------------------------------------------------------
// TWaiter2Poll

TWaiter2Poll::TWaiter2Poll(std::int32_t aWishedCapacity)
    : TWaiter2Base(aWishedCapacity, kMaxResources),
      f_REvents(static_cast<std::size_t>(f_Capacity) + 1) {
    if (int err = f_ExtEvent.Open())
        throw EWaiterException(sockets::ErrorText(err));
    if (int err = f_Set.Open())
        throw EWaiterException(sockets::ErrorText(err));
    if (int err = f_Set.Add(f_ExtEvent.Handle(), sockets::spoll_In, nullptr))
        throw EWaiterException(sockets::ErrorText(err));
    f_IntObjs[0] = std::make_unique<TPollResource>();
}

TWaiter2Poll::~TWaiter2Poll() = default;

std::unique_ptr<TWaiter2Resource> TWaiter2Poll::NewResource() {
    return std::make_unique<TPollResource>();
}

// A new slot watches nothing until SetWaitMode selects a mask.
void TWaiter2Poll::PrepareSlot(std::int32_t aIndex) {
    f_REvents[aIndex] = 0;
}

void TWaiter2Poll::ReleaseSlot(std::int32_t aIndex) {
    const auto* resource = static_cast<const TPollResource*>(Slot(aIndex));
    // A resource whose socket the owner closed before unregistering it has
    // its Socket cleared by the owner: the close took it out of the set.
    if (resource != nullptr && resource->PollMask != 0 && resource->Socket >= 0)
        f_Set.Remove(resource->Socket);
    f_REvents[aIndex] = 0;
    // The resource that moves into this slot is the next in turn.
    if (f_LastServed == aIndex)
        f_LastServed = aIndex - 1;
}

void TWaiter2Poll::MoveSlotDown(std::int32_t aIndex) {
    f_REvents[aIndex] = f_REvents[aIndex + 1];
    // Keep the round-robin position on the same resource as it moves down.
    if (f_LastServed == aIndex + 1)
        f_LastServed = aIndex;
}

void TWaiter2Poll::ClearSlot(std::int32_t aIndex) {
    f_REvents[aIndex] = 0;
}

void TWaiter2Poll::SetWaitMode(TWaiter2Resource* aResource, std::uint8_t aWaiterFlags) {
    VerifyResource(aResource);
    if (aResource->InternalIndex == 0)
        throw EWaiterIndexOutOfRange("Index out of range");
    if (aWaiterFlags == aResource->wtr_LastWaiterFlags)
        return;
    // Checked before anything is stored, so a rejected combination leaves the
    // resource exactly as it was.
    VerifyWaitFlags(aWaiterFlags);
    auto* resource = static_cast<TPollResource*>(aResource);
    const std::uint16_t mask = PollMaskOf(aWaiterFlags);
    if (mask != resource->PollMask)
        ApplyPollMask(*resource, mask);
    aResource->wtr_LastWaiterFlags = aWaiterFlags;
}

void TWaiter2Poll::ApplyPollMask(TPollResource& aResource, std::uint16_t aMask) {
    if (aResource.PollMask == 0) {
        // Like an event selection, selecting readiness puts the socket into
        // non-blocking mode.
        if (int err = sockets::SetNonBlocking(aResource.Socket, true))
            throw EWaiterException(sockets::ErrorText(err));
        if (int err = f_Set.Add(aResource.Socket, aMask, &aResource))
            throw EWaiterException(sockets::ErrorText(err));
    } else if (int err = f_Set.Modify(aResource.Socket, aMask, &aResource)) {
        throw EWaiterException(sockets::ErrorText(err));
    }
    aResource.PollMask = aMask;
}

std::uint8_t TWaiter2Poll::WaitForHandler(const TWaiter2WaitParams& aParams) {
    CheckTimeout(aParams.w2wp_TimeoutTicks);
    // Slots move as resources leave, so the readiness of the last wait is
    // cleared everywhere rather than where it was reported.
    for (std::int32_t slot = 0; slot <= f_Count; ++slot)
        f_REvents[static_cast<std::size_t>(slot)] = 0;
    std::array<sockets::TPollReady, kMaxResources + 1> ready{};
    int count = 0;
    const int err =
        f_Set.Wait(ready.data(), static_cast<int>(ready.size()), aParams.w2wp_TimeoutTicks, count);
    if (err != 0) {
        f_LastWaitErrorCode = err;
        return w2r_Failed;
    }
    if (count == 0)
        return w2r_Timeout;
    bool interrupted = false;
    for (int i = 0; i < count; ++i) {
        const sockets::TPollReady& r = ready[static_cast<std::size_t>(i)];
        if (r.Token == nullptr) {
            interrupted = true;
            continue;
        }
        const std::int32_t slot = static_cast<TWaiter2Resource*>(r.Token)->InternalIndex;
        f_REvents[static_cast<std::size_t>(slot)] = r.REvents;
    }
    if (interrupted) {
        f_ExtEvent.Reset();
        return w2r_Interrupted;
    }
    const std::int32_t slot = NextReadySlot();
    if (slot == 0)
        return w2r_Timeout; // only unmapped readiness; treat as nothing happened
    ServeSlot(slot, aParams);
    return w2r_Ready;
}

// The first ready slot after the last one served, wrapping round.
std::int32_t TWaiter2Poll::NextReadySlot() const {
    for (std::int32_t step = 1; step <= f_Count; ++step) {
        const std::int32_t slot = (f_LastServed + step - 1) % f_Count + 1;
        const std::uint16_t polled = f_REvents[slot];
        if (polled != 0 && EventFlagsOf(Slot(slot)->wtr_LastWaiterFlags, polled) != 0)
            return slot;
    }
    return 0;
}

void TWaiter2Poll::ServeSlot(std::int32_t aSlot, const TWaiter2WaitParams& aParams) {
    f_LastServed = aSlot;
    TWaiter2HandlerParams hp;
    hp.w2hp_WaiterContext = aParams.w2wp_WaiterContext;
    hp.w2hp_PassTotal = aParams.w2wp_PassTotal;
    if (aParams.w2wp_StartHandler)
        aParams.w2wp_StartHandler(&hp);
    if (aSlot > f_Count)
        return; // the start handler removed it
    TWaiter2Resource* resource = Slot(aSlot);
    const std::uint8_t events = EventFlagsOf(resource->wtr_LastWaiterFlags, f_REvents[aSlot]);
    for (std::int32_t pass = aParams.w2wp_PassTotal - 1; pass >= 0; --pass) {
        hp.w2hp_PassNumber = pass;
        if (!aParams.w2wp_IterHandler)
            continue;
        hp.w2hp_EventFlags = events;
        hp.w2hp_Resource = resource;
        aParams.w2wp_IterHandler(&hp);
    }
}

void TWaiter2Poll::SetInterrupt() {
    f_ExtEvent.Signal();
}

void TWaiter2Poll::Reset() {
    f_ExtEvent.Reset();
}

} // namespace plx
