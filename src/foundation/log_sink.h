// Where finished log lines go.
//
// Every thread other than the main thread hands its log lines to a sink; the
// service implements it by pushing onto its log FIFO, which the main thread
// drains and writes (only the main thread writes the log). Lines carry no date
// prefix and no line end: the runner adds both. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace plx {

class TPLXLogSink {
public:
    virtual ~TPLXLogSink() = default;
    // Thread-safe: may be called from any thread.
    virtual void LogLine(std::string_view text) = 0;
};

} // namespace plx
