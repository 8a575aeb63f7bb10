// plxclient: a command-line client for operators of a plxserver.
#include <atomic>
#include <iostream>
#include <memory>

#include "pcl_audio.h"
#include "pcl_charset.h"
#include "pcl_engine.h"
#include "pcl_options.h"
#include "pcl_report.h"
#include "pcl_session.h"
#include "platform/signals.h"

namespace {

// Set by the control-signal thread's callback and read by the session loop through the reference
// passed below. It is atomic because two threads touch it.
std::atomic<bool> g_Stop{false};

} // namespace

int main(int argc, char** argv) {
    using namespace plx;
    plxBlockControlSignals();
    TPLXClientOptions options;
    std::string error;
    // argv[0] is the program name, so only argv[1] through argv[argc-1] are parsed as options.
    if (!PLXParseClientOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "plxclient: " << error << "\n(see plxclient --help)\n";
        return pce_Usage;
    }
    if (options.Help) {
        std::cout << PLXClientHelpText();
        return pce_OK;
    }
    std::unique_ptr<TPLXClientReport> report;
    if (options.Json) {
        report = std::make_unique<TPLXJsonReport>(std::cout);
    } else {
        report = std::make_unique<TPLXHumanReport>(std::cout);
    }
    TPLXClientCharset charset;
    if (!charset.Open(options.Charset)) {
        std::cerr << "plxclient: unknown charset " << options.Charset << "\n";
        return pce_Usage;
    }
    // When both a WAV file and a tone length are given, the tone is encoded second and its frames
    // replace the file's in Plan.TxFrames.
    if (!options.SendWav.empty()) {
        std::vector<std::int16_t> samples;
        if (!PLXReadAudioFile(options.SendWav, samples, error)) {
            TPLXReportEvent e;
            e.Kind = "error";
            // An unreadable audio file is reported as an event, so JSON output carries it as well,
            // and the same code is both recorded and returned.
            e.Add("text", error).AddNumber("exit_code", pce_AudioFile);
            report->Report(e);
            return pce_AudioFile;
        }
        options.Plan.TxFrames = PLXEncodeLongFrames(samples);
    }
    if (options.SendToneSeconds > 0) {
        options.Plan.TxFrames = PLXEncodeLongFrames(PLXTestTone(options.SendToneSeconds));
    }
    // The signal thread starts only after every early return, so each path that starts it also
    // reaches Stop.
    TControlSignalThread signals;
    signals.Start([](int) { g_Stop.store(true); });
    // The engine takes the report and charset by reference. Both live in main until after the
    // session returns.
    TPLXClientEngine engine(options.Login, options.Plan, charset, *report);
    const int code = PLXRunClientSession(options.Host, options.Port, options.Plan.TimeoutMs, engine,
                                         *report, g_Stop);
    signals.Stop();
    return code;
}
