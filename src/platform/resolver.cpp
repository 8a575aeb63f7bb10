// Host-name resolution through getaddrinfo and the IDNA form through libidn2.
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

namespace plx {

namespace {

std::string NumericAddress(const addrinfo* aInfo) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (aInfo->ai_family == AF_INET)
        src = &reinterpret_cast<const sockaddr_in*>(aInfo->ai_addr)->sin_addr;
    else if (aInfo->ai_family == AF_INET6)
        src = &reinterpret_cast<const sockaddr_in6*>(aInfo->ai_addr)->sin6_addr;
    if (src == nullptr || inet_ntop(aInfo->ai_family, src, buf, sizeof buf) == nullptr)
        return {};
    return buf;
}

} // namespace

int plxResolveTcpHost(std::string_view aHost, bool aPreferIPv4,
                      std::vector<std::string>& rAddresses, std::string& rErrorText) {
    rAddresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for TCP stream sockets only gives one entry per address instead of one per socket
    // type. The same address can still come more than once, so the loop below drops repeats.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    const std::string host(aHost);
    // No service is named, because only the addresses are wanted.
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        rErrorText = gai_strerror(rc);
        return rc;
    }
    std::vector<std::string> v4, v6;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
        std::string a = NumericAddress(p);
        if (a.empty())
            continue;
        // Any entry that is not AF_INET here is AF_INET6, since NumericAddress returned empty for
        // every other family.
        auto& list = p->ai_family == AF_INET ? v4 : v6;
        bool seen = false;
        // A linear search keeps the first occurrence in resolver order and drops later repeats.
        for (const auto& x : list)
            seen = seen || x == a;
        if (!seen)
            list.push_back(std::move(a));
    }
    freeaddrinfo(res);
    auto& first = aPreferIPv4 ? v4 : v6;
    auto& second = aPreferIPv4 ? v6 : v4;
    // Example: v4 {A} and v6 {B, C} give {A, B, C} when IPv4 is preferred and {B, C, A} otherwise.
    rAddresses = first;
    rAddresses.insert(rAddresses.end(), second.begin(), second.end());
    // If every entry was skipped, the empty result becomes EAI_NONAME, so callers still get a
    // non-zero code with text.
    if (rAddresses.empty()) {
        rErrorText = "No address for host";
        return EAI_NONAME;
    }
    return 0;
}

std::string plxHostToAscii(std::string_view aHostUTF8) {
    const std::string host(aHostUTF8);
    char* out = nullptr;
    // On failure, a buffer libidn2 may have set is freed, and the name is returned unchanged.
    if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || out == nullptr) {
        if (out != nullptr)
            idn2_free(out);
        return host;
    }
    // The text is copied into the string before idn2_free, because libidn2 owns out.
    std::string result(out);
    idn2_free(out);
    return result;
}

} // namespace plx
