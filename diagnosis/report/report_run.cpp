#include "diagnosis/report/report_run.h"

#include "diagnosis/report/http_probe.h"
#include "diagnosis/report/lsp_health.h"
#include "diagnosis/report/process_verdicts.h"
#include "diagnosis/report/report_text.h"
#include "diagnosis/report/system_probes.h"
#include "diagnosis/report/vpnbind_probes.h"

#include "common/platform.h"
#include "common/text_conversion.h"

namespace
{

// The report's time stamp as local year-month-day hours:minutes:seconds, or
// empty when it cannot be converted. Taken from the system clock in FILETIME
// units: the runtime's 64-bit time functions are missing from Windows 2000's
// msvcrt.dll.
std::wstring LocalTimeText(const FILETIME& stamp)
{
    FILETIME local;
    SYSTEMTIME parts;
    if (!::FileTimeToLocalFileTime(&stamp, &local) || !::FileTimeToSystemTime(&local, &parts))
    {
        return std::wstring();
    }
    return FormatText(L"%04u-%02u-%02u %02u:%02u:%02u", parts.wYear, parts.wMonth, parts.wDay, parts.wHour,
                      parts.wMinute, parts.wSecond);
}

} // namespace

void WriteReportSections(const ReportOptions& options, ReportSink& sink)
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    g_pfnGetVersionEx(&version);
    FILETIME stamp;
    ::GetSystemTimeAsFileTime(&stamp);

    auto header = [&sink](const wchar_t* title) {
        sink.AppendReportText((std::wstring(L"================= ") + title + L" =================\r\n").c_str());
    };
    // A probe's text, then a line end of the run's own (an empty line after
    // texts that end in one).
    auto block = [&sink](const std::wstring& text) { sink.AppendReportText((text + L"\r\n").c_str()); };

    header(L"Operating System");
    block(GetOsVersionText());
    block(std::wstring(L"IsOnWindows64: ") + (IsWindows64() ? L"Yes" : L"No"));
    block(L"Datetime: " + LocalTimeText(stamp));
    header(L"HTTP Connection");
    for (const HttpTarget* target : { &kPublicWebSite, &kVendorWebSite })
    {
        block(TestHttpConnection(target->host, target->backupIp));
    }
    header(L"VpnBind ControlBlock");
    block(GetVpnBindControlBlockInfo());
    header(L"Process List");
    block(ProcessListText(options.isFullModuleList));
    header(L"LSP List");
    block(GetLspListText());
    header(L"Vpn Accelerated Apps");
    block(GetAcceleratedAppsText());

    // Command output goes in as it comes, with no line end added.
    header(L"ipconfig");
    sink.RunCommandIntoReport(L"ipconfig /all");
    header(L"route");
    sink.RunCommandIntoReport(L"route print");
    if (options.isNetConnections)
    {
        // Windows 2000's netstat has no -b.
        const bool isWindows2000 = version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
        header(L"netstat");
        sink.RunCommandIntoReport(isWindows2000 ? L"netstat -an" : L"netstat -anb");
    }
    // Beyond the commands, before the end: which processes the provider
    // works in and why, and whether the catalog is as it should be.
    header(L"Vpn Accelerated Processes");
    block(AcceleratedProcessesText());
    header(L"LSP Health");
    block(LspHealthText());
    header(L"[over]");
}

void StreamCommandIntoReport(CConsoleRedirector& redirector, const wchar_t* commandLine,
                             const std::function<bool()>& wait, ReportSink& sink)
{
    std::string pending;
    auto appendTaken = [&](bool isLast) {
        const std::string bytes = pending + redirector.TakeOutput();
        const size_t cbWhole = isLast ? bytes.size() : WholeCharacterBytes(CP_OEMCP, bytes.data(), bytes.size());
        pending.assign(bytes, cbWhole, std::string::npos);
        const std::wstring text = CodePageToWide(CP_OEMCP, bytes.data(), cbWhole);
        if (!text.empty())
        {
            sink.AppendReportText(text.c_str());
        }
    };
    redirector.Open(commandLine);
    // The reader clears the child handle after its last read, before its
    // last notice.
    while (redirector.m_hChildProcess != nullptr && wait())
    {
        appendTaken(false);
    }
    appendTaken(true);
}

void TextReport::AppendReportText(const wchar_t* text)
{
    m_text += text;
}

void TextReport::RunCommandIntoReport(const wchar_t* commandLine)
{
    const HANDLE activity = m_redirector.ActivityEvent();
    StreamCommandIntoReport(
        m_redirector, commandLine, [activity] { return ::WaitForSingleObject(activity, INFINITE) == WAIT_OBJECT_0; },
        *this);
}
