/*
 * Runs test code inside the dialog's own modal loop. RunDialog keeps the dialog and step in file
 * globals and arms a thread timer that DoModal's loop fires. Click sends a button command while a
 * 50 ms timer, serviced by any loop the handler enters, answers message boxes titled with the
 * application name and keeps their texts. The shared globals allow one RunDialog at a time.
 */
#include "diagnosis/ui/tests/dialog_driver.h"

#include "diagnosis/ui/vpn_diagnosis_app.h"

namespace
{

std::function<void(CDlgVpnDiagnosis&)> g_step;
CDlgVpnDiagnosis* g_dialog = nullptr;
std::vector<std::wstring> g_boxTexts;

void CALLBACK RunStep(HWND, UINT, UINT_PTR id, DWORD)
{
    ::KillTimer(nullptr, id);
    g_step(*g_dialog);
    g_dialog->EndDialog(IDCANCEL);
}

BOOL CALLBACK AnswerIfMessageBox(HWND hWnd, LPARAM)
{
    wchar_t caption[MAX_PATH] = L"";
    ::GetWindowTextW(hWnd, caption, MAX_PATH);
    if (::IsWindowVisible(hWnd) && hWnd != g_dialog->m_hWnd && theApp.m_pszAppName == std::wstring(caption))
    {
        wchar_t text[1024] = L"";
        ::GetDlgItemTextW(hWnd, 0xFFFF, text, 1024);
        g_boxTexts.push_back(text);
        ::PostMessageW(hWnd, WM_COMMAND, IDOK, 0);
    }
    return TRUE;
}

void CALLBACK AnswerMessageBoxes(HWND, UINT, UINT_PTR, DWORD)
{
    ::EnumThreadWindows(::GetCurrentThreadId(), AnswerIfMessageBox, 0);
}

} // namespace

void RunDialog(CDlgVpnDiagnosis& dialog, const std::function<void(CDlgVpnDiagnosis&)>& step)
{
    theApp.LoadStockFonts();
    g_boxTexts.clear();
    g_dialog = &dialog;
    g_step = step;
    ::SetTimer(nullptr, 0, 10, RunStep);
    dialog.DoModal();
    g_dialog = nullptr;
}

void RunDialog(const std::function<void(CDlgVpnDiagnosis&)>& step)
{
    CDlgVpnDiagnosis dialog;
    RunDialog(dialog, step);
}

void Click(CDlgVpnDiagnosis& dialog, UINT id)
{
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, AnswerMessageBoxes);
    ::SendMessageW(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    ::KillTimer(nullptr, timer);
}

const std::vector<std::wstring>& AnsweredBoxTexts()
{
    return g_boxTexts;
}
