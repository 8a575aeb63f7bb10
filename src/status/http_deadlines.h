// The time limits of the HTTP server's connections that the HTTP library
// does not keep itself: a whole request (from the moment the connection is
// ready for it until its answer is handed over) must end within a bound,
// however steadily its client trickles bytes. The library's own idle
// time-out only catches a client that goes silent.
//
// Pure bookkeeping with the tick passed in, so tests drive it without
// sleeping. Not thread-safe: the HTTP server calls it under its own lock.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"

namespace plx {

class TPLXHttpDeadlines {
public:
    explicit TPLXHttpDeadlines(TTick32 aRequestLimitMs) : f_RequestLimitMs(aRequestLimitMs) {}

    // A connection was accepted: its first request's time starts now.
    void Opened(std::uintptr_t aKey, TSocketHandle aSocket, TTick32 aNow);
    // A request was answered (or its stream ended): the next one on the
    // connection starts now, without exemption.
    void Answered(std::uintptr_t aKey, TTick32 aNow);
    // While exempt (a suspended request the server resumes itself, a
    // stream that is meant to last), the connection has no deadline; when
    // the exemption ends its request starts anew.
    void Exempt(std::uintptr_t aKey, bool aExempt, TTick32 aNow);
    // The connection is gone (before its socket is closed).
    void Closed(std::uintptr_t aKey);

    // The sockets whose request has run past the limit, each returned once.
    std::vector<TSocketHandle> Expired(TTick32 aNow);

    std::size_t Count() const { return f_Connections.size(); }

private:
    struct TEntry {
        TSocketHandle Socket = sockets::kNoSocket;
        TTick32 Started = 0;
        bool Exempt = false;
        bool Cut = false;
    };

    TTick32 f_RequestLimitMs;
    std::unordered_map<std::uintptr_t, TEntry> f_Connections;
};

} // namespace plx
