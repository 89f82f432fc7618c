/*
 * Drives the diagnosis program from another process, the way a user would. DriveDiagnosisProgram
 * runs Driver's steps in a fixed order: Start, FillIn, RunReport, an optional PressEnter, Save and
 * Close. It stops at the first step that fails. Each step finds windows by enumerating the visible
 * top-level windows of the child's process id, acts by posting messages, and waits by polling with
 * a per-step limit. The shared result keeps the first failure, the box texts, the timing and the
 * exit state; the destructor ends a program that was left running.
 */
#include "diagnosis/ui/tests/program_driver.h"

#include "diagnosis/ui/resource.h"
#include "tests/support/test_support.h"

#include <cstdio>
#include <functional>

namespace
{

// The static control that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;
// The file name box of the Save As dialog: a combo box in the explorer-style
// template, an edit control in older ones.
constexpr int kFileNameComboId = 0x47C; // cmb13
constexpr int kFileNameEditId = 0x480;  // edt1
// Limit for each wait, two minutes, which is also how long Close waits for the process to end.
constexpr DWORD kStepTimeoutMs = 120000;

// Passed to EnumWindows through LPARAM; isWanted is a reference, so a search must not outlive the
// caller's predicate.
struct WindowSearch
{
    DWORD processId;
    const std::function<bool(HWND)>& isWanted;
    HWND found;
};

BOOL CALLBACK TryWindow(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    // Only visible windows of the driven process reach the predicate, so windows of other programs
    // never match; returning FALSE stops the enumeration at the first match.
    if (processId == search->processId && ::IsWindowVisible(window) && search->isWanted(window))
    {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::wstring TextOf(HWND window)
{
    wchar_t text[1024] = L"";
    // WM_GETTEXT through SendMessageTimeout: a hung program never hangs us.
    DWORD_PTR cch = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &cch);
    // cch stays 0 when the send fails or times out, which gives an empty text; the bound keeps the
    // constructor inside the buffer.
    return std::wstring(text, cch < 1024 ? cch : 0);
}

bool IsMessageBox(HWND window)
{
    // Requires the 0xFFFF text control and excludes the main dialog by its Start button, because
    // the dialog's labels carry that id too.
    return ::GetDlgItem(window, kMessageBoxTextId) != nullptr && ::GetDlgItem(window, IDC_START_DIAGNOSIS) == nullptr;
}

HWND FileNameBoxOf(HWND window)
{
    HWND box = ::GetDlgItem(window, kFileNameComboId);
    return box != nullptr ? box : ::GetDlgItem(window, kFileNameEditId);
}

HWND FindChildByText(HWND parent, const std::wstring& text)
{
    for (HWND child = ::GetWindow(parent, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT))
    {
        if (TextOf(child) == text)
        {
            return child;
        }
    }
    return nullptr;
}

// Posted, not sent, so the driver never blocks while the handler runs or shows a box; lParam
// carries the button's window, as a real click does.
void PostClick(HWND dialog, int id)
{
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

class Driver
{
public:
    Driver(const DiagnosisProgramRun& run, DiagnosisProgramResult& result) : m_run(run), m_result(result) {}
    ~Driver()
    {
        // After any early stop the program may still be running; it is terminated and given up to
        // 5 s to end before its handles are closed.
        if (m_process.hProcess != nullptr)
        {
            if (::WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT)
            {
                ::TerminateProcess(m_process.hProcess, 0xDEAD);
                ::WaitForSingleObject(m_process.hProcess, 5000);
            }
            ::CloseHandle(m_process.hThread);
            ::CloseHandle(m_process.hProcess);
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Start(const std::wstring& programPath)
    {
        // A second start is tried only when the first start failed, IsSilentStartRetried() holds,
        // no dialog was found and the process has already ended; otherwise the first outcome
        // stands.
        if (StartOnce(programPath) || !IsSilentStartRetried() || m_dialog != nullptr
            || ::WaitForSingleObject(m_process.hProcess, 0) != WAIT_OBJECT_0)
        {
            return m_result.failure.empty();
        }
        // Ended before its window appeared: a start the emulator lost.
        std::printf("program_driver: %ls ended before its dialog appeared; started once more\n", programPath.c_str());
        ::CloseHandle(m_process.hThread);
        ::CloseHandle(m_process.hProcess);
        // Cleared so the retry begins from an empty PROCESS_INFORMATION, and the earlier failure
        // no longer takes precedence in Fail.
        m_process = {};
        m_result.failure.clear();
        return StartOnce(programPath);
    }

    bool StartOnce(const std::wstring& programPath)
    {
        std::wstring commandLine = L"\"" + programPath + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (!::CreateProcessW(programPath.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &m_process))
        {
            m_process = {};
            return Fail(L"CreateProcess failed " + std::to_wstring(::GetLastError()));
        }
        // The dialog is recognised by its Start button, not by its title.
        m_dialog =
            WaitForWindow(L"the dialog", [](HWND w) { return ::GetDlgItem(w, IDC_START_DIAGNOSIS) != nullptr; });
        return m_dialog != nullptr;
    }

    bool FillIn()
    {
        ::SendMessageW(::GetDlgItem(m_dialog, IDC_COMMENTS), WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(m_run.comments.c_str()));
        if (m_run.queryNetConnections)
        {
            HWND box = FindChildByText(m_dialog, L"Query network connections");
            if (box == nullptr)
            {
                return Fail(L"no network connections check box");
            }
            ::SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
        }
        return true;
    }

    bool RunReport()
    {
        const DWORD started = ::GetTickCount();
        // Timing starts just before the click, so reportRunMs runs until the completion box has
        // been answered and has gone.
        PostClick(m_dialog, IDC_START_DIAGNOSIS);
        if (!AnswerBox(L"the completion box"))
        {
            return false;
        }
        m_result.reportRunMs = ::GetTickCount() - started;
        return true;
    }

    // Enter as the keyboard sends it, to a control of the dialog: the
    // dialog's own loop turns it into the default button's command.
    bool PressEnter()
    {
        HWND checkBox = FindChildByText(m_dialog, L"Query network connections");
        for (HWND control : {::GetDlgItem(m_dialog, IDC_REPORT), checkBox})
        {
            if (control == nullptr)
            {
                return Fail(L"no control to press Enter in");
            }
            ::PostMessageW(control, WM_KEYDOWN, VK_RETURN, 0x001C0001);
            ::PostMessageW(control, WM_CHAR, L'\r', 0x001C0001);
            ::PostMessageW(control, WM_KEYUP, VK_RETURN, 0xC01C0001);
        }
        // Long enough for the program to have handled the keys.
        if (::WaitForSingleObject(m_process.hProcess, 1000) != WAIT_TIMEOUT || !::IsWindowVisible(m_dialog))
        {
            return Fail(L"the dialog closed on Enter");
        }
        return true;
    }

    bool Save(const std::wstring& reportPath)
    {
        ::DeleteFileW(reportPath.c_str());
        PostClick(m_dialog, IDC_SAVE_REPORT);
        const HWND saveAs = WaitForWindow(L"the Save As dialog",
                                          [this](HWND w) { return w != m_dialog && FileNameBoxOf(w) != nullptr; });
        if (saveAs == nullptr)
        {
            return false;
        }
        ::SendMessageW(FileNameBoxOf(saveAs), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(reportPath.c_str()));
        PostClick(saveAs, IDOK);
        if (!AnswerBox(L"the saved box"))
        {
            return false;
        }
        m_result.didSave = ::GetFileAttributesW(reportPath.c_str()) != INVALID_FILE_ATTRIBUTES;
        return m_result.didSave || Fail(L"no report file after saving");
    }

    bool Close()
    {
        // IDCANCEL is the Close button's id; the process must then end, and its exit code is
        // recorded.
        PostClick(m_dialog, IDCANCEL);
        if (::WaitForSingleObject(m_process.hProcess, kStepTimeoutMs) != WAIT_OBJECT_0)
        {
            return Fail(L"the program did not end after Close");
        }
        m_result.didExit = true;
        ::GetExitCodeProcess(m_process.hProcess, &m_result.exitCode);
        return true;
    }

private:
    bool Fail(const std::wstring& failure)
    {
        // Keeps only the first failure, so later steps that fail in consequence never hide the
        // cause.
        if (m_result.failure.empty())
        {
            m_result.failure = failure;
        }
        return false;
    }

    // Polls until ready() holds; fails when the program ends first or the
    // step's time is up.
    bool WaitFor(const std::wstring& what, const std::function<bool()>& ready)
    {
        const DWORD started = ::GetTickCount();
        while (!ready())
        {
            DWORD exitCode = 0;
            // The 20 ms wait on the process serves both as the poll interval and as a check for an
            // early exit.
            if (::WaitForSingleObject(m_process.hProcess, 20) == WAIT_OBJECT_0)
            {
                ::GetExitCodeProcess(m_process.hProcess, &exitCode);
                return Fail(L"the program ended with code " + std::to_wstring(exitCode) + L" waiting for " + what);
            }
            if (::GetTickCount() - started > kStepTimeoutMs)
            {
                return Fail(L"timed out waiting for " + what);
            }
        }
        return true;
    }

    // A visible top-level window of the program that isWanted accepts, once
    // there is one; nullptr when WaitFor fails.
    HWND WaitForWindow(const std::wstring& what, const std::function<bool(HWND)>& isWanted)
    {
        // search lives on this frame, so the lambda's reference to it, and through it to isWanted,
        // stays valid for the whole WaitFor; found stays nullptr unless a window matched.
        WindowSearch search{m_process.dwProcessId, isWanted, nullptr};
        WaitFor(what, [&] {
            ::EnumWindows(TryWindow, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        });
        return search.found;
    }

    // Waits for the next message box, notes its text and answers it with OK.
    bool AnswerBox(const std::wstring& what)
    {
        const HWND box = WaitForWindow(what, IsMessageBox);
        if (box == nullptr)
        {
            return false;
        }
        // The text is read before answering. The wait for the box to vanish then stops the next
        // step from finding this same box again.
        m_result.boxTexts.push_back(TextOf(::GetDlgItem(box, kMessageBoxTextId)));
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return WaitFor(what + L" to close", [box] { return !::IsWindow(box) || !::IsWindowVisible(box); });
    }

    const DiagnosisProgramRun& m_run;
    DiagnosisProgramResult& m_result;
    PROCESS_INFORMATION m_process{};
    HWND m_dialog = nullptr;
};

} // namespace

DiagnosisProgramResult DriveDiagnosisProgram(const std::wstring& programPath, const std::wstring& reportPath,
                                             const DiagnosisProgramRun& run)
{
    DiagnosisProgramResult result;
    Driver driver(run, result);
    // && runs the steps in order and stops at the first false; Close runs only after a successful
    // save, and otherwise the destructor ends the process.
    if (driver.Start(programPath) && driver.FillIn() && driver.RunReport()
        && (!run.pressEnterAfterTheRun || driver.PressEnter()) && driver.Save(reportPath))
    {
        driver.Close();
    }
    return result;
}
