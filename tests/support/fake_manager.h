// A fake system manager for tests: it listens on a loopback port and speaks
// the manager side of the link protocol, scripted per test.
//
// By default it accepts the login ("<AL>0</AL>"), acknowledges the first
// ping with "F", answers every later ping with "F" and approves every
// registration with "<ID>M-<n></ID>". A test changes any of these, holds
// answers and sends them later (late, or several at once), injects raw bytes
// (garbage, overlong lines, stray answers), closes the connection, or stops
// listening altogether and listens again on the same port.
//
// Thread contract: one thread of its own serves the socket; every public
// method may be called from any thread (state under one lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plxtest {

class TFakeManager {
public:
    // What to do with one registration line ("CC:..."): a line to send back,
    // or nothing (hold it; the test may Send later).
    using TAnswerPolicy = std::function<std::optional<std::string>(const std::string& aLine)>;

    // Listens on 127.0.0.1:aPort (0 picks a free port).
    explicit TFakeManager(int aPort = 0);
    ~TFakeManager();
    TFakeManager(const TFakeManager&) = delete;
    TFakeManager& operator=(const TFakeManager&) = delete;

    int Port() const { return f_Port; }

    // The line sent after the login line; empty sends nothing.
    void SetLoginAnswer(std::string aLine);
    // The line sent for the first ping after the login; empty sends nothing.
    void SetAck(std::string aLine);
    // Whether later pings are answered with "F".
    void SetPong(bool aOn);
    void SetAnswerPolicy(TAnswerPolicy aPolicy);
    // Convenience policies.
    static TAnswerPolicy ApproveAll();
    static TAnswerPolicy AnswerAll(std::string aLine);
    static TAnswerPolicy Hold();

    // Raw bytes to the current connection (nothing when there is none).
    void Send(const std::string& aBytes);
    // Closes the current connection (the listener stays).
    void CloseConnection();
    // Closes the listener and the connection / listens again on the same port.
    void StopListening();
    bool Listen();

    // Every line received so far, over all connections, in order.
    std::vector<std::string> Lines() const;
    // Lines that start with aPrefix.
    std::vector<std::string> LinesStartingWith(const std::string& aPrefix) const;
    int Connections() const;
    // The peer address of every accepted connection, in order.
    std::vector<std::string> PeerAddresses() const;
    bool Connected() const;
    // Waits until aPredicate holds (checked whenever something happens).
    bool WaitFor(const std::function<bool()>& aPredicate, std::chrono::milliseconds aDeadline);
    // Waits until aCount lines starting with aPrefix arrived.
    bool WaitForLines(const std::string& aPrefix, std::size_t aCount,
                      std::chrono::milliseconds aDeadline);

private:
    void Run();
    void Accept();
    void ReadConnection();
    void OnLine(const std::string& aLine);
    void SendLocked(const std::string& aBytes);
    void CloseLocked();
    std::size_t CountPrefixLocked(const std::string& aPrefix) const;

    mutable std::mutex f_Lock;
    std::condition_variable f_Changed;
    int f_Port = 0;
    int f_Listener = -1;
    int f_Conn = -1;
    int f_Wake[2] = {-1, -1};
    bool f_Stop = false;
    bool f_AckPending = false;
    bool f_Pong = true;
    int f_Connections = 0;
    std::string f_LoginAnswer = "<AL>0</AL>";
    std::string f_Ack = "F";
    TAnswerPolicy f_Policy;
    std::string f_Input;
    std::vector<std::string> f_Lines;
    std::vector<std::string> f_Peers;
    std::thread f_Thread;
};

} // namespace plxtest
