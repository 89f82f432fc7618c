/*
 * Backs the test programs with small Win32 helpers: counting this process's handles from the
 * system handle table, whole-file reads and writes, and running children whose standard output and
 * error go to an inheritable temporary file that is deleted on close. RunChild runs a child to its
 * end or kills it at a time-out. HeldChild keeps one running until its named event is set and
 * treats its first printed byte as ready. Both start a silent failure once more when
 * IsSilentStartRetried allows. ScratchFolder and ScopedProductList undo their changes to disk in
 * their destructors.
 */
#include "tests/support/test_support.h"

#include "common/platform.h"
#include "common/product_paths.h"
#include "common/win32_handle.h"

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <vector>

std::wstring GetTestBinFolder()
{
    wchar_t path[MAX_PATH] = {};
    DWORD cch = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, cch);
    // The +1 keeps the backslash; find_last_of yields npos on a path without one, and npos + 1
    // wraps to 0, giving an empty string.
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

DWORD CountOwnHandles()
{
    using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto query = FindLoadedExport<QuerySystemInformationFn>(L"ntdll.dll", "NtQuerySystemInformation");
    if (query == nullptr)
    {
        return 0;
    }
    // SYSTEM_HANDLE_INFORMATION: a count, then one entry per handle.
    struct HandleEntry
    {
        USHORT processId;
        USHORT creatorBackTraceIndex;
        UCHAR objectType;
        UCHAR attributes;
        USHORT value;
        PVOID object;
        ULONG grantedAccess;
    };
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    // Starts at 64 KiB and grows fourfold on each length mismatch (256 KiB, 1 MiB, …) for at most
    // eight queries, since the table can grow between calls.
    std::vector<BYTE> buffer(1 << 16);
    LONG status = kInfoLengthMismatch;
    for (int attempt = 0; attempt < 8 && status == kInfoLengthMismatch; ++attempt)
    {
        ULONG cbNeeded = 0;
        status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &cbNeeded);
        if (status == kInfoLengthMismatch)
        {
            buffer.resize(buffer.size() * 4);
        }
    }
    if (status != 0)
    {
        return 0;
    }
    const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
    // Entries begin one pointer width in: on 64-bit the ULONG count is padded to 8 bytes so the
    // pointer-holding entries stay aligned.
    const auto* entries = reinterpret_cast<const HandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
    const USHORT self = static_cast<USHORT>(::GetCurrentProcessId());
    DWORD own = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        own += entries[i].processId == self ? 1 : 0;
    }
    return own;
}

bool IsHandleCountWorking()
{
    const DWORD before = CountOwnHandles();
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const DWORD during = CountOwnHandles();
    ::CloseHandle(event);
    // before != 0 rules out the answer 0 that means CountOwnHandles could not tell; the third
    // count checks that closing is seen too.
    return before != 0 && during == before + 1 && CountOwnHandles() == before;
}

namespace
{

// What is left of the file from its position on.
std::string ReadRest(HANDLE file)
{
    std::string bytes;
    char buffer[4096];
    DWORD cb = 0;
    // Stops on a read error or on a zero-byte read, which marks the end of the file.
    while (::ReadFile(file, buffer, sizeof(buffer), &cb, nullptr) && cb != 0)
    {
        bytes.append(buffer, cb);
    }
    return bytes;
}

} // namespace

std::string ReadFileBytes(const std::wstring& path)
{
    const UniqueFile file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    // A failed open leaves nothing readable, so the result is empty.
    return ReadRest(file.Get());
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    DWORD cb = 0;
    // An empty string skips WriteFile; CREATE_ALWAYS has already truncated the file, so the result
    // is an empty file and true.
    const bool isWritten = bytes.empty()
                           || (::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &cb, nullptr)
                               && cb == bytes.size());
    ::CloseHandle(file);
    return isWritten;
}

namespace
{

// Where a child's standard output and error go: a file, not a pipe, so that
// a process the child starts may keep it open without anything waiting for
// its end. It goes when the last handle does.
// Named by this process and a count, not by GetTempFileNameW: its number is
// the clock's low 16 bits, which come round every 65 s, and a name whose
// file another process still holds open for deletion ends its search
// without a file (the child then never starts).
HANDLE CreateOutputFile()
{
    // Shared by all threads, so InterlockedIncrement gives each attempt a distinct name.
    static LONG count = 0;
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    // Inheritable, because CreateProcessW passes the handle to the child as its standard output
    // and error.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE file = INVALID_HANDLE_VALUE;
    // CREATE_NEW fails on a name already taken, and the next attempt takes the next count; after
    // ten failures INVALID_HANDLE_VALUE is returned.
    for (int attempt = 0; attempt < 10 && file == INVALID_HANDLE_VALUE; ++attempt)
    {
        const std::wstring path = folder + std::to_wstring(::GetCurrentProcessId()) + L"-"
                                  + std::to_wstring(::InterlockedIncrement(&count)) + L".nvx";
        file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    return file;
}

bool StartChild(const std::wstring& commandLine, HANDLE output, PROCESS_INFORMATION* process)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    // CreateProcessW may write into its command line buffer, so it gets a copy rather than the
    // caller's string.
    std::wstring mutableLine = commandLine;
    return ::CreateProcessW(nullptr, &mutableLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, process)
           != FALSE;
}

ChildResult RunChildOnce(const std::wstring& commandLine, DWORD timeoutMs)
{
    ChildResult result;
    const UniqueFile output(CreateOutputFile());
    PROCESS_INFORMATION process{};
    if (!output || !StartChild(commandLine, output.Get(), &process))
    {
        // didFinish stays false, which tells the caller the child never ran.
        result.output = "test_support: not started, error " + std::to_string(::GetLastError()) + "\n";
        return result;
    }
    // Every wait here is bounded: a test that runs a child never hangs on it.
    result.didFinish = ::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    // After a time-out the child is ended with 0xDEAD, which GetExitCodeProcess then reports as
    // exitCode.
    if (!result.didFinish)
    {
        ::TerminateProcess(process.hProcess, 0xDEAD);
        ::WaitForSingleObject(process.hProcess, 10000);
    }
    ::GetExitCodeProcess(process.hProcess, &result.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // The child shared the file's position: read from the start.
    ::SetFilePointerEx(output.Get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    result.output = ReadRest(output.Get());
    return result;
}

void SayStartedOnceMore(const std::wstring& commandLine, DWORD exitCode)
{
    std::printf("test_support: %ls ended with status 0x%lx before printing anything; started once more\n",
                commandLine.c_str(), exitCode);
}

} // namespace

bool IsSilentStartRetried()
{
    wchar_t value[4] = {};
    // A return of 1 means the value is exactly one character, so only "1" enables retries; "10"
    // returns 2 and does not.
    return ::GetEnvironmentVariableW(L"NORVEX_RETRY_SILENT_STARTS", value, 4) == 1 && value[0] == L'1';
}

ChildResult RunChild(const std::wstring& commandLine, DWORD timeoutMs)
{
    ChildResult result = RunChildOnce(commandLine, timeoutMs);
    // Retries only a child that ended on its own with a failing status and printed nothing, at
    // most once.
    if (result.didFinish && result.exitCode != 0 && result.output.empty() && IsSilentStartRetried())
    {
        SayStartedOnceMore(commandLine, result.exitCode);
        result = RunChildOnce(commandLine, timeoutMs);
    }
    return result;
}

HeldChild::HeldChild(const std::wstring& program, const std::wstring& arguments, const std::wstring& eventName)
    : m_event(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()))
{
    if (!m_event)
    {
        return;
    }
    // The event is manual-reset and named, so the child opens it by the name passed after
    // --until-event and sees it stay set.
    const std::wstring commandLine = L"\"" + program + L"\" " + arguments + L" --until-event " + eventName;
    if (!Start(commandLine) && IsSilentStartRetried())
    {
        DWORD exitCode = 0;
        ::GetExitCodeProcess(m_process.hProcess, &exitCode);
        SayStartedOnceMore(commandLine, exitCode);
        // The second start's result is not checked; IsStarted reports whether a process handle is
        // held.
        Start(commandLine);
    }
}

bool HeldChild::Start(const std::wstring& commandLine)
{
    // Closes the handle of a previous start so a retry does not leak it.
    if (m_process.hProcess != nullptr)
    {
        ::CloseHandle(m_process.hProcess);
        m_process = {};
    }
    // Resetting closes the earlier output file, which is then deleted once the earlier child also
    // lets go of it.
    m_output.Reset(CreateOutputFile());
    PROCESS_INFORMATION process{};
    if (!m_output || !StartChild(commandLine, m_output.Get(), &process))
    {
        // Returns true so the constructor does not retry; m_process stays empty, so IsStarted is
        // false.
        return true; // nothing started: nothing to start again
    }
    ::CloseHandle(process.hThread);
    process.hThread = nullptr;
    m_process = process;
    // Ready once it printed; a start that died prints nothing.
    for (DWORD waited = 0; waited < 30000; waited += 20)
    {
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(m_output.Get(), &size) && size.QuadPart > 0)
        {
            return true;
        }
        if (::WaitForSingleObject(m_process.hProcess, 20) == WAIT_OBJECT_0)
        {
            DWORD exitCode = 0;
            ::GetExitCodeProcess(m_process.hProcess, &exitCode);
            return exitCode == 0 || (::GetFileSizeEx(m_output.Get(), &size) && size.QuadPart > 0);
        }
    }
    // Still running silently after 30 s is kept as started.
    return true;
}

HeldChild::~HeldChild()
{
    DWORD exitCode = 0;
    // Gives the child 20 s to end after its event is set before killing it.
    if (IsStarted() && !Release(20000, &exitCode))
    {
        ::TerminateProcess(m_process.hProcess, 0xDEAD);
        ::WaitForSingleObject(m_process.hProcess, 5000);
    }
    if (IsStarted())
    {
        ::CloseHandle(m_process.hProcess);
    }
}

bool HeldChild::Release(DWORD timeoutMs, DWORD* exitCode)
{
    if (!IsStarted())
    {
        return false;
    }
    ::SetEvent(m_event.Get());
    // On a time-out the process is left running and its handle kept.
    if (::WaitForSingleObject(m_process.hProcess, timeoutMs) != WAIT_OBJECT_0)
    {
        return false;
    }
    return ::GetExitCodeProcess(m_process.hProcess, exitCode) != FALSE;
}

ScratchFolder::ScratchFolder()
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    static LONG counter = 0;
    wchar_t name[64];
    swprintf(name, 64, L"norvex-test-%lu-%ld\\", ::GetCurrentProcessId(), ::InterlockedIncrement(&counter));
    m_path = std::wstring(temp) + name;
    ::CreateDirectoryW(m_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    // m_path ends in a backslash, so its file name is empty and parent_path is the scratch folder
    // itself, not the temporary folder.
    std::filesystem::remove_all(std::filesystem::path(m_path).parent_path(), ignored);
}

ScopedProductList::ScopedProductList() : m_path(GetAppListPath()), m_savedPath(m_path + L".set-aside")
{
    // The installer's part: the provider never creates the folder.
    ::CreateDirectoryW(GetProductDataFolder().c_str(), nullptr);
    // Moving fails when there is no list yet, so m_hadList records whether there is one to put
    // back.
    m_hadList = ::MoveFileExW(m_path.c_str(), m_savedPath.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

ScopedProductList::~ScopedProductList()
{
    ::DeleteFileW(m_path.c_str());
    if (m_hadList)
    {
        ::MoveFileExW(m_savedPath.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}
