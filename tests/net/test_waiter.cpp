// Waiter: capacity, checks, dense slots, interrupt, one ready resource per
// wait with fair turns, and the readiness reported for each kind of wait. All
// sockets are real loopback connections on ephemeral ports.
#include "net/waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace plx {
namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
TTcpSocket Listening(std::string& aPort) {
    // Binding to port "0" lets the system pick a free port; LocalAddress then reads back the one
    // it chose, and aPort receives it as text so that ConnectTcp can use it. The handle is wrapped
    // in TTcpSocket right after creation, before any later step can fail.
    TSocketHandle fd = sockets::kNoSocket;
    EXPECT_EQ(sockets::CreateTcp(sfam_IPv4, fd), 0);
    TTcpSocket sock(fd);
    EXPECT_EQ(sockets::Bind(fd, "127.0.0.1", "0"), 0);
    EXPECT_EQ(sockets::Listen(fd, 16), 0);
    TSockAddress local;
    EXPECT_EQ(sockets::LocalAddress(fd, local), 0);
    aPort = std::to_string(local.Port);
    return sock;
}

// A connected loopback pair: Near is the accepted end, Far the client end.
struct TPair {
    TTcpSocket Near;
    TTcpSocket Far;
};

// The client connects first. The listener is then polled for up to 5000 ms, so that Accept has a
// pending connection to take. Only the accepted and client ends are returned in the pair.
TPair MakePair() {
    std::string port;
    TTcpSocket listener = Listening(port);
    TSocketHandle far = sockets::kNoSocket;
    EXPECT_EQ(sockets::ConnectTcp("127.0.0.1", port, far), 0);
    TPair pair;
    pair.Far = TTcpSocket(far);
    int ready = 0;
    // Readable on a listening socket means a connection is waiting to be accepted.
    sockets::TSockPollEntry entry{listener.Handle(), sockets::spoll_In, 0};
    EXPECT_EQ(sockets::Poll(&entry, 1, 5000, ready), 0);
    TSocketHandle near = sockets::kNoSocket;
    EXPECT_EQ(sockets::Accept(listener.Handle(), near), 0);
    pair.Near = TTcpSocket(near);
    return pair;
}

// Because ASSERT_* is used inside a void helper, a failure ends only this helper; the calling test
// carries on.
void SendByte(const TTcpSocket& aSock) {
    std::size_t sent = 0;
    ASSERT_EQ(sockets::Send(aSock.Handle(), "x", 1, sent), 0);
    ASSERT_EQ(sent, 1u);
}

// Waits until the near end of the pair has data, so that a following
// zero-timeout wait sees it.
void AwaitReadable(const TTcpSocket& aSock) {
    // A 5000 ms poll with ready == 1 shows that the single entry has data before the test asks the
    // waiter with a zero timeout.
    int ready = 0;
    sockets::TSockPollEntry entry{aSock.Handle(), sockets::spoll_In, 0};
    ASSERT_EQ(sockets::Poll(&entry, 1, 5000, ready), 0);
    ASSERT_EQ(ready, 1);
}

// What the handlers saw during one wait.
struct TServed {
    // Starts counts start-handler calls. The three vectors gain one entry per iteration-handler
    // call, in call order, so index k of each describes the same call.
    int Starts = 0;
    std::vector<std::int32_t> Passes;
    std::vector<void*> Contexts;
    std::vector<std::uint8_t> Events;
    void* WaiterContext = nullptr;
};

// The start handler is given no resource. It must run before any pass, so Passes has to be empty
// when it is called.
void OnStart(TWaiter2HandlerParams* aParams) {
    auto* served = static_cast<TServed*>(aParams->w2hp_WaiterContext);
    EXPECT_EQ(aParams->w2hp_Resource, nullptr);
    EXPECT_TRUE(served->Passes.empty()) << "start handler runs before the passes";
    ++served->Starts;
}

// Stores the context pointer it was given, so tests can check that w2wp_WaiterContext reaches the
// handler unchanged.
void OnIter(TWaiter2HandlerParams* aParams) {
    auto* served = static_cast<TServed*>(aParams->w2hp_WaiterContext);
    served->WaiterContext = aParams->w2hp_WaiterContext;
    served->Passes.push_back(aParams->w2hp_PassNumber);
    served->Contexts.push_back(aParams->w2hp_Resource->Context);
    served->Events.push_back(aParams->w2hp_EventFlags);
}

// aServed is reset first, so each call records only its own wait. With the default aPasses of 1
// the iteration handler runs once per served resource. The waiter's result code is passed straight
// back.
std::uint8_t Wait(TWaiter2Base& aWaiter, TServed& aServed, std::uint32_t aTimeout,
                  std::int32_t aPasses = 1) {
    aServed = TServed{};
    TWaiter2WaitParams params;
    params.w2wp_StartHandler = OnStart;
    params.w2wp_IterHandler = OnIter;
    params.w2wp_WaiterContext = &aServed;
    params.w2wp_TimeoutTicks = aTimeout;
    params.w2wp_PassTotal = aPasses;
    return aWaiter.WaitForHandler(params);
}

// Returns distinct, stable addresses inside one static array, so Ctx(i) == Ctx(i) and Ctx(i) !=
// Ctx(j). These pointers serve only as identities for resource contexts; indexes must stay within
// 0..63.
void* Ctx(int aN) {
    static char contexts[64];
    return &contexts[aN];
}

// Fails the test if aCall returns normally. Only TException is caught, so an exception of any
// other type escapes to gtest and fails the test that way.
template <class TException>
void ExpectThrowMessage(const std::function<void()>& aCall, const std::string& aMessage) {
    try {
        aCall();
        ADD_FAILURE() << "expected: " << aMessage;
    } catch (const TException& e) {
        EXPECT_EQ(std::string(e.what()), aMessage);
    }
}

// --- table and checks ------------------------------------------------------

TEST(Waiter, CapacityIsClampedToTheVariantLimit) {
    // A wished capacity above 63 is clamped to 63, and zero or a negative value gives 0. For
    // example, 500 gives 63 and -3 gives 0, while MaxCapacity stays 63 in every case.
    const struct {
        std::int32_t Wished;
        std::int32_t Capacity;
    } cases[] = {{500, 63}, {64, 63}, {63, 63}, {10, 10}, {0, 0}, {-3, 0}};
    for (const auto& c : cases) {
        TWaiter2Socket waiter(c.Wished);
        EXPECT_EQ(waiter.Capacity(), c.Capacity) << c.Wished;
        EXPECT_EQ(waiter.MaxCapacity(), 63);
        EXPECT_EQ(waiter.Count(), 0);
    }
}

TEST(Waiter, RegisteringPastCapacityFails) {
    // 500 is clamped to 63, so the 63 registrations below fill the table exactly.
    TWaiter2Socket waiter(500);
    for (int i = 0; i < 63; ++i) {
        TWaiter2Resource* r = waiter.RegisterResource(Ctx(i), 1000 + i);
        // InternalIndex is one-based: the resource from i = 0 gets 1, and the one from i = 62 gets
        // 63.
        EXPECT_EQ(r->InternalIndex, i + 1);
        EXPECT_EQ(r->Context, Ctx(i));
        EXPECT_EQ(r->Socket, 1000 + i);
        EXPECT_EQ(r->wtr_LastWaiterFlags, 0);
        EXPECT_EQ(r->wtr_BadMarker, 0);
    }
    EXPECT_EQ(waiter.Count(), 63);
    // The 64th registration throws and leaves Count unchanged.
    ExpectThrowMessage<EWaiterNoFreeResources>([&] { waiter.RegisterResource(nullptr, 5); },
                                               "No free wait resources");
    EXPECT_EQ(waiter.Count(), 63);
}

TEST(Waiter, OnlyTheSpecifiedWaitFlagCombinationsAreValid) {
    // Every 4-bit combination is tried. Values 0 to 4 and 8 pass; any other value, such as 5 or
    // 15, throws.
    for (int flags = 0; flags < 16; ++flags) {
        const bool valid = flags <= 4 || flags == 8;
        if (valid) {
            EXPECT_NO_THROW(TWaiter2Base::VerifyWaitFlags(static_cast<std::uint8_t>(flags)));
            continue;
        }
        char expected[32];
        // The message prints the flags as two uppercase hex digits, so flags 10 gives "Invalid
        // wait flags: 0A".
        std::snprintf(expected, sizeof(expected), "Invalid wait flags: %02X", flags);
        ExpectThrowMessage<EWaiterInvalidWaitFlags>(
            [&] { TWaiter2Base::VerifyWaitFlags(static_cast<std::uint8_t>(flags)); }, expected);
    }
}

TEST(Waiter, SetWaitModeKeepsStateOnSameOrInvalidFlags) {
    TPair pair = MakePair();
    TWaiter2Socket waiter(4);
    TWaiter2Resource* r = waiter.RegisterResource(Ctx(0), pair.Near.Handle());
    waiter.SetWaitMode(r, 0); // equal to the initial flags: nothing selected
    SendByte(pair.Far);
    AwaitReadable(pair.Near);
    TServed served;
    // A byte is waiting, but flags 0 select no readiness here, so a zero-timeout wait still times
    // out.
    EXPECT_EQ(Wait(waiter, served, 0), w2r_Timeout) << "no readiness selected yet";

    waiter.SetWaitMode(r, wtf_Read);
    EXPECT_EQ(r->wtr_LastWaiterFlags, wtf_Read);
    // 5 is not an accepted combination, so SetWaitMode throws before it changes the stored flags.
    EXPECT_THROW(waiter.SetWaitMode(r, 5), EWaiterInvalidWaitFlags);
    EXPECT_EQ(r->wtr_LastWaiterFlags, wtf_Read) << "a rejected combination changes nothing";
    // Once read is selected, the byte already waiting is reported at once.
    EXPECT_EQ(Wait(waiter, served, 0), w2r_Ready);
}

TEST(Waiter, TimeoutLimits) {
    TWaiter2Socket waiter(1);
    // Both the infinite and the largest finite timeout are accepted. The interrupt is set before
    // each call so that WaitFor returns straight away.
    for (std::uint32_t accepted : {kWaiterInfinite, kWaiterMaxTimeout}) {
        waiter.SetInterrupt(); // returns at once instead of sleeping
        EXPECT_EQ(waiter.WaitFor(accepted), w2r_Interrupted) << accepted;
    }
    // This timeout is rejected, and the message quotes the value given.
    ExpectThrowMessage<EWaiterTooLargeTime>([&] { waiter.WaitFor(86390001u); },
                                            "Timeout is too large: 86390001");
}

TEST(Waiter, VerifyResourceReportsEachMisuse) {
    TWaiter2Socket waiter(4);
    TWaiter2Socket other(4);
    TWaiter2Resource* mine = waiter.RegisterResource(Ctx(0), 100);
    TWaiter2Resource* foreign1 = other.RegisterResource(Ctx(1), 101);
    other.RegisterResource(Ctx(2), 102);
    // The waiter holds one resource, at index 1. foreign3 has index 3, which is past that count,
    // so it is reported as out of range. foreign1 has index 1, which is in range, but that slot
    // holds a different resource, so it is reported as a mismatch.
    TWaiter2Resource* foreign3 = other.RegisterResource(Ctx(3), 103);

    EXPECT_NO_THROW(waiter.VerifyResource(mine));
    ExpectThrowMessage<EWaiterResourceIsNULL>([&] { waiter.VerifyResource(nullptr); },
                                              "Resource is null");
    ExpectThrowMessage<EWaiterIndexOutOfRange>([&] { waiter.VerifyResource(foreign3); },
                                               "Index out of range");
    ExpectThrowMessage<EWaiterResourcesNotMatch>([&] { waiter.VerifyResource(foreign1); },
                                                 "Resources not match");
    ExpectThrowMessage<EWaiterResourcesNotMatch>([&] { waiter.UnregisterResource(foreign1); },
                                                 "Resources not match");
    EXPECT_THROW(waiter.SetWaitMode(foreign1, wtf_Read), EWaiterResourcesNotMatch);
    // GetResource and UnregisterResourceByIdx take zero-based indexes, so with one resource the
    // index 1 is past the end.
    EXPECT_THROW(waiter.GetResource(1), EWaiterIndexOutOfRange);
    EXPECT_THROW(waiter.UnregisterResourceByIdx(1), EWaiterIndexOutOfRange);
    // None of the rejected calls changed the table.
    EXPECT_EQ(waiter.Count(), 1);
}

TEST(Waiter, RemovalKeepsSlotsDenseAndInOrder) {
    TWaiter2Socket waiter(8);
    std::vector<TWaiter2Resource*> r;
    for (int i = 0; i < 5; ++i)
        r.push_back(waiter.RegisterResource(Ctx(i), 200 + i));

    waiter.UnregisterResource(r[1]); // slot 2 of 5
    ASSERT_EQ(waiter.Count(), 4);
    // The later resources shift down one place and keep their order. Each one's InternalIndex is
    // renumbered to its new one-based position.
    const int expected[] = {0, 2, 3, 4};
    for (int i = 0; i < 4; ++i) {
        TWaiter2Resource* got = waiter.GetResource(i);
        EXPECT_EQ(got, r[expected[i]]);
        EXPECT_EQ(got->InternalIndex, i + 1);
    }

    waiter.UnregisterResourceByIdx(3); // the last one (former slot 5)
    waiter.UnregisterResourceByIdx(0); // the first one
    ASSERT_EQ(waiter.Count(), 2);
    EXPECT_EQ(waiter.GetResource(0), r[2]);
    EXPECT_EQ(waiter.GetResource(1), r[3]);
    // r[3] started at InternalIndex 4 and is now 2, after two removals in front of it.
    EXPECT_EQ(r[3]->InternalIndex, 2);

    // Freed slots are usable again.
    TWaiter2Resource* again = waiter.RegisterResource(Ctx(9), 299);
    // With two resources left, the new registration is appended at index 3.
    EXPECT_EQ(again->InternalIndex, 3);
}

TEST(Waiter, WaitForIsOnlyASleepWithoutResources) {
    // Without resources WaitFor only sleeps for the timeout, and 0 returns at once.
    TWaiter2Socket waiter(2);
    EXPECT_EQ(waiter.WaitFor(0), w2r_Timeout);
    EXPECT_EQ(waiter.WaitFor(5), w2r_Timeout);
    waiter.RegisterResource(nullptr, 300);
    // Once any resource is registered, WaitFor refuses to run; serving resources goes through
    // WaitForHandler instead.
    ExpectThrowMessage<EWaiterTooManyResources>([&] { waiter.WaitFor(0); }, "Too many resources");
}

// --- interrupt ---------------------------------------------------------------

TEST(Waiter, InterruptComesBeforeReadySocketsAndIsConsumedOnce) {
    TPair pair = MakePair();
    TWaiter2Socket waiter(2);
    TWaiter2Resource* r = waiter.RegisterResource(Ctx(0), pair.Near.Handle());
    waiter.SetWaitMode(r, wtf_Read);
    SendByte(pair.Far);
    AwaitReadable(pair.Near);

    waiter.SetInterrupt();
    waiter.SetInterrupt(); // latched, not counted
    TServed served;
    // The interrupt wins over a socket that is already readable. Neither handler runs, because no
    // socket is examined.
    EXPECT_EQ(Wait(waiter, served, 1000), w2r_Interrupted);
    EXPECT_EQ(served.Starts, 0) << "no socket is looked at on an interrupt";
    EXPECT_TRUE(served.Passes.empty());

    // The interrupt was consumed by the previous wait, so this zero-timeout wait serves the
    // waiting byte.
    EXPECT_EQ(Wait(waiter, served, 0), w2r_Ready);
    EXPECT_EQ(served.Contexts, std::vector<void*>{Ctx(0)});
}

TEST(Waiter, ResetClearsAPendingInterrupt) {
    // A capacity of 0 still gives a waiter that can sleep and be interrupted.
    TWaiter2Socket waiter(0);
    waiter.SetInterrupt();
    waiter.Reset();
    // After Reset the pending interrupt is gone, so the wait times out instead of reporting an
    // interrupt.
    EXPECT_EQ(waiter.WaitFor(0), w2r_Timeout);
}

TEST(Waiter, InterruptFromAnotherThreadEndsABlockedWait) {
    TWaiter2Socket waiter(0);
    // The worker thread blocks for up to 20000 ms unless it is interrupted.
    auto result = std::async(std::launch::async, [&] { return waiter.WaitFor(20000); });
    // The interrupt is latched, so it does not matter whether the wait has
    // begun yet.
    waiter.SetInterrupt();
    // The 10-second bound turns a wait that never wakes into a test failure instead of a hang.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), w2r_Interrupted);
}

TEST(Waiter, ManyInterruptsFromManyThreadsWakeTheOwner) {
    TWaiter2Socket waiter(0);
    constexpr int kRounds = 200;
    std::atomic<int> woken{0};
    std::atomic<bool> done{false};
    // The owner loops until it has been woken 200 times. Any result other than w2r_Interrupted,
    // such as a timeout after 10000 ms, clears ok and ends the loop.
    auto owner = std::async(std::launch::async, [&] {
        bool ok = true;
        while (ok && woken.load() < kRounds) {
            ok = waiter.WaitFor(10000) == w2r_Interrupted;
            woken.fetch_add(1);
        }
        done.store(true);
        return ok;
    });
    // Three threads signal without pause until the owner finishes. Interrupts that arrive between
    // waits merge into one latched signal, so each wait should still return as interrupted.
    std::vector<std::future<void>> signallers;
    for (int t = 0; t < 3; ++t)
        signallers.push_back(std::async(std::launch::async, [&] {
            while (!done.load())
                waiter.SetInterrupt();
        }));
    ASSERT_EQ(owner.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(owner.get());
    for (auto& s : signallers)
        ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// --- serving ------------------------------------------------------------------

TEST(Waiter, ServesOneReadyResourcePerWaitWithAllPasses) {
    // Each of the three near ends gets one byte that is never read, so all three stay ready for
    // every wait.
    std::vector<TPair> pairs;
    TWaiter2Socket waiter(8);
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(MakePair());
        TWaiter2Resource* r = waiter.RegisterResource(Ctx(i), pairs[i].Near.Handle());
        waiter.SetWaitMode(r, wtf_Read);
        SendByte(pairs[i].Far);
        AwaitReadable(pairs[i].Near);
    }
    std::vector<void*> order;
    TServed served;
    for (int i = 0; i < 3; ++i) {
        // With two passes, the start handler runs once. The iteration handler runs twice on the
        // same resource, with pass numbers 1 and then 0.
        ASSERT_EQ(Wait(waiter, served, 1000, 2), w2r_Ready);
        EXPECT_EQ(served.Starts, 1);
        EXPECT_EQ(served.Passes, (std::vector<std::int32_t>{1, 0}));
        ASSERT_EQ(served.Contexts.size(), 2u);
        EXPECT_EQ(served.Contexts[0], served.Contexts[1]);
        EXPECT_EQ(served.Events, (std::vector<std::uint8_t>{wtf_Read, wtf_Read}));
        // The waiter context reaches the handler exactly as it was given in the wait parameters.
        EXPECT_EQ(served.WaiterContext, &served);
        order.push_back(served.Contexts[0]);
    }
    // All three stay ready (nothing was read) and each got one turn, lowest
    // slot first.
    EXPECT_EQ(order, (std::vector<void*>{Ctx(0), Ctx(1), Ctx(2)}));
}

// busy keeps its unread byte, so it is ready on every wait; quiet becomes ready only later.
TEST(Waiter, AnAlwaysReadyResourceDoesNotStarveTheOthers) {
    TPair busy = MakePair();
    TPair quiet = MakePair();
    TWaiter2Socket waiter(4);
    waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), busy.Near.Handle()), wtf_Read);
    waiter.SetWaitMode(waiter.RegisterResource(Ctx(1), quiet.Near.Handle()), wtf_Read);
    SendByte(busy.Far); // never read: ready on every wait
    AwaitReadable(busy.Near);
    TServed served;
    ASSERT_EQ(Wait(waiter, served, 1000), w2r_Ready);
    // At first only busy is ready, so it is served.
    EXPECT_EQ(served.Contexts[0], Ctx(0));

    SendByte(quiet.Far);
    AwaitReadable(quiet.Near);
    // Now both are ready. quiet is served because busy had the previous turn.
    ASSERT_EQ(Wait(waiter, served, 1000), w2r_Ready);
    EXPECT_EQ(served.Contexts[0], Ctx(1));
    // busy's turn comes back once quiet has been served.
    ASSERT_EQ(Wait(waiter, served, 1000), w2r_Ready);
    EXPECT_EQ(served.Contexts[0], Ctx(0));
}

TEST(Waiter, ServesTheRightResourceAfterSlotsMoved) {
    std::vector<TPair> pairs;
    std::vector<TWaiter2Resource*> r;
    TWaiter2Socket waiter(8);
    for (int i = 0; i < 4; ++i) {
        pairs.push_back(MakePair());
        r.push_back(waiter.RegisterResource(Ctx(i), pairs[i].Near.Handle()));
        waiter.SetWaitMode(r[i], wtf_Read);
    }
    // After these two removals, r[2] and r[3] move down to indexes 1 and 2.
    waiter.UnregisterResource(r[0]);
    waiter.UnregisterResource(r[1]);
    SendByte(pairs[3].Far);
    AwaitReadable(pairs[3].Near);
    TServed served;
    ASSERT_EQ(Wait(waiter, served, 1000), w2r_Ready);
    // Only pairs[3] is readable. The context served is Ctx(3), which shows that readiness is
    // matched to the resource at its new slot.
    EXPECT_EQ(served.Contexts, std::vector<void*>{Ctx(3)});
    EXPECT_EQ(r[3]->InternalIndex, 2);
}

TEST(Waiter, TimesOutWhenNothingIsReady) {
    TPair pair = MakePair();
    TWaiter2Socket waiter(2);
    waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), pair.Near.Handle()), wtf_Read);
    TServed served;
    // Neither a zero nor a 10 ms timeout finds data. The start handler runs only when a resource
    // is ready.
    EXPECT_EQ(Wait(waiter, served, 0), w2r_Timeout);
    EXPECT_EQ(Wait(waiter, served, 10), w2r_Timeout);
    EXPECT_EQ(served.Starts, 0);
}

TEST(Waiter, ReportsTheReadinessOfEachKindOfWait) {
    // Write: a fresh connection has room to send.
    {
        TPair pair = MakePair();
        TWaiter2Socket waiter(1);
        waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), pair.Near.Handle()), wtf_Write);
        TServed served;
        // A freshly connected socket has room in its send buffer, so a write wait succeeds at
        // once.
        ASSERT_EQ(Wait(waiter, served, 5000), w2r_Ready);
        EXPECT_EQ(served.Events[0], wtf_Write);
    }
    // Close: with flags 0 only the peer's close is noticed, reported as read.
    {
        TPair pair = MakePair();
        TWaiter2Socket waiter(1);
        TWaiter2Resource* r = waiter.RegisterResource(Ctx(0), pair.Near.Handle());
        // The flags are first set to write and then to none, so the second call is a real change
        // from the stored flags; setting 0 on a new resource leaves it as it was, as tested
        // earlier.
        waiter.SetWaitMode(r, wtf_Write);
        waiter.SetWaitMode(r, wtf_None);
        TServed served;
        // While the peer is still connected, flags 0 report nothing.
        EXPECT_EQ(Wait(waiter, served, 0), w2r_Timeout);
        pair.Far.Close();
        ASSERT_EQ(Wait(waiter, served, 5000), w2r_Ready);
        // The peer's close is reported through the read bit.
        EXPECT_EQ(served.Events[0], wtf_Read);
    }
    // Accept: a listening socket with a pending connection.
    {
        std::string port;
        TTcpSocket listener = Listening(port);
        TWaiter2Socket waiter(1);
        waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), listener.Handle()), wtf_Accept);
        TSocketHandle client = sockets::kNoSocket;
        ASSERT_EQ(sockets::ConnectTcp("127.0.0.1", port, client), 0);
        TTcpSocket clientSock(client);
        TServed served;
        ASSERT_EQ(Wait(waiter, served, 5000), w2r_Ready);
        // The pending connection makes the listening socket ready for an accept wait.
        EXPECT_EQ(served.Events[0], wtf_Accept);
    }
    // Connect: a non-blocking connect that completes, and one that is refused.
    for (bool listening : {true, false}) {
        std::string port;
        TTcpSocket listener = Listening(port);
        if (!listening)
            listener.Close(); // nobody listens on the port any more
        TSocketHandle fd = sockets::kNoSocket;
        ASSERT_EQ(sockets::CreateTcp(sfam_IPv4, fd), 0);
        TTcpSocket sock(fd);
        // A non-blocking socket makes Connect return at once, before the handshake has finished.
        ASSERT_EQ(sockets::SetNonBlocking(fd, true), 0);
        const int err = sockets::Connect(fd, "127.0.0.1", port);
        // On loopback, Connect may finish at once, be in progress, or be refused at once, so all
        // three results are allowed.
        ASSERT_TRUE(err == 0 || sockets::IsInProgress(err) || err == ECONNREFUSED) << err;
        TWaiter2Socket waiter(1);
        waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), fd), wtf_Connect);
        TServed served;
        ASSERT_EQ(Wait(waiter, served, 5000), w2r_Ready) << listening;
        // The test masks for the connect bit, because other bits may also be reported, especially
        // when the connection is refused.
        EXPECT_EQ(served.Events[0] & wtf_Connect, wtf_Connect) << listening;
        int pending = 0;
        // PendingError reads the socket's stored error: 0 after a successful connect, and nonzero
        // after a refusal.
        ASSERT_EQ(sockets::PendingError(fd, pending), 0);
        EXPECT_EQ(pending == 0, listening);
    }
}

// The socket is set to blocking first, so that the waiter's effect can be seen.
TEST(Waiter, SelectingReadinessMakesTheSocketNonBlocking) {
    TPair pair = MakePair();
    ASSERT_EQ(sockets::SetNonBlocking(pair.Near.Handle(), false), 0);
    TWaiter2Socket waiter(1);
    waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), pair.Near.Handle()), wtf_Read);
    char buf[4];
    std::size_t got = 0;
    // A recv on an empty socket returns would-block instead of hanging, which shows that
    // SetWaitMode switched the socket to non-blocking.
    EXPECT_TRUE(sockets::IsWouldBlock(sockets::Recv(pair.Near.Handle(), buf, sizeof(buf), got)));
}

TEST(Waiter, AnExceptionFromAHandlerLeavesTheWait) {
    TPair pair = MakePair();
    TWaiter2Socket waiter(1);
    waiter.SetWaitMode(waiter.RegisterResource(Ctx(0), pair.Near.Handle()), wtf_Read);
    SendByte(pair.Far);
    AwaitReadable(pair.Near);
    TWaiter2WaitParams params;
    // The start handler is left unset, so this wait calls only the throwing iteration handler.
    params.w2wp_IterHandler = [](TWaiter2HandlerParams*) { throw std::runtime_error("boom"); };
    params.w2wp_TimeoutTicks = 1000;
    // The exception passes straight out of WaitForHandler. The byte stays unread, so the next
    // wait, with no handlers at all, still returns ready.
    EXPECT_THROW(waiter.WaitForHandler(params), std::runtime_error);
    // The waiter is still usable.
    EXPECT_EQ(waiter.WaitForHandler(TWaiter2WaitParams{nullptr, nullptr, nullptr, 1000, 1}),
              w2r_Ready);
}

} // namespace
} // namespace plx
