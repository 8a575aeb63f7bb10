// Long sound frames for the parrot's tests: one filled with a marker byte,
// and the marker bytes of the frames a listener received, in order.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "networks/svc_net_talk.h"
#include "test_network_fixture.h"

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

} // namespace plx::test
