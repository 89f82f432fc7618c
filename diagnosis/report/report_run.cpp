#include "diagnosis/report/report_run.h"

#include "diagnosis/report/catalog_view.h"
#include "diagnosis/report/findings.h"
#include "diagnosis/report/http_probe.h"
#include "diagnosis/report/lsp_health.h"
#include "diagnosis/report/process_verdicts.h"
#include "diagnosis/report/report_text.h"
#include "diagnosis/report/system_probes.h"
#include "diagnosis/report/vpnbind_probes.h"

#include "common/ini_snapshot.h"
#include "common/platform.h"
#include "common/product_paths.h"
#include "common/provider_files.h"
#include "common/text_conversion.h"
#include "common/version.h"

namespace
{

// The program's own version and the provider file the report looked at, by
// the provider's version block.
std::wstring VersionsText()
{
    std::wstring text = L"NorvexDiagnosis " NORVEX_VERSION_WSTRING L"\r\n";
    const HMODULE provider = ::GetModuleHandleW(kOwnProviderFile);
    wchar_t path[MAX_PATH] = L"";
    const DWORD cchPath = provider != nullptr ? ::GetModuleFileNameW(provider, path, MAX_PATH) : 0;
    if (cchPath == 0 || cchPath >= MAX_PATH)
    {
        return text + FormatText(L"%ls: not loaded\r\n", kOwnProviderFile);
    }
    return text + FormatText(L"%ls, version %ls\r\n", path, FileVersionText(path).c_str());
}

// The list as the provider reads it, or why there is none.
std::wstring AppListText(Findings* findings)
{
    const std::wstring path = GetAppListPath();
    if (path.empty())
    {
        findings->Add(L"the common application data folder cannot be found, so there is no applist.ini",
                      L"repair Windows' profile settings, then install the product again");
        return L"The common application data folder cannot be found: no program is listed.\r\n";
    }
    bool isTooLarge = false;
    const std::wstring list = ListFileText(path, &isTooLarge);
    if (isTooLarge)
    {
        findings->Add(FormatText(L"%ls is larger than %u KiB, so the provider reads no list from it", path.c_str(),
                                 static_cast<unsigned>(kMaxIniFileBytes / 1024)),
                      L"let the VPN client write the list again; a list of that size was not written by it");
        return FormatText(L"%ls is larger than %u KiB: no program is listed.\r\n", path.c_str(),
                          static_cast<unsigned>(kMaxIniFileBytes / 1024));
    }
    if (list.empty())
    {
        findings->Add(L"applist.ini is missing or empty: " + path,
                      L"start the VPN client, which writes the list of programs to bind");
    }
    return list;
}

} // namespace

std::wstring SystemCommandLine(const wchar_t* program, const wchar_t* arguments)
{
    wchar_t folder[MAX_PATH] = L"";
    const UINT cchFolder = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (cchFolder == 0 || cchFolder >= MAX_PATH)
    {
        return std::wstring();
    }
    return FormatText(L"\"%ls\\%ls\" %ls", folder, program, arguments);
}

void WriteReportSections(const ReportOptions& options, ReportSink& sink)
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    g_pfnGetVersionEx(&version);
    const ULONGLONG now = SystemTimeValue();
    Findings findings;

    auto header = [&sink](const wchar_t* title) {
        sink.AppendReportText((std::wstring(L"================= ") + title + L" =================\r\n").c_str());
    };
    // A probe's text, then a line end of the run's own (an empty line after
    // texts that end in one).
    auto block = [&sink](const std::wstring& text) { sink.AppendReportText((text + L"\r\n").c_str()); };

    header(L"Operating System");
    block(GetOsVersionText());
    block(std::wstring(L"IsOnWindows64: ") + (IsWindows64() ? L"Yes" : L"No"));
    block(L"Datetime: " + LocalTimeText(now, true));
    header(L"HTTP Connection");
    for (const HttpTarget* target : { &kPublicWebSite, &kVendorWebSite })
    {
        int cbReceived = 0;
        block(TestHttpConnection(target->host, target->backupIp, &cbReceived));
        if (cbReceived == 0)
        {
            findings.Add(FormatText(L"the HTTP test of %ls received nothing", target->host),
                         L"check the network connection, with the VPN connected and without it");
        }
    }
    header(L"VpnBind ControlBlock");
    block(GetVpnBindControlBlockInfo());
    DWORD pipeError = 0;
    const RoutePipeState pipe = ProbeRoutePipe(&pipeError);
    block(VersionsText() + RoutePipeText(pipe, pipeError));
    // Without a binding no program asks for routes, and a missing pipe is
    // no problem.
    if (pipe == RoutePipeState::Missing && ReadBinding().startTime != 0)
    {
        findings.Add(L"the route server is not running: the binding is started, but the route pipe does not exist",
                     L"restart the VPN client (or its service) and connect; until its route server runs, listed "
                     L"programs get no route to the hosts they reach");
    }
    header(L"Process List");
    block(ProcessListText(options.isFullModuleList));
    header(L"LSP List");
    block(GetLspListText());
    header(L"Vpn Accelerated Apps");
    block(AppListText(&findings));

    // Command output goes in as it comes, with no line end added.
    header(L"ipconfig");
    sink.RunCommandIntoReport(SystemCommandLine(L"ipconfig.exe", L"/all").c_str());
    header(L"route");
    sink.RunCommandIntoReport(SystemCommandLine(L"route.exe", L"print").c_str());
    if (options.isNetConnections)
    {
        // Windows 2000's netstat has no -b.
        const bool isWindows2000 = version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
        header(L"netstat");
        sink.RunCommandIntoReport(SystemCommandLine(L"netstat.exe", isWindows2000 ? L"-an" : L"-anb").c_str());
    }
    // Beyond the commands, before the end: which processes the provider
    // works in and why, whether the catalogs are as they should be, and
    // every problem found on the way, with what to do.
    header(L"Vpn Accelerated Processes");
    std::vector<CatalogHealth> catalogs;
    for (const CatalogView& view : ReadCatalogs())
    {
        catalogs.push_back(CheckCatalog(view));
    }
    block(AcceleratedProcessesText(catalogs, &findings));
    header(L"LSP Health");
    block(LspHealthText(catalogs, &findings));
    header(L"Findings");
    block(FindingsText(findings));
    header(L"[over]");
}

void StreamCommandIntoReport(CConsoleRedirector& redirector, const wchar_t* commandLine, ReportSink& sink)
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
    // The reader sets the event after every chunk, and clears the child
    // handle after its last read, before its last notice.
    while (redirector.m_hChildProcess != nullptr
           && ::WaitForSingleObject(redirector.ActivityEvent(), INFINITE) == WAIT_OBJECT_0)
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
    StreamCommandIntoReport(m_redirector, commandLine, *this);
}
