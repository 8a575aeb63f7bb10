// A small client of the voice protocol for tests: builds connect strings
// (with the UTF-8 part and the extension flags), reads the two-line login
// answer, splits what the server sends into messages by their type byte, and
// sends command lines. Every read has a deadline; nothing here blocks longer.
//
// Thread contract: one test thread owns a TPlxTestClient; it is not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/server_stream.h"

namespace plxtest {

// The fields of a connect string. Empty optional fields are left out;
// `Cef` < 0 leaves out the extension flags.
struct TConnectFields {
    std::string VX = "2014004";
    std::string EA;
    std::string PW = "secret";
    std::string ON;
    std::string BC = "PC Only";
    std::string CT = "Town";
    std::string NN = "Land";
    std::string NT;
    std::string DS;
    int Cef = -1;
    // Adds the UTF-8 part built from the fields above (client type digit
    // from BC, as the server detects it).
    bool Utf8 = false;
    // Appended as "<CL>2</CL>" as some deployed clients do.
    bool WithCL = false;
};

// "CT:" + the tagged fields + LF (deployed clients end the line with LF).
std::string BuildConnectString(const TConnectFields& aFields);
// The UTF-8 part: type digit, then code, hex length, bytes for each field.
std::string BuildUtf8Part(const TConnectFields& aFields);
// A length as written in hex-length fields: two upper-case hex digits below
// 128, else "8n" and n length bytes.
std::string HexLength(std::size_t aLength);

// The value of the first <aTag>…</aTag> element of a line; nullopt when absent.
std::optional<std::string> TagValue(const std::string& aLine, const std::string& aTag);

// One message from the server: its type byte and all its bytes (type byte
// included). Lists carry their lines without CR LF in `Lines` (header line
// first, without the type and speaker bytes).
// Sound frames (0x02, 0x81) and the one-byte messages carry no lines.
// Text messages (0x04, 0x85) carry the sender ID, the text and "P" or "A"
// after their header line "3".
struct TServerMessage {
    std::uint8_t Type = 0;
    std::string Bytes;
    std::vector<std::string> Lines;
    // When the client took the message off its socket buffer.
    std::chrono::steady_clock::time_point Received;
};

// Sizes of the fixed-size messages the server relays.
inline constexpr std::size_t kLongFrameBytes = plx::kPLXSoundLongSize;
inline constexpr std::size_t kShortFrameBytes = plx::kPLXSoundShortSize;

class TPlxTestClient {
public:
    // Connects to 127.0.0.1:aPort; check Connected().
    explicit TPlxTestClient(int aPort);
    // The same with the socket's receive buffer set to aReceiveBuffer bytes
    // before connecting (the kernel may round it), for a listener that stalls.
    TPlxTestClient(int aPort, int aReceiveBuffer);
    ~TPlxTestClient();
    TPlxTestClient(const TPlxTestClient&) = delete;
    TPlxTestClient& operator=(const TPlxTestClient&) = delete;

    bool Connected() const { return f_Fd >= 0; }
    void Close();

    bool SendRaw(const std::string& aBytes);
    // aLine + CR LF.
    bool SendLine(const std::string& aLine);
    // Sends the connect string and reads the two-line answer. True when both
    // lines arrived; the tagged line is in aTagged.
    bool Login(const TConnectFields& aFields, std::string& aVersionLine, std::string& aTagged,
               std::chrono::milliseconds aDeadline = std::chrono::seconds(10));
    // Reads the two answer lines (without CR LF).
    bool ReadAnswer(std::string& aVersionLine, std::string& aTagged,
                    std::chrono::milliseconds aDeadline);

    // The next complete message, waiting up to aDeadline. A keep-alive byte
    // is answered with "P" when AutoKeepAlive is on, and returned as well.
    std::optional<TServerMessage> Next(std::chrono::milliseconds aDeadline);
    // Skips messages until one of type aType arrives.
    std::optional<TServerMessage> WaitFor(std::uint8_t aType, std::chrono::milliseconds aDeadline);
    // Messages of type aType that arrive within aWindow (not an error when
    // none come): used to show that nothing of a kind is sent.
    std::vector<TServerMessage> Collect(std::uint8_t aType, std::chrono::milliseconds aWindow);
    // True when the server closed the connection within aDeadline; what it
    // sent before is appended to `Drained()`.
    bool WaitClosed(std::chrono::milliseconds aDeadline);
    const std::string& Drained() const { return f_Drained; }

    bool AutoKeepAlive = true;
    // When not zero, "P" is sent whenever this long has passed since the
    // client last sent anything, while it waits for messages (a listener
    // that only receives frames must still show activity).
    std::chrono::milliseconds KeepAliveEvery{0};

private:
    // Reads what is there, waiting up to aDeadline for at least one byte.
    // False on close or error.
    bool Fill(std::chrono::steady_clock::time_point aUntil);
    // Splits one message off the buffer if it is complete.
    std::optional<TServerMessage> TakeMessage();
    std::optional<std::string> TakeLine();

    void Open(int aPort, int aReceiveBuffer);
    void KeepAliveIfDue();

    int f_Fd = -1;
    std::chrono::steady_clock::time_point f_LastSent;
    bool f_Closed = false;
    std::string f_Buffer;
    std::string f_Drained;
};

} // namespace plxtest
