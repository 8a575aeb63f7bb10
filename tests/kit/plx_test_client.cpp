// The protocol client for tests; see plx_test_client.h.
#include "kit/plx_test_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/server_stream.h"
#include "protocol/tagged_fields.h"

namespace plxtest {

namespace {

using Clock = std::chrono::steady_clock;

// The value is inserted verbatim, with no escaping, so a value containing markup changes the line
// the server parses.
void AddTag(std::string& aOut, const char* aTag, const std::string& aValue) {
    aOut += std::string("<") + aTag + ">" + aValue + "</" + aTag + ">";
}

// Each subfield is the code character, the hex length and then the bytes; per HexLength, "Town"
// under code '6' gives "604Town".
void AddSubField(std::string& aOut, char aCode, const std::string& aValue) {
    aOut += aCode;
    aOut += HexLength(aValue.size());
    aOut += aValue;
}

// "Crosslink" gives '0', an empty BC or "PC Only" gives '2', and any other value gives '1'.
char TypeDigit(const std::string& aBandChannel) {
    if (aBandChannel == "Crosslink") {
        return '0';
    }
    if (aBandChannel.empty() || aBandChannel == "PC Only") {
        return '2';
    }
    return '1';
}

// How the tests read the server's stream: approvals with the holder's
// index, lines ending in CR LF, and a byte of unknown type starting a
// message of one line.
plx::TPLXServerStreamOptions TestStreamOptions() {
    plx::TPLXServerStreamOptions options;
    options.ApprovalBytes = 3;
    options.LineEnd = plx::TPLXServerStreamOptions::le_CrLf;
    options.Unknown = plx::TPLXServerStreamOptions::un_Line;
    return options;
}

// Messages of fixed size carry no lines.
bool HasLines(std::uint8_t aType) {
    using K = plx::TPLXServerMessageKind;
    switch (plx::PLXServerMessageKind(aType)) {
    case K::smk_KeepAlive:
    case K::smk_KeepAliveExt:
    case K::smk_TalkApproval:
    case K::smk_SoundLong:
    case K::smk_SoundShort:
        return false;
    default:
        return true;
    }
}

} // namespace

// Delegates to the protocol's hex-length writer after narrowing the length to 32 bits.
std::string HexLength(std::size_t aLength) {
    return plx::PLXHexLength(static_cast<std::uint32_t>(aLength));
}

// Subfields 0, 1, 2, 3 and 6 are always written, even when empty, while 4, 5 and 7 appear only for
// non-empty fields; this order differs from the tag order in BuildConnectString.
std::string BuildUtf8Part(const TConnectFields& aFields) {
    std::string part(1, TypeDigit(aFields.BC));
    AddSubField(part, '0', aFields.EA);
    AddSubField(part, '1', aFields.PW);
    AddSubField(part, '2', aFields.ON);
    AddSubField(part, '3', aFields.BC);
    AddSubField(part, '6', aFields.CT);
    if (!aFields.DS.empty()) {
        AddSubField(part, '4', aFields.DS);
    }
    if (!aFields.NN.empty()) {
        AddSubField(part, '5', aFields.NN);
    }
    if (!aFields.NT.empty()) {
        AddSubField(part, '7', aFields.NT);
    }
    return part;
}

// VX, EA, PW, ON, BC and CT are always tagged, even when empty; the U8TF part, when requested,
// comes last.
std::string BuildConnectString(const TConnectFields& aFields) {
    std::string s = "CT:";
    AddTag(s, "VX", aFields.VX);
    AddTag(s, "EA", aFields.EA);
    AddTag(s, "PW", aFields.PW);
    AddTag(s, "ON", aFields.ON);
    AddTag(s, "BC", aFields.BC);
    AddTag(s, "CT", aFields.CT);
    if (!aFields.NN.empty()) {
        AddTag(s, "NN", aFields.NN);
    }
    if (!aFields.NT.empty()) {
        AddTag(s, "NT", aFields.NT);
    }
    if (!aFields.DS.empty()) {
        AddTag(s, "DS", aFields.DS);
    }
    if (aFields.WithCL) {
        AddTag(s, "CL", "2");
    }
    if (aFields.Cef >= 0) {
        AddTag(s, "CEF", std::to_string(aFields.Cef));
    }
    if (aFields.Utf8) {
        AddTag(s, "U8TF", BuildUtf8Part(aFields));
    }
    // The connect line ends with a bare LF, while SendLine ends its lines with CR LF.
    return s + "\n";
}

// Takes the first opening tag, then the first closing tag after it. "<VX>1</VX>" gives "1", an
// empty element gives "", and an opening tag with no matching close gives nullopt.
std::optional<std::string> TagValue(const std::string& aLine, const std::string& aTag) {
    const std::string open = "<" + aTag + ">";
    const std::size_t start = aLine.find(open);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t from = start + open.size();
    const std::size_t end = aLine.find("</" + aTag + ">", from);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return aLine.substr(from, end - from);
}

TPlxTestClient::TPlxTestClient(int aPort) {
    Open(aPort, 0);
}

TPlxTestClient::TPlxTestClient(int aPort, int aReceiveBuffer) {
    Open(aPort, aReceiveBuffer);
}

void TPlxTestClient::Open(int aPort, int aReceiveBuffer) {
    // Set before anything else, so the keep-alive interval is counted from the moment the client
    // opened.
    f_LastSent = Clock::now();
    f_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure f_Fd stays negative and Connected() reports false; SendRaw and Fill then refuse
    // to work.
    if (f_Fd < 0) {
        return;
    }
    if (aReceiveBuffer > 0) {
        // Set before connect because the TCP window is agreed during the handshake; a later change
        // would not shrink what the server may send.
        setsockopt(f_Fd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof(aReceiveBuffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(aPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection closes the socket, leaving the client unconnected rather than
    // half-open.
    if (connect(f_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        Close();
        return;
    }
    const int one = 1;
    // Disables Nagle's algorithm, so each short command line leaves at once instead of waiting to
    // be merged with later bytes.
    setsockopt(f_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

TPlxTestClient::~TPlxTestClient() {
    Close();
}

// Idempotent: the fd is reset to -1, so the destructor after an explicit Close does nothing.
void TPlxTestClient::Close() {
    if (f_Fd >= 0) {
        close(f_Fd);
        f_Fd = -1;
    }
}

bool TPlxTestClient::SendRaw(const std::string& aBytes) {
    if (f_Fd < 0) {
        return false;
    }
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
        // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of a
        // SIGPIPE that would end the test process; partial writes are continued from the offset.
        const ssize_t n = send(f_Fd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte send counts as failure, which keeps the loop from spinning.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Updated only after the whole buffer went out, so a failed send does not postpone the next
    // keep-alive.
    f_LastSent = Clock::now();
    return true;
}

void TPlxTestClient::KeepAliveIfDue() {
    // A zero KeepAliveEvery disables this; any successful send, not only "P", restarts the
    // interval.
    if (KeepAliveEvery.count() > 0 && Clock::now() - f_LastSent >= KeepAliveEvery) {
        SendLine("P");
    }
}

bool TPlxTestClient::SendLine(const std::string& aLine) {
    return SendRaw(aLine + "\r\n");
}

// Once recv has reported end or error, f_Closed keeps every later call false without touching the
// socket.
bool TPlxTestClient::Fill(Clock::time_point aUntil) {
    if (f_Fd < 0 || f_Closed) {
        return false;
    }
    int r = 0;
    pollfd p{f_Fd, POLLIN, 0};
    do {
        // Checked on each pass, so a long wait still sends "P" on time.
        KeepAliveIfDue();
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(aUntil - Clock::now()).count();
        // A deadline already passed ends the wait; a remainder of 0 lets poll check once without
        // blocking.
        if (left < 0) {
            return false;
        }
        if (KeepAliveEvery.count() > 0) {
            // Caps one poll at the keep-alive interval: with 5000 ms left and KeepAliveEvery at
            // 1000, poll wakes after 1000 ms to send "P" and then polls again.
            left = std::min<long long>(left, KeepAliveEvery.count());
        }
        r = poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            return false;
        }
    } while (r == 0);
    char buf[4096];
    // One recv of up to 4096 bytes; the callers loop until a whole line or message is buffered.
    const ssize_t n = recv(f_Fd, buf, sizeof(buf), 0);
    // Zero means the server closed the connection in an orderly way; both zero and an error mark
    // the client closed.
    if (n <= 0) {
        f_Closed = true;
        return false;
    }
    f_Buffer.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool TPlxTestClient::ReadAnswer(std::string& aVersionLine, std::string& aTagged,
                                std::chrono::milliseconds aDeadline) {
    // One deadline covers both lines, so the second line gets only what remains of it.
    const auto until = Clock::now() + aDeadline;
    std::optional<std::string> first;
    std::optional<std::string> second;
    while (!(first = TakeLine())) {
        if (!Fill(until)) {
            return false;
        }
    }
    while (!(second = TakeLine())) {
        if (!Fill(until)) {
            return false;
        }
    }
    // Bytes after the second line stay in f_Buffer for TakeMessage.
    aVersionLine = *first;
    aTagged = *second;
    return true;
}

bool TPlxTestClient::Login(const TConnectFields& aFields, std::string& aVersionLine,
                           std::string& aTagged, std::chrono::milliseconds aDeadline) {
    // Short-circuits: no answer is awaited when the connect string could not be sent.
    return SendRaw(BuildConnectString(aFields)) && ReadAnswer(aVersionLine, aTagged, aDeadline);
}

std::optional<std::string> TPlxTestClient::TakeLine() {
    // Only CR LF ends a line; a bare LF stays inside it.
    const std::size_t end = f_Buffer.find("\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = f_Buffer.substr(0, end);
    f_Buffer.erase(0, end + 2);
    return line;
}

std::optional<TServerMessage> TPlxTestClient::TakeMessage() {
    bool broken = false;
    const std::optional<plx::TPLXServerMessageSpan> span =
        plx::PLXFrontServerMessage(f_Buffer, TestStreamOptions(), broken);
    if (!span) {
        return std::nullopt;
    }
    TServerMessage m;
    m.Type = span->Type;
    m.Received = Clock::now();
    if (HasLines(m.Type)) {
        // The header line (after the type and index bytes), then the lines
        // it counts; each without its CR LF.
        std::string_view rest = span->Body;
        while (!rest.empty()) {
            const std::size_t end = rest.find("\r\n");
            m.Lines.emplace_back(rest.substr(0, end));
            // A last piece without CR LF is taken whole, while a body ending in CR LF adds no
            // empty line; "3\r\nID\r\ntext\r\nP\r\n" gives four lines.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        }
    }
    m.Bytes = std::string(span->Bytes);
    // Removes exactly this message's bytes, so the buffer then begins with the next message.
    f_Buffer.erase(0, m.Bytes.size());
    return m;
}

std::optional<TServerMessage> TPlxTestClient::Next(std::chrono::milliseconds aDeadline) {
    const auto until = Clock::now() + aDeadline;
    for (;;) {
        // Already-buffered messages are returned before any wait, so messages read in one recv are
        // handed out one by one.
        if (std::optional<TServerMessage> m = TakeMessage()) {
            // Type 0x00 is the keep-alive byte; with AutoKeepAlive set it is answered here, by
            // every caller, even by WaitFor and Collect when they skip it.
            if (m->Type == 0x00 && AutoKeepAlive) {
                SendLine("P");
            }
            return m;
        }
        if (!Fill(until)) {
            return std::nullopt;
        }
    }
}

std::optional<TServerMessage> TPlxTestClient::WaitFor(std::uint8_t aType,
                                                      std::chrono::milliseconds aDeadline) {
    // The remaining time is recomputed each round, so skipped messages use up the same single
    // deadline.
    const auto until = Clock::now() + aDeadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0) {
            return std::nullopt;
        }
        std::optional<TServerMessage> m = Next(left);
        if (!m) {
            return std::nullopt;
        }
        // Messages of other types are consumed and dropped, not kept for later calls.
        if (m->Type == aType) {
            return m;
        }
    }
}

std::vector<TServerMessage> TPlxTestClient::Collect(std::uint8_t aType,
                                                    std::chrono::milliseconds aWindow) {
    std::vector<TServerMessage> out;
    const auto until = Clock::now() + aWindow;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0) {
            return out;
        }
        std::optional<TServerMessage> m = Next(left);
        // Both a close and the end of the window end collection without an error.
        if (!m) {
            return out;
        }
        if (m->Type == aType) {
            out.push_back(std::move(*m));
        }
    }
}

bool TPlxTestClient::WaitClosed(std::chrono::milliseconds aDeadline) {
    const auto until = Clock::now() + aDeadline;
    while (!f_Closed && Clock::now() < until) {
        // Fill's result is ignored; the loop ends only on close or at the deadline.
        Fill(until);
        // Whatever was already buffered before the call is moved into f_Drained as well, so the
        // buffer is empty afterwards.
        f_Drained += f_Buffer;
        f_Buffer.clear();
    }
    return f_Closed;
}

} // namespace plxtest
