// Host-name resolution for plxclient: the one system call of the tool that
// the shared socket wrappers do not cover.
#include <netdb.h>
#include <sys/socket.h>

#include "pcl_session.h"

namespace plx {

std::vector<std::string> PLXResolveHost(const std::string& aHost, std::string& aError) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(aHost.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        aError = "cannot resolve host '" + aHost + "': " + gai_strerror(rc);
        return {};
    }
    std::vector<std::string> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0) {
            out.emplace_back(host);
        }
    }
    freeaddrinfo(list);
    if (out.empty()) {
        aError = "cannot resolve host '" + aHost + "': no address";
    }
    return out;
}

} // namespace plx
