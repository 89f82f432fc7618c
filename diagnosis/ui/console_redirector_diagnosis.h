// The dialog's console redirector: it buffers what the child writes and wakes
// the dialog with WM_REDIRECTOR_NOTIFY; the report run takes the text on the
// dialog's thread with TakeOutput.
#pragma once

#include "diagnosis/report/console_redirector.h"
#include "diagnosis/ui/framework/framework.h"

// wParam 0: output arrived; wParam 1: the child finished. lParam is 0.
const UINT WM_REDIRECTOR_NOTIFY = WM_USER + 1;

class CConsoleRedirectorDiagnosis : public CConsoleRedirector
{
public:
    // The window that receives WM_REDIRECTOR_NOTIFY; set by the dialog.
    CWnd* m_pDialog = nullptr;

protected:
    void OnChildOutput(const BYTE* data, DWORD length) override;
    void OnChildTerminated() override;
};
