// The diagnosis dialog, the program's only window: network state, comments,
// report options, the report box and its buttons. It owns the console
// redirector that the report run uses, and is the window it notifies.
//
// The report's sections are written on a thread of their own, so that the
// window keeps answering while probes take seconds; their text reaches the
// report box on the dialog's thread (WM_REPORT_TEXT).
#pragma once

#include "common/win32_handle.h"
#include "diagnosis/ui/console_redirector_diagnosis.h"
#include "diagnosis/report/report_run.h"
#include "diagnosis/ui/framework/window.h"

#include <string>

// Posted by the report's thread when text waits for the report box.
const UINT WM_REPORT_TEXT = WM_USER + 2;

class CDlgVpnDiagnosis : public CDialog, public ReportSink
{
public:
    CDlgVpnDiagnosis() noexcept;
    ~CDlgVpnDiagnosis() override { m_csPendingText.Delete(); }

    // The one way text enters the report box: appended at the end, which
    // stays in view. From the report's thread the text waits for the
    // dialog's thread, in order.
    void AppendReportText(const wchar_t* text) noexcept override;
    // On the report's thread: runs one console command and appends its
    // output as it arrives. Tests override it to run their own commands
    // through the same path.
    void RunCommandIntoReport(const wchar_t* commandLine) override;

    // The report run: status and comments, then the report's sections on
    // the report's thread, while the dialog keeps answering its messages.
    // Returns when the run is over and the user has closed its message box.
    void OnStartDiagnosis();
    void OnCopyReport();
    void OnSaveReport();
    // Enter anywhere in the dialog: nothing happens (Close and Esc close it).
    void OnEnterKey();
    LRESULT OnRedirectorNotify(WPARAM wParam, LPARAM lParam);
    LRESULT OnReportText(WPARAM wParam, LPARAM lParam);

    // Proposed name for saving: prefix text plus local time stamp plus ".txt".
    static std::wstring ProposedFileName();
    // The report box's text in the thread's ANSI code page, as saved.
    std::string ReportAsAnsi() const;

protected:
    const DialogMessageMapEntry* GetMessageMap() const override;
    BOOL OnInitDialog() override;

private:
    static DWORD WINAPI WriteSectionsOnItsThread(LPVOID parameter) noexcept;
    // Moves the text the report's thread left into the report box.
    void TakePendingText() noexcept;
    void AppendToBox(const wchar_t* text) noexcept;

    ReportOptions m_runOptions;
    DWORD m_dialogThreadId = 0;
    CriticalSection m_csPendingText;
    std::wstring m_pendingText;

public:
    CConsoleRedirectorDiagnosis m_redirector;
    CButton m_radioStatusOk;
    CButton m_radioStatusBroken;
    CStatic m_labelStatus;
    CStatic m_labelComments;
    CStatic m_labelReport;
    CStatic m_labelOptions;
    CButton m_checkFullModuleList;
    CButton m_checkNetConnections;
    CEdit m_editComments;
    CEdit m_editReport;
    CButton m_btnStart;
    CButton m_btnSave;
    CButton m_btnCopy;
    CButton m_btnClose;
    HICON m_hIcon;
};
