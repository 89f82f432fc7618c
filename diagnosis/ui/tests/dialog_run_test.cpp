#include "diagnosis/ui/tests/dialog_driver.h"
#include "diagnosis/report/catalog_view.h"
#include "diagnosis/report/report_run.h"
#include "diagnosis/ui/localized_strings.h"
#include "diagnosis/ui/resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The report run as the dialog drives it: what the user stated opens the
// report, the report's sections follow, and the dialog keeps answering its
// messages while they run.

namespace
{

HWND g_dialog = nullptr;
int g_unanswered = 0;
int g_asked = 0;

// Called by a section while it runs, on the sections' own thread: the
// dialog must answer a message sent to it meanwhile. A dialog thread that
// waited for the run instead of answering its messages would leave this
// send waiting until its time-out (Windows marks such a window "Not
// Responding" after 5 s).
void AskTheDialogWhileTheSectionRuns()
{
    ++g_asked;
    DWORD_PTR result = 0;
    const bool isOtherThread = ::GetWindowThreadProcessId(g_dialog, nullptr) != ::GetCurrentThreadId();
    if (!isOtherThread || ::SendMessageTimeoutW(g_dialog, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result) == 0)
    {
        ++g_unanswered;
    }
}

// A catalog read by a helper of the other bitness.
CatalogView ReadTheHelpersCatalog()
{
    AskTheDialogWhileTheSectionRuns();
    CatalogView view;
    view.bits = 64;
    view.whyNot = L"slow";
    return view;
}

class ScriptedDialog : public CDlgVpnDiagnosis
{
public:
    std::vector<std::wstring> commands;
    std::vector<bool> startEnabledDuringCommands;

protected:
    void RunCommandIntoReport(const wchar_t* commandLine) override
    {
        commands.push_back(commandLine);
        startEnabledDuringCommands.push_back(::IsWindowEnabled(m_btnStart.m_hWnd) != FALSE);
        AskTheDialogWhileTheSectionRuns();
        CDlgVpnDiagnosis::RunCommandIntoReport(L"cmd.exe /c \"for /l %i in (1,1,300) do @echo adapter %i\"");
    }
};

std::wstring ReportOf(CDlgVpnDiagnosis& dialog)
{
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(dialog.m_editReport.m_hWnd)) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(dialog.m_editReport.m_hWnd, &text[0],
                                                     static_cast<int>(text.size()))));
    return text;
}

} // namespace

TEST(DialogRun, StatedLinesOpenTheReportAndASecondRunReplacesTheFirst)
{
    ScriptedDialog scripted;
    SetOtherCatalogReader(ReadTheHelpersCatalog);
    std::wstring first;
    std::wstring second;
    bool areButtonsEnabled = false;
    RunDialog(scripted, [&](CDlgVpnDiagnosis& dialog) {
        g_dialog = dialog.m_hWnd;
        ::SetWindowTextW(dialog.m_editComments.m_hWnd, L"  \r\n\tno pages load \r\n ");
        Click(dialog, IDC_START_DIAGNOSIS);
        first = ReportOf(dialog);
        areButtonsEnabled = ::IsWindowEnabled(dialog.m_btnStart.m_hWnd) &&
                            ::IsWindowEnabled(dialog.m_btnCopy.m_hWnd) && ::IsWindowEnabled(dialog.m_btnSave.m_hWnd);
        ::SendMessageW(dialog.m_radioStatusBroken.m_hWnd, BM_CLICK, 0, 0);
        ::SetWindowTextW(dialog.m_editComments.m_hWnd, L" \r\n\t ");
        Click(dialog, IDC_START_DIAGNOSIS);
        second = ReportOf(dialog);
    });
    EXPECT_TRUE(areButtonsEnabled);
    EXPECT_EQ(AnsweredBoxTexts(), std::vector<std::wstring>(2, GetLocalizedString("DiagnosisCompleted")));
    const std::wstring ipconfig = SystemCommandLine(L"ipconfig.exe", L"/all");
    const std::wstring route = SystemCommandLine(L"route.exe", L"print");
    EXPECT_EQ(scripted.commands, (std::vector<std::wstring>{ ipconfig, route, ipconfig, route }));
    EXPECT_EQ(scripted.startEnabledDuringCommands, std::vector<bool>(4, false));
    EXPECT_EQ(0u, first.find(L"Current network status:OK\r\nComments:no pages load\r\n"
                             L"================= Operating System =================\r\n"));
    // Blank comments write no line; nothing of the first run is left.
    EXPECT_EQ(0u, second.find(L"Current network status:Broken\r\n================= Operating System"));
    const std::wstring end = L"================= [over] =================\r\n";
    EXPECT_EQ(second.size() - end.size(), second.find(end));
    EXPECT_NE(std::wstring::npos, second.find(L"adapter 299\r\nadapter 300\r\n"));
    SetOtherCatalogReader(nullptr);
    EXPECT_EQ(6, g_asked) << "two commands and a catalog in each run";
    EXPECT_EQ(0, g_unanswered);
}
