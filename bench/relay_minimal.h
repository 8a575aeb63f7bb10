// The reference point of the relay benchmark: the smallest fan-out relay
// that the benchmark's clients can log in to. One thread, one epoll set,
// non-blocking sockets. It answers the connect string with a two-line
// positive answer, puts each client into the network named by its "NT"
// field, grants the floor to the first "TX0" of a network (0x01), and
// forwards each "TX1" block of the speaker as one 328-byte frame (0x02,
// speaker index, 325 bytes) to every other member of its network. It does
// nothing else: no lists, no keep-alives, no time-outs, no limits.
//
// Runs in a helper process of the benchmark so that its CPU time is its own.
#pragma once

namespace plx::bench {

// Serves the listening socket aListenFd until the process is killed; returns
// only when the listening socket fails (the result is an exit code).
int RunMinimalRelay(int aListenFd);

} // namespace plx::bench
