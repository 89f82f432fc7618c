/*
 * Builds the diagnosis dialog's controls at run time and drives one report run. Status and
 * comments are appended first; a worker thread then writes the report's sections while the
 * dialog's thread keeps pumping messages until that thread ends. Text from the worker collects in
 * m_pendingText under m_csPendingText and reaches the report box through WM_REPORT_TEXT, or
 * through TakePendingText once the run is over. Copy and Save stay disabled until a run has
 * finished. Save writes the box's text, converted to ANSI, under a time-stamped name that the user
 * can change.
 */
#include "diagnosis/ui/dlg_vpn_diagnosis.h"

#include "common/text_conversion.h"
#include "diagnosis/ui/localized_strings.h"
#include "diagnosis/ui/resource.h"
#include "diagnosis/ui/vpn_diagnosis_app.h"

#include <ctime>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace
{

const DWORD kLabelStyle = WS_CHILD | WS_VISIBLE;
const DWORD kRadioStyle = WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON;
const DWORD kCheckStyle = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX;
const DWORD kPushStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
const DWORD kEditStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE |
                         ES_AUTOVSCROLL | ES_AUTOHSCROLL;
// Shared by every label. Labels are never addressed by their id.
const UINT kNoId = 0xFFFF;
// Both check boxes use this id, so no message map row matches their clicks. Their state is read
// with GetCheck when a run starts. CControl::Create turns the id into an HMENU of -1.
const UINT kCheckBoxId = static_cast<UINT>(-1);

// GetWindowTextLengthW may report more than is actually copied, so the string is cut to the count
// that GetWindowTextW returns. A zero or failed copy gives an empty string.
std::wstring WindowText(HWND hWnd)
{
    const int cchText = ::GetWindowTextLengthW(hWnd);
    std::wstring text(static_cast<size_t>(cchText) + 1, L'\0');
    const int cchCopied = ::GetWindowTextW(hWnd, &text[0], cchText + 1);
    text.resize(static_cast<size_t>(cchCopied > 0 ? cchCopied : 0));
    return text;
}

// Both ends are cut, so "  note \r\n" becomes "note". A text made only of spaces ends with first
// == end and gives an empty string.
std::wstring Trimmed(const std::wstring& text)
{
    size_t first = 0;
    size_t end = text.size();
    while (first < end && std::iswspace(text[first]))
    {
        ++first;
    }
    while (end > first && std::iswspace(text[end - 1]))
    {
        --end;
    }
    return text.substr(first, end - first);
}

// The caption of a checked radio button, else nothing.
std::wstring CaptionIfChecked(CButton& button)
{
    return button.GetCheck() ? WindowText(button.m_hWnd) : std::wstring();
}

void InfoBox(HWND owner, const std::wstring& text)
{
    AfxMessageBox(owner, text.c_str(), MB_OK | MB_ICONINFORMATION);
}

} // namespace

// Pointing the redirector at this object lets its posts reach this window. The result of
// Initialize is not checked here: the later IsInitialized checks fall back to appending directly
// when the critical section is missing.
CDlgVpnDiagnosis::CDlgVpnDiagnosis() noexcept : CDialog(IDD_VPN_DIAGNOSIS, nullptr)
{
    m_redirector.m_pDialog = this;
    (void)m_csPendingText.Initialize();
    m_hIcon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME),
                                              IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
}

// The static_casts turn the derived member pointers into CDialog ones. Dispatch calls them on this
// object, which is a CDlgVpnDiagnosis. IDCANCEL has no row, so the Close button and Esc reach
// Dispatch's default OnCancel.
const DialogMessageMapEntry* CDlgVpnDiagnosis::GetMessageMap() const
{
    using Command = void (CDialog::*)();
    using Message = LRESULT (CDialog::*)(WPARAM, LPARAM);
    static const DialogMessageMapEntry kEntries[] = {
        { WM_REDIRECTOR_NOTIFY, 0, 0, nullptr,
          static_cast<Message>(&CDlgVpnDiagnosis::OnRedirectorNotify) },
        { WM_REPORT_TEXT, 0, 0, nullptr, static_cast<Message>(&CDlgVpnDiagnosis::OnReportText) },
        { WM_COMMAND, BN_CLICKED, IDC_START_DIAGNOSIS,
          static_cast<Command>(&CDlgVpnDiagnosis::OnStartDiagnosis), nullptr },
        { WM_COMMAND, BN_CLICKED, IDC_COPY_REPORT,
          static_cast<Command>(&CDlgVpnDiagnosis::OnCopyReport), nullptr },
        { WM_COMMAND, BN_CLICKED, IDC_SAVE_REPORT,
          static_cast<Command>(&CDlgVpnDiagnosis::OnSaveReport), nullptr },
        // Enter in the report box or on a check box asks for the default
        // button, IDOK, which this dialog does not have: it must not close
        // the dialog and lose a report that was never saved.
        { WM_COMMAND, BN_CLICKED, IDOK, static_cast<Command>(&CDlgVpnDiagnosis::OnEnterKey), nullptr },
        { 0, 0, 0, nullptr, nullptr },
    };
    return kEntries;
}

BOOL CDlgVpnDiagnosis::OnInitDialog()
{
    CDialog::OnInitDialog();
    // AppendReportText compares against this id to tell the dialog's thread from the report's
    // thread, so it must be set before any run starts.
    m_dialogThreadId = ::GetCurrentThreadId();
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 600, 600, SWP_NOMOVE | SWP_NOZORDER);
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    CFont* guiFont = theApp.m_pGuiFont;
    auto button = [&](CButton& control, const char* key, DWORD style, RECT rect, UINT id) {
        control.Create(GetLocalizedString(key).c_str(), style, rect, this, id);
        control.SetFont(guiFont);
    };
    auto label = [&](CStatic& control, const char* key, RECT rect) {
        control.Create(GetLocalizedString(key).c_str(), kLabelStyle, rect, this, kNoId);
        control.SetFont(guiFont);
    };
    auto edit = [&](CEdit& control, DWORD style, RECT rect, UINT id, CFont* font) {
        control.Create(style, rect, this, id);
        // The sunken client edge is added after creation. SWP_FRAMECHANGED makes Windows redraw
        // the frame with the new extended style.
        const LONG_PTR exStyle = ::GetWindowLongPtrW(control.m_hWnd, GWL_EXSTYLE);
        ::SetWindowLongPtrW(control.m_hWnd, GWL_EXSTYLE, exStyle | WS_EX_CLIENTEDGE | WS_EX_NOPARENTNOTIFY);
        ::SetWindowPos(control.m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
        // Raises the edit control's text limit so that long reports and long comments are not cut
        // at the default size.
        control.SendMessage(EM_LIMITTEXT, 0xFFFFFFFF);
        control.SetFont(font);
    };

    label(m_labelStatus, "NetworkStatus", { 20, 22, 170, 42 });
    button(m_radioStatusOk, "NetworkStatusOK", kRadioStyle, { 180, 20, 280, 40 }, IDC_STATUS_OK);
    m_radioStatusOk.SetCheck(BST_CHECKED);
    button(m_radioStatusBroken, "NetworkStatusBroken", kRadioStyle, { 290, 20, 390, 40 }, IDC_STATUS_BROKEN);
    label(m_labelComments, "UserComments", { 20, 42, 120, 62 });
    edit(m_editComments, kEditStyle | ES_WANTRETURN, { 20, 60, 580, 140 }, IDC_COMMENTS, guiFont);
    ::SetFocus(m_editComments.m_hWnd);
    button(m_btnStart, "StartDiagnosis", kPushStyle, { 20, 145, 140, 175 }, IDC_START_DIAGNOSIS);
    button(m_btnCopy, "CopyReportToClipboard", kPushStyle, { 150, 145, 320, 175 }, IDC_COPY_REPORT);
    // Copy and Save stay disabled until the first run has finished.
    m_btnCopy.EnableWindow(FALSE);
    button(m_btnSave, "SaveReportToFile", kPushStyle, { 330, 145, 470, 175 }, IDC_SAVE_REPORT);
    m_btnSave.EnableWindow(FALSE);
    // The id IDCANCEL lets Dispatch's default case end the dialog through OnCancel.
    button(m_btnClose, "Close", kPushStyle, { 480, 145, 580, 175 }, IDCANCEL);
    label(m_labelOptions, "DiagnosisOptions", { 20, 190, 140, 210 });
    button(m_checkFullModuleList, "QueryFullModuleList", kCheckStyle, { 140, 188, 310, 208 }, kCheckBoxId);
    button(m_checkNetConnections, "QueryNetConnections", kCheckStyle, { 310, 188, 480, 208 }, kCheckBoxId);
    label(m_labelReport, "DiagnosisReport", { 20, 210, 120, 230 });
    edit(m_editReport, kEditStyle | ES_READONLY, { 20, 230, 580, 560 }, IDC_REPORT, theApp.m_pFixedFont);
    // FALSE because focus was already moved to the comments box. DialogProc passes this value on,
    // so Windows leaves that focus in place.
    return FALSE;
}

// On another thread, the text is added to m_pendingText under the lock, and WM_REPORT_TEXT is
// posted after the lock is released. If the string cannot grow, that piece is dropped.
void CDlgVpnDiagnosis::AppendReportText(const wchar_t* text) noexcept
{
    if (::GetCurrentThreadId() != m_dialogThreadId && m_csPendingText.IsInitialized())
    {
        {
            const CriticalSection::Guard lock = m_csPendingText.Lock();
            try
            {
                m_pendingText += text;
            }
            catch (...)
            {
                return; // the text is lost, the run goes on
            }
        }
        ::PostMessageW(m_hWnd, WM_REPORT_TEXT, 0, 0);
        return;
    }
    // Queued text goes into the box first, so text from the report's thread keeps its place ahead
    // of this text.
    TakePendingText();
    AppendToBox(text);
}

void CDlgVpnDiagnosis::AppendToBox(const wchar_t* text) noexcept
{
    // Putting the caret at the end makes EM_REPLACESEL insert there. EM_SCROLLCARET keeps the end
    // in view, and FALSE makes the insertion non-undoable.
    const int cchReport = ::GetWindowTextLengthW(m_editReport.m_hWnd);
    m_editReport.SendMessage(EM_SETSEL, cchReport, cchReport);
    m_editReport.SendMessage(EM_SCROLLCARET);
    m_editReport.SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

// Swapping under the lock empties the queue at once, and the edit control is written outside the
// lock, so the report's thread is not held up while the box draws. A WM_REPORT_TEXT handled after
// an earlier take finds the queue empty and does nothing.
void CDlgVpnDiagnosis::TakePendingText() noexcept
{
    std::wstring text;
    if (m_csPendingText.IsInitialized())
    {
        const CriticalSection::Guard lock = m_csPendingText.Lock();
        text.swap(m_pendingText);
    }
    if (!text.empty())
    {
        AppendToBox(text.c_str());
    }
}

LRESULT CDlgVpnDiagnosis::OnReportText(WPARAM, LPARAM)
{
    TakePendingText();
    return 0;
}

DWORD WINAPI CDlgVpnDiagnosis::WriteSectionsOnItsThread(LPVOID parameter) noexcept
{
    // The parameter is the dialog passed to CreateThread, or the direct call made when
    // CreateThread fails. Exceptions are caught so that none escapes the thread procedure.
    auto* dialog = static_cast<CDlgVpnDiagnosis*>(parameter);
    try
    {
        WriteReportSections(dialog->m_runOptions, *dialog);
    }
    catch (...)
    {
        dialog->AppendReportText(L"\r\nThe report could not be finished: out of memory.\r\n");
    }
    return 0;
}

void CDlgVpnDiagnosis::OnStartDiagnosis()
{
    ::SetWindowTextW(m_editReport.m_hWnd, L"");
    // The status line is the localized prefix plus the caption of the checked radio button. The
    // unchecked button adds an empty string.
    AppendReportText((GetLocalizedString("NetworkStatus") + CaptionIfChecked(m_radioStatusOk) +
                      CaptionIfChecked(m_radioStatusBroken) + L"\r\n").c_str());
    const std::wstring comments = Trimmed(WindowText(m_editComments.m_hWnd));
    if (!comments.empty())
    {
        AppendReportText((GetLocalizedString("UserComments") + comments + L"\r\n").c_str());
    }
    // Start is disabled because the message pump below dispatches clicks, and a second run must
    // not begin on top of this one.
    m_btnStart.EnableWindow(FALSE);
    // The options are copied before the thread starts, because the thread reads m_runOptions.
    m_runOptions.isFullModuleList = m_checkFullModuleList.GetCheck() != 0;
    m_runOptions.isNetConnections = m_checkNetConnections.GetCheck() != 0;
    // The dialog answers its messages (it repaints, Copy and Save work on
    // the text so far, Close ends it after the run) until the sections are
    // written.
    const UniqueObject writer(::CreateThread(nullptr, 0, WriteSectionsOnItsThread, this, 0, nullptr));
    if (writer)
    {
        AfxGetApp()->PumpMessagesUntilSignalled(writer.Get());
    }
    else
    {
        // With no thread, the sections are written here without pumping. Their appends then match
        // m_dialogThreadId and go straight to the box.
        WriteSectionsOnItsThread(this);
    }
    // Moves text whose WM_REPORT_TEXT was not yet handled when the thread ended.
    TakePendingText();
    m_btnStart.EnableWindow(TRUE);
    m_btnCopy.EnableWindow(TRUE);
    m_btnSave.EnableWindow(TRUE);
    InfoBox(m_hWnd, GetLocalizedString("DiagnosisCompleted"));
}

void CDlgVpnDiagnosis::RunCommandIntoReport(const wchar_t* commandLine)
{
    // Runs on the report's thread, with the dialog's redirector and the dialog itself as the sink
    // for the output.
    StreamCommandIntoReport(m_redirector, commandLine, *this);
}

// Its map row stops Dispatch before the default IDOK case, which would call OnOK.
void CDlgVpnDiagnosis::OnEnterKey()
{
}

void CDlgVpnDiagnosis::OnCopyReport()
{
    // Selects the whole text (0 to -1). WM_COPY then puts the selection on the clipboard, and the
    // selection stays visible.
    m_editReport.SendMessage(EM_SETSEL, 0, -1);
    m_editReport.SendMessage(EM_SCROLLCARET);
    m_editReport.SendMessage(WM_COPY);
    InfoBox(m_hWnd, GetLocalizedString("CopyReportOK"));
}

std::wstring CDlgVpnDiagnosis::ProposedFileName()
{
    wchar_t stamp[128] = L"";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now))
    {
        // The format gives a four-digit year, month and day, then hour_minute_second. Underscores
        // are used because colons are not allowed in Windows file names. If localtime fails or
        // wcsftime returns 0, the stamp stays empty and the name is just the prefix plus ".txt".
        if (std::wcsftime(stamp, 128, L"%Y-%m-%d %H_%M_%S", local) == 0)
        {
            stamp[0] = L'\0';
        }
    }
    return GetLocalizedString("SaveFileNamePrefix") + stamp + L".txt";
}

std::string CDlgVpnDiagnosis::ReportAsAnsi() const
{
    return WideToAnsi(WindowText(m_editReport.m_hWnd));
}

void CDlgVpnDiagnosis::OnSaveReport()
{
    // The buffer is all zeros, and wcsncpy copies at most MAX_PATH - 1 characters. A proposed name
    // that is too long is therefore cut but still ends in a zero.
    std::vector<wchar_t> path(MAX_PATH, L'\0');
    const std::wstring proposed = ProposedFileName();
    wcsncpy(path.data(), proposed.c_str(), MAX_PATH - 1);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hWnd;
    // The literal's own terminator follows the explicit \0, which gives the double zero that ends
    // the filter list.
    ofn.lpstrFilter = L"Text file(*.txt)\0*.txt\0";
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrDefExt = L"txt";
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    // Both Cancel and a dialog failure return here without a message.
    if (!g_pfnGetSaveFileName(&ofn))
    {
        return;
    }
    CFile file;
    const std::string bytes = ReportAsAnsi();
    // The || chain stops at the first failing step, and ErrorText reports that step's error. A
    // Close failure counts as a failed save. An empty report writes zero bytes and leaves an empty
    // file.
    if (!file.Open(path.data(), CFile::modeCreate | CFile::modeWrite)
        || !file.Write(bytes.data(), static_cast<DWORD>(bytes.size())) || !file.Close())
    {
        AfxMessageBox(m_hWnd, file.ErrorText().c_str(), MB_OK | MB_ICONSTOP);
        return;
    }
    InfoBox(m_hWnd, GetLocalizedString("SaveReportOK"));
}

LRESULT CDlgVpnDiagnosis::OnRedirectorNotify(WPARAM, LPARAM)
{
    // The report's thread takes the output; nothing to do here.
    return 0;
}
