// Real proxy servers for tests of the manager links: tinyproxy for HTTP
// CONNECT and Dante (danted) for SOCKS4 and SOCKS5, each started in the
// foreground on 127.0.0.1 with an ephemeral port and a configuration in its
// own temporary directory, and stopped when the object ends.
//
// A missing binary is a failure that names the Debian package, never a
// skip. The binary is the one the package installs; a test of the fixture
// itself may name another path. Dante's user-name method checks system
// users: the SOCKS5 variant with credentials creates a dedicated user (as
// root) and removes it again.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"

namespace plxtest {

class TProxyServer {
public:
    enum class TKind { Http, HttpAuth, Socks, SocksAuth };

    // The address the proxies connect from, so that a test can tell a
    // proxied connection from a direct one (which comes from 127.0.0.1).
    static constexpr const char* kOutgoingAddress = "127.0.0.3";

    explicit TProxyServer(TKind aKind);
    // The same with the proxy program at aProgram instead of its installed
    // path (tinyproxy's for the HTTP kinds, danted's for the SOCKS kinds).
    TProxyServer(TKind aKind, const std::string& aProgram);
    ~TProxyServer();
    TProxyServer(const TProxyServer&) = delete;
    TProxyServer& operator=(const TProxyServer&) = delete;

    // Empty when the proxy runs; otherwise why it does not.
    const std::string& Error() const { return f_Error; }
    int Port() const { return f_Port; }
    // Credentials the proxy demands (empty when none).
    const std::string& User() const { return f_User; }
    const std::string& Password() const { return f_Password; }
    // The proxy's log so far.
    std::string Log() const;

private:
    void StartTinyproxy(const std::string& aProgram, bool aAuth);
    void StartDanted(const std::string& aProgram, bool aAuth);
    bool Spawn(const std::string& aProgram, const std::vector<std::string>& aArgs);
    bool WaitListening();

    plx::test::TTempDir f_Dir;
    std::string f_Error;
    std::string f_LogPath;
    std::string f_User;
    std::string f_Password;
    bool f_CreatedUser = false;
    int f_Port = 0;
    pid_t f_Pid = -1;
};

} // namespace plxtest
