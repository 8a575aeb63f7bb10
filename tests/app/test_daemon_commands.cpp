// The daemon commands of the command line: the line each sends, its answer
// form and its error context.
#include <gtest/gtest.h>

#include "app/daemon_commands.h"
#include "command/channel_commands.h"
#include "protocol/client_id.h"

namespace plx {
namespace {

// Parses the words as a command line under the fixed path "/work" and builds the daemon request
// from it. An unrecognized first word only fails the EXPECT and still reaches DaemonRequest, and
// the failure message names that word.
TPLXDaemonRequest RequestFor(const std::vector<std::string>& aArgs) {
    const TPLXCommandLine cl = ParseCommandLine(aArgs, "/work");
    EXPECT_NE(cl.cl_Command, rrc_UNKNOWN) << aArgs[0];
    return DaemonRequest(cl);
}

// Every client-targeting command must carry the ID made from the e-mail unchanged somewhere in its
// line. Only its presence is checked, not its position or the framing around it.
TEST(DaemonRequest, ClientIdsArePassedExactlyAsGiven) {
    const std::string id = MakeClientIdFromEMail("someone@example.org");
    for (const char* word :
         {"mute", "unmute", "block", "unblock", "adminadd", "admindel", "clientdisconnect"}) {
        // Each word gets the same two arguments, the name "Test" and the ID.
        const TPLXDaemonRequest r = RequestFor({word, "Test", id});
        EXPECT_NE(r.Line.find(id), std::string::npos) << word << ": " << r.Line;
    }
}

// Each row gives the exact line sent, how the answer is read and the error context. Lines end in
// CR LF, and text arguments follow a two-digit count of their characters: "Net01" behind 05,
// "/m.txt" behind 06, "Test" behind 04. "  hi  " is trimmed to "hi" before it is counted, giving
// 02. memoryreport sends no line at all (empty Line, daf_None).
TEST(DaemonRequest, LinesFormsAndContexts) {
    using enum TPLXDaemonAnswerForm;
    struct TCase {
        std::vector<std::string> Args;
        std::string Line;
        TPLXDaemonAnswerForm Form;
        std::string Context;
    };
    const TCase cases[] = {
        {{"dstop"}, "00B:00\r\n", daf_Single, "ERROR: stop"},
        {{"dpid"}, "00X:00\r\n", daf_Plain, "ERROR: dpid"},
        {{"uptime"}, "00R:00\r\n", daf_Plain, "ERROR: uptime"},
        {{"threads"},
         "00P:00\r\n",
         daf_Threads,
         "ERROR: Number of client connections on worker threads"},
        {{"list"}, "00C:00\r\n", daf_Clients, "ERROR: List of clients for the whole server"},
        {{"listnet", "Net01"},
         "00C:05Net01\r\n",
         daf_Clients,
         "ERROR: List of clients for the network"},
        {{"dreopenlog"}, "00M:00\r\n", daf_Single, "ERROR: reopen log"},
        {{"memoryreport"}, "", daf_None, "ERROR: Memory report"},
        {{"drereadall"}, "009:00\r\n", daf_Single, "ERROR: Reread all default files"},
        {{"flushdata"}, "00Q:00\r\n", daf_Single, "ERROR: flush data"},
        {{"drereadmutes"}, "004:00\r\n", daf_Single, "ERROR: Reread default list of muted clients"},
        {{"frereadmutes", "/m.txt"},
         "004:06/m.txt\r\n",
         daf_Single,
         "ERROR: Reread list of muted clients: \"/m.txt\""},
        {{"connstatus", "Test"}, "00K:04Test?\r\n", daf_Plain, "ERROR: conn status"},
        {{"talkenable", "Test"},
         "00L:04Test1\r\n",
         daf_Single,
         "ERROR: Enable to speak marked only"},
        {{"disconnectall"}, "00T:0000\r\n", daf_Single, "ERROR: disconnect all"},
        {{"disconnectnet", "Test"}, "00T:04Test00\r\n", daf_Single, "ERROR: disconnect network"},
        {{"logtext", "  hi  "}, "00W:02hi\r\n", daf_Single, "ERROR: log text"},
        {{"setloglevel", "4"}, "00b:014\r\n", daf_Single, "ERROR: log level"},
        {{"disconnectmanidx", "1"}, "00Y:01\r\n", daf_Single, "ERROR: disconnect manager by index"},
        {{"dservmanmode", "plx"}, "00N:03\r\n", daf_Single, "ERROR: server manager mode"},
        {{"noticeclear", "Test"}, "00J:04Test\r\n", daf_Single, "ERROR: clear notice"},
    };
    // Every check names the row's first word, so a failing row can be found among the cases.
    for (const TCase& c : cases) {
        const TPLXDaemonRequest r = RequestFor(c.Args);
        EXPECT_EQ(r.Line, c.Line) << c.Args[0];
        EXPECT_EQ(r.Form, c.Form) << c.Args[0];
        EXPECT_EQ(r.Context, c.Context) << c.Args[0];
    }
}

// Both expectations come from ChannelLineMuteBlock itself, so only the time differs: 90 for the
// temporary mute, 0 for the plain one.
TEST(DaemonRequest, TemporaryMuteSendsItsTimePermanentMuteNone) {
    const std::string id = MakeClientIdFromEMail("someone@example.org");
    EXPECT_EQ(RequestFor({"mutetemp", "Test", "90", id}).Line,
              ChannelLineMuteBlock(chw_Mute, "Test", 90, id, true));
    EXPECT_EQ(RequestFor({"mute", "Test", id}).Line,
              ChannelLineMuteBlock(chw_Mute, "Test", 0, id, true));
}

} // namespace
} // namespace plx
