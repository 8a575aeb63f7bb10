// The minimal fan-out relay of the relay benchmark.
#include "relay_minimal.h"

#include "handshake.h"
#include "relay_os.h"
#include "relay_stream.h"

#include "platform/sockets.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace plx::bench {

namespace {

// Epoll tag of the listening socket; peer ids start at 1 and only count up, so they do not reach
// this value.
constexpr std::uint64_t kListenTag = ~0ull;
// Size of the block that follows "TX8"; such blocks are read and skipped, never forwarded.
constexpr std::size_t kShortPayload = 65;

struct TRelayNet;

// One client connection. Owned by the relay's peer table.
struct TRelayPeer {
    std::uint64_t Id = 0;
    // Set to -1 by Drop; every handler checks it, so events and sends that reach a dropped peer
    // later in the same round do nothing.
    int Fd = -1;
    // Set by a "CT:" login; until then any other line drops the peer.
    bool Working = false;
    TRelayNet* Net = nullptr;
    // Position in its network, starting at 1 because Login pre-increments NextIndex; it is sent in
    // the two index bytes of each forwarded frame.
    std::uint16_t Index = 0;
    std::size_t AudioNeed = 0; // bytes of a sound block still to come
    bool AudioLong = false;
    bool WantOut = false;
    // In holds received bytes and InPos counts how many HandleInput has consumed; the consumed
    // prefix is erased once per call.
    std::string In;
    std::size_t InPos = 0;
    // Bytes not yet written; while non-empty, SendTo appends behind them to keep the stream in
    // order, and rev_Out is watched.
    std::string Out;
};

struct TRelayNet {
    std::vector<TRelayPeer*> Members;
    TRelayPeer* Speaker = nullptr;
    std::uint16_t NextIndex = 0;
};

class TMinimalRelay {
public:
    explicit TMinimalRelay(int aListenFd) : f_ListenFd(aListenFd) {}
    int Run();

private:
    void AcceptAll();
    void OnReadable(TRelayPeer& aPeer);
    void OnWritable(TRelayPeer& aPeer);
    // Handles complete items of the input; false when the peer is to go.
    bool HandleInput(TRelayPeer& aPeer);
    bool HandleLine(TRelayPeer& aPeer, std::string_view aLine);
    void Login(TRelayPeer& aPeer, std::string_view aConnectString);
    void FanOut(TRelayPeer& aSpeaker, const char* aPayload);
    void SendTo(TRelayPeer& aPeer, const char* aData, std::size_t aLen);
    // Closes the connection at once; the peer leaves its network and is
    // freed after the round, so a fan-out in progress is not disturbed.
    void Drop(TRelayPeer& aPeer);
    void ForgetDropped();

    int f_ListenFd;
    TRelayEpoll f_Epoll;
    // Peers by id (the epoll tag); ids are never reused, descriptors are.
    std::unordered_map<std::uint64_t, std::unique_ptr<TRelayPeer>> f_Peers;
    std::unordered_map<std::string, TRelayNet> f_Nets;
    std::vector<TRelayPeer*> f_Dropped; // closed during this round, freed after it
    std::uint64_t f_NextId = 1;
};

int TMinimalRelay::Run() {
    if (!f_Epoll.IsOpen() || f_Epoll.Add(f_ListenFd, rev_In, kListenTag) != 0) {
        return 2;
    }
    TRelayEvent events[512];
    for (;;) {
        // Waits up to one second per round; with level-triggered epoll, input left unread is
        // reported again in the next round.
        const int n = f_Epoll.Wait(events, 512, 1000);
        for (int i = 0; i < n; ++i) {
            if (events[i].Tag == kListenTag) {
                AcceptAll();
                continue;
            }
            auto it = f_Peers.find(events[i].Tag);
            if (it == f_Peers.end()) {
                continue;
            }
            if (events[i].Events & rev_Out) {
                OnWritable(*it->second);
            }
            if (events[i].Events & (rev_In | rev_Error)) {
                OnReadable(*it->second);
            }
        }
        // Peers dropped in this round are freed only after all its events are handled, so pointers
        // held by FanOut and by later events stay valid.
        ForgetDropped();
    }
}

void TMinimalRelay::AcceptAll() {
    for (;;) {
        TSocketHandle fd = sockets::kNoSocket;
        if (sockets::Accept(f_ListenFd, fd) != 0) {
            return;
        }
        sockets::SetNoDelay(fd, true);
        auto peer = std::make_unique<TRelayPeer>();
        peer->Id = f_NextId++;
        peer->Fd = fd;
        f_Epoll.Add(fd, rev_In, peer->Id);
        f_Peers[peer->Id] = std::move(peer);
    }
}

void TMinimalRelay::OnReadable(TRelayPeer& aPeer) {
    if (aPeer.Fd < 0) {
        return;
    }
    // One Recv of up to 64 KiB per event; a zero-byte result means the client closed its side.
    char buf[65536];
    std::size_t got = 0;
    const int err = sockets::Recv(aPeer.Fd, buf, sizeof buf, got);
    if (err != 0 && sockets::IsWouldBlock(err)) {
        return;
    }
    if (err != 0 || got == 0) {
        Drop(aPeer);
        return;
    }
    aPeer.In.append(buf, got);
    if (!HandleInput(aPeer)) {
        Drop(aPeer);
    }
}

// Alternates between two states: while AudioNeed is set it waits for that many bytes of a block,
// otherwise it takes one LF-ended line. After "TX1", the next kRelayPayloadSize bytes are consumed
// as payload even if they contain LF.
bool TMinimalRelay::HandleInput(TRelayPeer& aPeer) {
    for (;;) {
        const std::size_t avail = aPeer.In.size() - aPeer.InPos;
        const char* data = aPeer.In.data() + aPeer.InPos;
        if (aPeer.AudioNeed > 0) {
            if (avail < aPeer.AudioNeed) {
                break;
            }
            // Only the current speaker's long blocks reach the network; blocks from anyone else
            // are consumed and dropped.
            if (aPeer.AudioLong && aPeer.Net != nullptr && aPeer.Net->Speaker == &aPeer) {
                FanOut(aPeer, data);
            }
            aPeer.InPos += aPeer.AudioNeed;
            aPeer.AudioNeed = 0;
            continue;
        }
        const void* lf = std::memchr(data, '\n', avail);
        if (lf == nullptr) {
            break;
        }
        std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        aPeer.InPos += len + 1;
        if (len > 0 && data[len - 1] == '\r') {
            --len;
        }
        if (!HandleLine(aPeer, std::string_view(data, len))) {
            return false;
        }
    }
    // Keeps only the incomplete tail, such as half a line or a partial block, for the next Recv.
    aPeer.In.erase(0, aPeer.InPos);
    aPeer.InPos = 0;
    return true;
}

bool TMinimalRelay::HandleLine(TRelayPeer& aPeer, std::string_view aLine) {
    if (!aPeer.Working) {
        // Before login the only line accepted is "CT:" with a connect string; anything else
        // returns false and drops the peer.
        if (aLine.substr(0, 3) != "CT:") {
            return false;
        }
        Login(aPeer, aLine.substr(3));
        return true;
    }
    if (aLine == "TX1" || aLine == "TX8") {
        aPeer.AudioLong = aLine == "TX1";
        aPeer.AudioNeed = aPeer.AudioLong ? kRelayPayloadSize : kShortPayload;
        return true;
    }
    TRelayNet& net = *aPeer.Net;
    if (aLine == "TX0") {
        // The first "TX0" of a free network takes the floor; a repeated "TX0" from the holder is
        // answered again with 0x01, and others get no answer.
        if (net.Speaker == nullptr) {
            net.Speaker = &aPeer;
        }
        if (net.Speaker == &aPeer) {
            SendTo(aPeer, "\x01", 1);
        }
        return true;
    }
    // Only the holder can release the floor; any other line, such as "P", is accepted and ignored.
    if (aLine == "RX0" && net.Speaker == &aPeer) {
        net.Speaker = nullptr;
    }
    return true;
}

void TMinimalRelay::Login(TRelayPeer& aPeer, std::string_view aConnectString) {
    std::string name(TagValue(aConnectString, "NT"));
    TRelayNet& net = f_Nets[name];
    aPeer.Net = &net;
    aPeer.Index = ++net.NextIndex;
    aPeer.Working = true;
    net.Members.push_back(&aPeer);
    // The answer echoes the "VX" value on its own line, then one tagged line carrying "OK" and the
    // network name.
    const std::string answer = std::string(TagValue(aConnectString, "VX")) +
                               "\r\n<MT></MT><SV>2014004</SV><AL>OK</AL><NT>" + name +
                               "</NT><UT>0</UT>\r\n";
    SendTo(aPeer, answer.data(), answer.size());
}

void TMinimalRelay::FanOut(TRelayPeer& aSpeaker, const char* aPayload) {
    char frame[kRelayLongFrameSize];
    frame[0] = 0x02;
    // Index in big-endian order: index 258 gives bytes 0x01 and 0x02.
    frame[1] = static_cast<char>(aSpeaker.Index >> 8);
    frame[2] = static_cast<char>(aSpeaker.Index & 0xFF);
    std::memcpy(frame + 3, aPayload, kRelayPayloadSize);
    // SendTo may drop a member, but Drop leaves the member list unchanged until ForgetDropped, so
    // this loop is not disturbed.
    for (TRelayPeer* member : aSpeaker.Net->Members) {
        if (member != &aSpeaker) {
            SendTo(*member, frame, sizeof frame);
        }
    }
}

void TMinimalRelay::SendTo(TRelayPeer& aPeer, const char* aData, std::size_t aLen) {
    if (aPeer.Fd < 0) {
        return;
    }
    if (!aPeer.Out.empty()) {
        aPeer.Out.append(aData, aLen);
        return;
    }
    std::size_t sent = 0;
    const int err = sockets::Send(aPeer.Fd, aData, aLen, sent);
    // A would-block result is handled like a partial send: whatever was not sent is queued below.
    if (err != 0 && !sockets::IsWouldBlock(err)) {
        Drop(aPeer);
        return;
    }
    if (sent == aLen) {
        return;
    }
    aPeer.Out.append(aData + sent, aLen - sent);
    aPeer.WantOut = true;
    // Writability is watched only while there is a backlog; OnWritable switches back to input only
    // once Out is empty, since a level-triggered rev_Out would otherwise wake every round.
    f_Epoll.Modify(aPeer.Fd, rev_In | rev_Out, aPeer.Id);
}

void TMinimalRelay::OnWritable(TRelayPeer& aPeer) {
    if (aPeer.Fd < 0 || aPeer.Out.empty()) {
        return;
    }
    std::size_t sent = 0;
    const int err = sockets::Send(aPeer.Fd, aPeer.Out.data(), aPeer.Out.size(), sent);
    if (err != 0 && !sockets::IsWouldBlock(err)) {
        Drop(aPeer);
        return;
    }
    aPeer.Out.erase(0, sent);
    if (aPeer.Out.empty()) {
        aPeer.WantOut = false;
        f_Epoll.Modify(aPeer.Fd, rev_In, aPeer.Id);
    }
}

// The Fd check makes a second call do nothing, so a peer enters f_Dropped at most once.
void TMinimalRelay::Drop(TRelayPeer& aPeer) {
    if (aPeer.Fd < 0) {
        return;
    }
    f_Epoll.Remove(aPeer.Fd);
    TSocketHandle fd = aPeer.Fd;
    sockets::Close(fd);
    aPeer.Fd = -1;
    f_Dropped.push_back(&aPeer);
}

void TMinimalRelay::ForgetDropped() {
    for (TRelayPeer* peer : f_Dropped) {
        if (peer->Net != nullptr) {
            // The peer leaves the member list and, if it held the floor, frees it for the next
            // "TX0".
            std::erase(peer->Net->Members, peer);
            if (peer->Net->Speaker == peer) {
                peer->Net->Speaker = nullptr;
            }
        }
        // Erasing the table entry destroys the peer, so this runs after its network links are cut.
        f_Peers.erase(peer->Id);
    }
    f_Dropped.clear();
}

} // namespace

int RunMinimalRelay(int aListenFd) {
    TMinimalRelay relay(aListenFd);
    return relay.Run();
}

} // namespace plx::bench
