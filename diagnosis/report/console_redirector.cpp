#include "diagnosis/report/console_redirector.h"

#include <vector>

void (*g_pfnAfterCommandEnded)() = nullptr;

namespace
{

const DWORD kReadChunkBytes = 4096;

// Duplicates within this process, keeping the access of the source.
UniqueObject DuplicateOwn(HANDLE source, BOOL inheritable) noexcept
{
    UniqueObject copy;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, source, self, copy.Put(), 0, inheritable, DUPLICATE_SAME_ACCESS))
    {
        return UniqueObject();
    }
    return copy;
}

} // namespace

CConsoleRedirector::CConsoleRedirector() noexcept
    : m_activity(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_readerDone(::CreateEventW(nullptr, TRUE, TRUE, nullptr))
{
    (void)m_csThread.Initialize();
    (void)m_csOutput.Initialize();
}

CConsoleRedirector::~CConsoleRedirector()
{
    Close();
    if (m_readerDone)
    {
        ::WaitForSingleObject(m_readerDone.Get(), INFINITE);
    }
    m_csOutput.Delete();
    m_csThread.Delete();
}

void CConsoleRedirector::OnChildOutput(const BYTE* data, DWORD length)
{
    (void)StoreOutput(data, length);
}

void CConsoleRedirector::OnChildTerminated()
{
}

BOOL CConsoleRedirector::Open(const wchar_t* commandLine) noexcept
{
    Close();
    if (!commandLine || !m_activity || !m_readerDone || !m_csThread.IsInitialized() || !m_csOutput.IsInitialized())
    {
        return FALSE;
    }

    SECURITY_ATTRIBUTES inherit = { sizeof(inherit), nullptr, TRUE };
    // The child's ends; the parent keeps only copies the child cannot inherit.
    UniqueObject outRead;
    UniqueObject outWrite;
    UniqueObject inRead;
    UniqueObject inWrite;
    if (!::CreatePipe(outRead.Put(), outWrite.Put(), &inherit, 0))
    {
        return FALSE;
    }
    // Standard error gets its own handle to the same pipe, so both streams
    // arrive in the order the child wrote them.
    UniqueObject errWrite = DuplicateOwn(outWrite.Get(), TRUE);
    if (!errWrite || !::CreatePipe(inRead.Put(), inWrite.Put(), &inherit, 0))
    {
        return FALSE;
    }
    UniqueObject stdoutRead = DuplicateOwn(outRead.Get(), FALSE);
    UniqueObject stdinWrite = DuplicateOwn(inWrite.Get(), FALSE);
    outRead.Reset();
    inWrite.Reset();
    if (!stdoutRead || !stdinWrite)
    {
        return FALSE;
    }

    std::vector<wchar_t> writableCommand;
    try
    {
        writableCommand.assign(commandLine, commandLine + wcslen(commandLine) + 1);
    }
    catch (...)
    {
        return FALSE;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = inRead.Get();
    startup.hStdOutput = outWrite.Get();
    startup.hStdError = errWrite.Get();
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, writableCommand.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                          nullptr, &startup, &info))
    {
        return FALSE;
    }
    UniqueObject process(info.hProcess);
    ::CloseHandle(info.hThread);
    // Without these copies the pipe breaks once the child is gone (they go
    // with the locals).

    DWORD threadId = 0;
    UniqueObject thread(::CreateThread(nullptr, 0, ReaderThreadProc, this, CREATE_SUSPENDED, &threadId));
    if (!thread)
    {
        ::TerminateProcess(process.Get(), 0);
        return FALSE;
    }
    m_stdoutRead = std::move(stdoutRead);
    m_stdinWrite = std::move(stdinWrite);
    m_hChildProcess = process.Get();
    m_process = std::move(process);
    m_dwThreadId = threadId;
    ::ResetEvent(m_readerDone.Get());
    const HANDLE reader = thread.Get();
    {
        const CriticalSection::Guard lock = m_csThread.Lock();
        m_thread = std::move(thread);
    }
    // Started only once its handle and id are recorded, so a reader that
    // finishes at once finds them and does the teardown itself.
    ::ResumeThread(reader);
    return TRUE;
}

void CConsoleRedirector::Close() noexcept
{
    if (!m_csThread.IsInitialized())
    {
        return;
    }
    UniqueObject thread;
    {
        const CriticalSection::Guard lock = m_csThread.Lock();
        thread = std::move(m_thread);
    }
    const bool isReader = ::GetCurrentThreadId() == m_dwThreadId;
    if (!thread)
    {
        // Another thread (the reader, ending on its own) may be in the middle
        // of the teardown: the next command's handles must not be created
        // before it is done. It waits for nothing, so this wait is short.
        if (!isReader && m_readerDone)
        {
            ::WaitForSingleObject(m_readerDone.Get(), INFINITE);
        }
        return;
    }

    ::TerminateProcess(m_process.Get(), 0);
    if (!isReader)
    {
        ::WaitForSingleObject(thread.Get(), INFINITE);
    }
    thread.Reset();
    m_stdinWrite.Reset();
    m_stdoutRead.Reset();
    m_dwThreadId = 0;
    // The process handle goes only with the mark, since until the reader
    // has ended it may be waiting on it.
    UniqueObject process(std::move(m_process));
    // Last: the caller takes a null process handle for "this command has
    // ended" and may open the next one at once, so nothing of this command
    // may be touched after it.
    ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_hChildProcess), nullptr);
    if (g_pfnAfterCommandEnded != nullptr)
    {
        g_pfnAfterCommandEnded();
    }
}

std::string CConsoleRedirector::TakeOutput()
{
    std::string taken;
    const CriticalSection::Guard lock = m_csOutput.Lock();
    taken.swap(m_output);
    return taken;
}

bool CConsoleRedirector::StoreOutput(const BYTE* data, DWORD length) noexcept
{
    const CriticalSection::Guard lock = m_csOutput.Lock();
    try
    {
        m_output.append(reinterpret_cast<const char*>(data), length);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

BOOL CConsoleRedirector::ReadAvailableOutput() noexcept
{
    BYTE buffer[kReadChunkBytes];
    for (;;)
    {
        DWORD cbAvailable = 0;
        if (!::PeekNamedPipe(m_stdoutRead.Get(), nullptr, 0, nullptr, &cbAvailable, nullptr))
        {
            return FALSE;
        }
        if (cbAvailable == 0)
        {
            return TRUE;
        }
        const DWORD cbWanted = cbAvailable < kReadChunkBytes ? cbAvailable : kReadChunkBytes;
        DWORD cbRead = 0;
        if (!::ReadFile(m_stdoutRead.Get(), buffer, cbWanted, &cbRead, nullptr))
        {
            return FALSE;
        }
        try
        {
            OnChildOutput(buffer, cbRead);
        }
        catch (...)
        {
            // A chunk the subclass could not take is lost; the reader goes on.
        }
        ::SetEvent(m_activity.Get());
    }
}

DWORD WINAPI CConsoleRedirector::ReaderThreadProc(LPVOID parameter) noexcept
{
    auto* self = static_cast<CConsoleRedirector*>(parameter);
    const HANDLE process = self->m_process.Get();
    BOOL ok = self->ReadAvailableOutput();
    while (ok)
    {
        if (::WaitForSingleObject(process, self->m_dwWaitTime) != WAIT_TIMEOUT)
        {
            break;
        }
        ok = self->ReadAvailableOutput();
    }
    // What the child wrote just before it ended is still in the pipe.
    (void)self->ReadAvailableOutput();
    self->Close();
    try
    {
        self->OnChildTerminated();
    }
    catch (...)
    {
    }
    ::SetEvent(self->m_activity.Get());
    // Last touch of the object: after this the destructor may go on.
    ::SetEvent(self->m_readerDone.Get());
    return 0;
}

std::string RunCommandForOutput(const wchar_t* commandLine, DWORD timeoutMs, bool* didFinish)
{
    *didFinish = false;
    CConsoleRedirector redirector;
    if (!redirector.Open(commandLine))
    {
        return std::string();
    }
    // The reader clears the child handle once the child has ended and its
    // output is drained, and sets the activity event after that.
    const DWORD started = ::GetTickCount();
    for (DWORD elapsed = 0; redirector.m_hChildProcess != nullptr && elapsed < timeoutMs;
         elapsed = ::GetTickCount() - started)
    {
        ::WaitForSingleObject(redirector.ActivityEvent(), timeoutMs - elapsed);
    }
    *didFinish = redirector.m_hChildProcess == nullptr;
    redirector.Close();
    return redirector.TakeOutput();
}
