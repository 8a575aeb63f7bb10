/*
 * Reads aSocket in 64 KiB chunks with sw_Never until a read fails or returns nothing, and returns
 * all the bytes it gathered.
 */
#include "support/socket_drain.h"

namespace plx::test {

std::string DrainSocket(TSocketHandle aSocket) {
    std::string got;
    char buf[65536];
    for (;;) {
        std::size_t n = 0;
        if (sockets::Recv(aSocket, buf, sizeof buf, n, sockets::TSockWait::sw_Never) != 0 || n == 0)
            return got;
        got.append(buf, n);
    }
}

} // namespace plx::test
