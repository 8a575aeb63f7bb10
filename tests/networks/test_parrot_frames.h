// The parrot's tests: long sound frames filled with a marker byte, the
// marker bytes of the frames a listener received, and a fixture mix-in for
// a network with a parrot whose queued commands the test hands over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "networks/parrot.h"
#include "networks/talk_floor.h"
#include "test_network_fixture.h"
#include "test_queue_host.h"

namespace plx::test {

// A long frame whose sound bytes are all aFill.
inline std::string ParrotTestFrame(char aFill) {
    return std::string(kPLXSoundHeaderSize, '?') +
           std::string(kPLXLongFrameSize - kPLXSoundHeaderSize, aFill);
}

// The fill byte of every long frame the listener received from aFrom on;
// the silence the floor sends while its speaker is quiet is left out.
inline std::string ParrotTestFills(const TRecordingContext* aListener, std::size_t aFrom = 0) {
    std::string silence;
    for (int i = 0; i < 5; ++i) {
        silence.append(reinterpret_cast<const char*>(kPLXSilenceGsmBlock.data()), kPLXGsmBlockSize);
    }
    std::string out;
    for (std::size_t i = aFrom; i < aListener->Sent.size(); ++i) {
        const std::string& s = aListener->Sent[i];
        if (s.size() == kPLXLongFrameSize && s[0] == tlk_SoundLong &&
            s.substr(kPLXSoundHeaderSize) != silence) {
            EXPECT_EQ(s.substr(kPLXSoundHeaderSize),
                      std::string(kPLXLongFrameSize - kPLXSoundHeaderSize, s[3]));
            out.push_back(s[3]);
        }
    }
    return out;
}

// A network fixture (TBase: NetworkTest or one derived from it) whose
// network has a parrot. The parrot's commands wait in f_Queue until Step
// hands them to the network, as the service's server-queue pass would.
template <typename TBase> class TParrotNetworkTest : public TBase {
protected:
    template <typename... TArgs>
    explicit TParrotNetworkTest(TArgs&&... aArgs) : TBase(std::forward<TArgs>(aArgs)...) {
        this->f_Host.ParrotHost = &f_Queue;
    }

    TPLXSVCContextParrot& Parrot() { return *this->Net().Parrot(); }

    // The parrot's queued commands reach the network, then one service
    // cycle aMs later.
    void Step(TTick32 aMs = 100) {
        f_Queue.Deliver();
        this->Cycle(aMs);
        f_Queue.Deliver();
    }

    void RunFor(TTick32 aMs) {
        for (TTick32 t = 0; t < aMs; t += 100) {
            Step(100);
        }
    }

    void PushRecord(TPLXServNetworkCommand aCmd, TPLXSVCContext* aCtx, std::string aS1 = {},
                    std::string aS2 = {}) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_Context = aCtx;
        rec->nqr_GlobalKey = aCtx->GlobalKey();
        rec->nqr_ReceiverObj = &this->Net();
        rec->nqr_DataS1 = std::move(aS1);
        rec->nqr_DataS2 = std::move(aS2);
        this->Net().NetQueuePush(std::move(rec));
    }

    // The speaker asks for the floor (aMustGetFloor: and is asserted to
    // hold it), sends one frame per fill at 200 ms and, with aRelease,
    // releases the floor: the parrot records it and starts its pause.
    void Transmit(TRecordingContext* aSpeaker, const std::string& aFills, bool aRelease = true,
                  bool aMustGetFloor = false) {
        PushRecord(snc_TxRequest, aSpeaker);
        Step();
        if (aMustGetFloor) {
            ASSERT_EQ(this->Net().Talk().SpeakingContext(), aSpeaker);
        }
        for (char fill : aFills) {
            PushRecord(snc_TxSoundLong, aSpeaker, ParrotTestFrame(fill));
            Step(200);
        }
        if (aRelease) {
            PushRecord(snc_RxRequest, aSpeaker);
            Step();
        }
    }

    TQueueContextHost f_Queue;
};

} // namespace plx::test
