// The report's sections, written in their fixed order into a sink: the
// dialog is one sink, TextReport (no window) another.
#pragma once

#include "diagnosis/report/console_redirector.h"

#include <string>

struct ReportOptions
{
    bool isFullModuleList = false; // every module of every process
    bool isNetConnections = false; // netstat after route
};

class ReportSink
{
public:
    // Appends text at the end of the report.
    virtual void AppendReportText(const wchar_t* text) = 0;
    // Runs one console command and appends its output as it arrives
    // (StreamCommandIntoReport does the work).
    virtual void RunCommandIntoReport(const wchar_t* commandLine) = 0;

protected:
    ~ReportSink() = default;
};

// The command line of a console program of the system, by its full path in
// the system folder: the report runs elevated, and a bare name would find a
// program of that name in the current folder first. Empty when the system
// folder cannot be read (the command then fails to start).
std::wstring SystemCommandLine(const wchar_t* program, const wchar_t* arguments);

// Everything after what the user stated: "Operating System" to the closing
// "[over]" header.
void WriteReportSections(const ReportOptions& options, ReportSink& sink);

// Starts commandLine through redirector and, until the command has ended,
// appends what has arrived each time the redirector's activity event is set.
// Console programs write in the OEM code page; a double-byte character split
// between two takes waits for its second byte.
void StreamCommandIntoReport(CConsoleRedirector& redirector, const wchar_t* commandLine, ReportSink& sink);

// A report without a window: the text collects here.
class TextReport : public ReportSink
{
public:
    void AppendReportText(const wchar_t* text) override;
    void RunCommandIntoReport(const wchar_t* commandLine) override;

    const std::wstring& Text() const noexcept { return m_text; }

private:
    CConsoleRedirector m_redirector;
    std::wstring m_text;
};
