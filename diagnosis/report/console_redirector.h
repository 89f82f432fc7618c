// Runs one console command at a time as a hidden child whose standard output
// and standard error share one pipe, read by a polling thread of its own.
// Every chunk read goes to OnChildOutput, which by default buffers it for
// TakeOutput; the child's end goes to OnChildTerminated. A caller without a
// window waits on ActivityEvent, which the reader sets after every chunk and
// once after the end.
#pragma once

#include "common/win32_handle.h"

#include <windows.h>

#include <string>

class CConsoleRedirector
{
public:
    CConsoleRedirector() noexcept;
    virtual ~CConsoleRedirector();
    CConsoleRedirector(const CConsoleRedirector&) = delete;
    CConsoleRedirector& operator=(const CConsoleRedirector&) = delete;

    // Ends any previous command, then starts commandLine (found on the search
    // path) and the reader thread. FALSE leaves nothing open or running.
    BOOL Open(const wchar_t* commandLine) noexcept;
    // Ends the active command, if any; only one caller does the teardown, and
    // a caller other than the reader thread returns after the reader ended.
    void Close() noexcept;
    // The bytes buffered so far, as the child wrote them; empties the buffer.
    std::string TakeOutput();
    // Auto-reset; set after every chunk and once after the command ended.
    HANDLE ActivityEvent() const noexcept { return m_activity.Get(); }
    // The reader thread while a command is active, else null.
    HANDLE ReaderThread() const noexcept { return m_thread.Get(); }

protected:
    // Reader thread: every chunk read, then once after the child has ended
    // and the pipe has been drained and closed.
    virtual void OnChildOutput(const BYTE* data, DWORD length);
    virtual void OnChildTerminated();

    // Appends a chunk to the buffer TakeOutput empties; false when it could
    // not be stored.
    bool StoreOutput(const BYTE* data, DWORD length) noexcept;

private:
    BOOL ReadAvailableOutput() noexcept;
    static DWORD WINAPI ReaderThreadProc(LPVOID parameter) noexcept;

public:
    // Poll period of the reader, in milliseconds.
    DWORD m_dwWaitTime = 100;
    // Non-null exactly while a command is active; the caller's thread reads
    // it without a lock. The process handle itself is owned by m_process.
    HANDLE volatile m_hChildProcess = nullptr;

private:
    CriticalSection m_csThread;
    CriticalSection m_csOutput;
    UniqueObject m_thread;
    UniqueObject m_process;
    UniqueObject m_stdinWrite;
    UniqueObject m_stdoutRead;
    DWORD m_dwThreadId = 0;
    std::string m_output;
    UniqueObject m_activity;
    // Manual-reset, set while no reader runs. A reader that ends on its own
    // does its teardown itself, so Close cannot wait for its thread handle;
    // Close and the destructor wait on this instead, or the reader would
    // call into a destroyed object.
    UniqueObject m_readerDone;
};

// Tests only: called by Close right after it marks the command as ended
// (m_hChildProcess null), on the thread that does the teardown.
extern void (*g_pfnAfterCommandEnded)();

// Runs commandLine hidden, without a window, and returns what it wrote. A
// command still running after timeoutMs is ended; *didFinish then says
// false. Empty when it could not be started (*didFinish false).
std::string RunCommandForOutput(const wchar_t* commandLine, DWORD timeoutMs, bool* didFinish);
