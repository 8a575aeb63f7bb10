// What plxclient tells the operator: one event per happening, printed as a
// human line or as one JSON object per line.
//
// Thread contract: a report belongs to the thread that runs the client.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace plx {

struct TPLXReportEvent {
    struct TField {
        std::string Key;
        std::string Value;
        bool Number = false; // written without quotes in JSON
    };
    std::string Kind;
    std::vector<TField> Fields;

    TPLXReportEvent& Add(std::string aKey, std::string aValue);
    TPLXReportEvent& AddNumber(std::string aKey, std::int64_t aValue);
    TPLXReportEvent& AddFlag(std::string aKey, bool aValue);
    // The value of a field, or "" when absent.
    std::string Get(const std::string& aKey) const;
};

class TPLXClientReport {
public:
    virtual ~TPLXClientReport() = default;
    virtual void Report(const TPLXReportEvent& aEvent) = 0;
};

// One JSON object per line: {"event":"<kind>", "<key>":<value>, ...}.
class TPLXJsonReport final : public TPLXClientReport {
public:
    explicit TPLXJsonReport(std::ostream& aOut) : f_Out(aOut) {}
    void Report(const TPLXReportEvent& aEvent) override;

private:
    std::ostream& f_Out;
};

// Short sentences for a terminal.
class TPLXHumanReport final : public TPLXClientReport {
public:
    explicit TPLXHumanReport(std::ostream& aOut) : f_Out(aOut) {}
    void Report(const TPLXReportEvent& aEvent) override;

private:
    std::ostream& f_Out;
};

// Keeps every event (tests and callers that inspect the run).
class TPLXCollectingReport final : public TPLXClientReport {
public:
    void Report(const TPLXReportEvent& aEvent) override { f_Events.push_back(aEvent); }
    const std::vector<TPLXReportEvent>& Events() const { return f_Events; }
    std::vector<TPLXReportEvent> OfKind(const std::string& aKind) const;

private:
    std::vector<TPLXReportEvent> f_Events;
};

} // namespace plx
