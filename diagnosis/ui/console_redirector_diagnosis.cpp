/*
 * Hands the child's output to StoreOutput and, only when it returns true, posts
 * WM_REDIRECTOR_NOTIFY to the dialog's window; the child's end is posted unconditionally.
 */
#include "diagnosis/ui/console_redirector_diagnosis.h"

void CConsoleRedirectorDiagnosis::OnChildOutput(const BYTE* data, DWORD length)
{
    if (StoreOutput(data, length))
    {
        ::PostMessageW(m_pDialog ? m_pDialog->GetSafeHwnd() : nullptr, WM_REDIRECTOR_NOTIFY, 0, 0);
    }
}

void CConsoleRedirectorDiagnosis::OnChildTerminated()
{
    ::PostMessageW(m_pDialog ? m_pDialog->GetSafeHwnd() : nullptr, WM_REDIRECTOR_NOTIFY, 1, 0);
}
