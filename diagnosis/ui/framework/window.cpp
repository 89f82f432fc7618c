/*
 * A small window layer over Win32. It provides the application object kept in a global, message
 * pumping, message boxes titled with the application name, control creation, and a modal dialog
 * whose procedure routes messages through each dialog's message map. It also holds a write-only
 * file wrapper and Winsock start-up. A dialog object is tied to its window through DWLP_USER on
 * WM_INITDIALOG. Messages that arrive before that find no object and get default handling.
 */
#include "diagnosis/ui/framework/window.h"

#include <winsock2.h>

#include <cstdlib>
#include <cwchar>

namespace
{

// Set by the most recently constructed CWinApp, and cleared only by that object's destructor.
CWinApp* g_pApp = nullptr;

} // namespace

BOOL (WINAPI* g_pfnGetSaveFileName)(OPENFILENAMEW*) = ::GetSaveFileNameW;

CWinApp* AfxGetApp() noexcept
{
    return g_pApp;
}

// A non-null name is kept as a pointer, not copied, so that string must outlive the object.
// Otherwise the name is taken from the module path: "...\Diag.exe" gives "Diag.exe" after the last
// separator and "Diag" after the last dot. A name with no dot is kept whole, and a failed
// GetModuleFileNameW leaves an empty name.
CWinApp::CWinApp(const wchar_t* pszAppName) noexcept
{
    g_pApp = this;
    if (pszAppName)
    {
        m_pszAppName = pszAppName;
        return;
    }
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p)
    {
        if (*p == L'\\' || *p == L'/')
        {
            name = p + 1;
        }
    }
    // m_szAppName is zero-filled, so copying at most MAX_PATH - 1 characters always leaves a
    // terminator.
    wcsncpy(m_szAppName, name, MAX_PATH - 1);
    if (wchar_t* dot = wcsrchr(m_szAppName, L'.'))
    {
        *dot = L'\0';
    }
    m_pszAppName = m_szAppName;
}

CWinApp::~CWinApp()
{
    if (g_pApp == this)
    {
        g_pApp = nullptr;
    }
}

BOOL CWinApp::PumpMessage() noexcept
{
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on failure, and both end the loop.
    if (::GetMessageW(&msg, nullptr, 0, 0) <= 0)
    {
        return FALSE;
    }
    HWND main = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    // IsDialogMessageW handles the main dialog's keyboard navigation (Tab, Enter, Esc) and
    // consumes those messages itself.
    if (!main || !::IsDialogMessageW(main, &msg))
    {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return TRUE;
}

void CWinApp::PumpMessagesUntilSignalled(HANDLE object) noexcept
{
    bool sawQuit = false;
    WPARAM quitCode = 0;
    for (;;)
    {
        // WAIT_OBJECT_0 means the object was signalled; WAIT_OBJECT_0 + 1 means new input is
        // queued. Any other value is a failure.
        const DWORD wait = ::MsgWaitForMultipleObjects(1, &object, FALSE, INFINITE, QS_ALLINPUT);
        if (wait != WAIT_OBJECT_0 + 1)
        {
            if (wait != WAIT_OBJECT_0)
            {
                // The wait itself failed: wait without the messages.
                ::WaitForSingleObject(object, INFINITE);
            }
            break;
        }
        MSG msg;
        // The queue is drained completely, because the wait wakes only for input that arrives
        // after the last check.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            if (msg.message == WM_QUIT)
            {
                sawQuit = true;
                quitCode = msg.wParam;
                // WM_QUIT is held rather than acted on, so the outer loop still sees it once the
                // object is signalled. If several arrive, only the last code is kept.
                continue;
            }
            HWND main = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
            if (!main || !::IsDialogMessageW(main, &msg))
            {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
    }
    if (sawQuit)
    {
        ::PostQuitMessage(static_cast<int>(quitCode));
    }
}

int AfxMessageBox(HWND owner, const wchar_t* text, UINT type) noexcept
{
    // With no application object the caption is null, and MessageBoxW then shows its default
    // title.
    const wchar_t* caption = g_pApp ? g_pApp->m_pszAppName : nullptr;
    return ::MessageBoxW(owner, text, caption, type);
}

BOOL CControl::Create(const wchar_t* className, const wchar_t* text, DWORD style, const RECT& rect,
                      CWnd* parent, UINT id) noexcept
{
    // The rectangle is given as corners: { 20, 22, 170, 42 } becomes a 150 by 20 window at (20,
    // 22). Casting the id through int keeps static_cast<UINT>(-1) as -1 when widened to INT_PTR,
    // while 0xFFFF stays 0xFFFF.
    m_hWnd = ::CreateWindowExW(0, className, text, style, rect.left, rect.top, rect.right - rect.left,
                               rect.bottom - rect.top, parent ? parent->GetSafeHwnd() : nullptr,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(static_cast<int>(id))),
                               ::GetModuleHandleW(nullptr), nullptr);
    return m_hWnd != nullptr;
}

void CControl::SetFont(CFont* font) noexcept
{
    // TRUE redraws the control at once. A null font asks the control to use the system font.
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->GetSafeHandle() : nullptr), TRUE);
}

const DialogMessageMapEntry* CDialog::GetMessageMap() const
{
    // Holds only the terminating row, so a plain CDialog relies on Dispatch's defaults for IDOK
    // and IDCANCEL.
    static const DialogMessageMapEntry kNoEntries[] = { { 0, 0, 0, nullptr, nullptr } };
    return kNoEntries;
}

INT_PTR CDialog::DoModal() noexcept
{
    // this travels as the init parameter and arrives as lParam of WM_INITDIALOG, where DialogProc
    // stores it.
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_idTemplate),
                             m_pParent ? m_pParent->GetSafeHwnd() : nullptr, DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

bool CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // The first matching row wins. A WM_COMMAND row must match both the code in HIWORD and the id
    // in LOWORD; any other row matches on the message alone.
    for (const DialogMessageMapEntry* entry = GetMessageMap(); entry->message; ++entry)
    {
        if (entry->message != message)
        {
            continue;
        }
        if (message == WM_COMMAND)
        {
            if (HIWORD(wParam) != entry->code || LOWORD(wParam) != entry->id)
            {
                continue;
            }
            (this->*entry->onCommand)();
            *result = 0;
            return true;
        }
        *result = (this->*entry->onMessage)(wParam, lParam);
        return true;
    }
    // When no row matches, a click on IDOK or IDCANCEL ends the dialog with that id as its result.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED)
    {
        if (LOWORD(wParam) == IDOK)
        {
            OnOK();
            return true;
        }
        if (LOWORD(wParam) == IDCANCEL)
        {
            OnCancel();
            return true;
        }
    }
    return false;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept
{
    try
    {
        if (message == WM_INITDIALOG)
        {
            // m_hWnd is set before OnInitDialog, so the controls it creates can use this object as
            // their parent.
            auto* dialog = reinterpret_cast<CDialog*>(lParam);
            ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
            dialog->m_hWnd = hWnd;
            const BOOL setFocus = dialog->OnInitDialog();
            // No owner: centre on the screen, as the real framework does.
            RECT rect;
            ::GetWindowRect(hWnd, &rect);
            // Centring happens after OnInitDialog, so a size set there, such as 600 by 600, is the
            // one that gets centred.
            const int width = rect.right - rect.left;
            const int height = rect.bottom - rect.top;
            ::SetWindowPos(hWnd, nullptr, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                           (::GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
                           SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return setFocus;
        }
        auto* dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
        if (!dialog)
        {
            return FALSE;
        }
        // Clears m_hWnd so the object no longer refers to a window that has been destroyed.
        if (message == WM_NCDESTROY)
        {
            dialog->m_hWnd = nullptr;
            return FALSE;
        }
        LRESULT result = 0;
        if (!dialog->Dispatch(message, wParam, lParam, &result))
        {
            return FALSE;
        }
        ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    catch (...)
    {
        // Exceptions must not cross the callback into Windows. They are caught here and the
        // message is treated as unhandled.
        return FALSE;
    }
}

bool CFile::Open(const wchar_t* path, UINT flags) noexcept
{
    // Closes any handle left from an earlier Open. The path is kept for ErrorText, and it stays
    // empty if copying it fails.
    m_file.Reset();
    try
    {
        m_path = path != nullptr ? path : L"";
    }
    catch (...)
    {
        m_path.clear();
    }
    const DWORD disposition = (flags & modeCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
    // The file is opened for writing only, and with no sharing while it is open. modeCreate
    // truncates an existing file; without it, a missing file fails to open.
    m_file.Reset(::CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
    // Fail must run directly after the failing call, while GetLastError still holds that call's
    // error.
    return m_file || Fail();
}

bool CFile::Write(const void* data, DWORD cbData) noexcept
{
    DWORD cbWritten = 0;
    if (!::WriteFile(m_file.Get(), data, cbData, &cbWritten, nullptr))
    {
        return Fail();
    }
    // A short write that reports no error is recorded as ERROR_DISK_FULL.
    if (cbWritten != cbData)
    {
        m_error = ERROR_DISK_FULL;
        return false;
    }
    return true;
}

bool CFile::Close() noexcept
{
    // Release takes the handle out of UniqueFile so it is closed exactly once, here. With no open
    // handle, Close succeeds.
    if (m_file && !::CloseHandle(m_file.Release()))
    {
        return Fail();
    }
    return true;
}

std::wstring CFile::ErrorText() const
{
    wchar_t error[16];
    // 16 characters are enough for the 10 digits of a DWORD. The last element is set to zero
    // because _snwprintf leaves a truncated result unterminated. For example, m_error 5 gives "...
    // (error 5).".
    _snwprintf(error, sizeof(error) / sizeof(error[0]), L"%lu", static_cast<unsigned long>(m_error));
    error[sizeof(error) / sizeof(error[0]) - 1] = L'\0';
    return L"An error occurred while accessing " + m_path + L" (error " + error + L").";
}

bool CFile::Fail() noexcept
{
    m_error = ::GetLastError();
    return false;
}

namespace
{

void CleanupSockets()
{
    ::WSACleanup();
}

} // namespace

BOOL AfxSocketInit() noexcept
{
    WSADATA data;
    // Asks for Winsock 1.1. On failure the error comes back as the return value, and the function
    // returns FALSE.
    if (::WSAStartup(MAKEWORD(1, 1), &data) != 0)
    {
        return FALSE;
    }
    // If the library agreed on another version, it is shut down again and WSAVERNOTSUPPORTED is
    // left for WSAGetLastError.
    if (data.wVersion != MAKEWORD(1, 1))
    {
        ::WSACleanup();
        ::WSASetLastError(WSAVERNOTSUPPORTED);
        return FALSE;
    }
    // Each successful call registers one more WSACleanup for process exit, matching its own
    // WSAStartup.
    std::atexit(CleanupSockets);
    return TRUE;
}
