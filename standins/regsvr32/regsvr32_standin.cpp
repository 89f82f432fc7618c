// Stand-in for regsvr32 in the installer's tests: Wine's catalog installs
// nothing (the real DllRegisterServer fails there), so the installer's
// success, failure and undo paths are driven by this program instead.
// It appends "<bits> <arguments>" to the file that NORVEX_STANDIN_LOG names
// and exits 5, as regsvr32 does when the export reports a failure, when
// NORVEX_STANDIN_FAIL names its bitness ("32" or "64") and the call
// registers (no "/u"); otherwise 0.
//
// NORVEX_STANDIN_HOLD names an event: the first registration made while no
// event of that name exists starts a program that loads the library being
// registered and holds it until the event is set, as a program that opens
// a socket just after the installer placed the file would; "<bits> held
// <path>" is logged once it holds it.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace
{

void Log(const std::wstring& line)
{
    wchar_t path[MAX_PATH] = L"";
    if (::GetEnvironmentVariableW(L"NORVEX_STANDIN_LOG", path, MAX_PATH) != 0)
    {
        if (FILE* log = _wfopen(path, L"a"))
        {
            std::fprintf(log, "%ls\n", line.c_str());
            std::fclose(log);
        }
    }
}

// --hold <library> <event>: loads the library, says so through <event>.ready
// and keeps it until <event> is set (at most five minutes).
int Hold(const wchar_t* library, const wchar_t* eventName)
{
    const HMODULE module = ::LoadLibraryW(library);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, eventName);
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (std::wstring(eventName) + L".ready").c_str());
    if (module == nullptr || release == nullptr || ready == nullptr)
    {
        return 1;
    }
    ::SetEvent(ready);
    ::WaitForSingleObject(release, 300000);
    return 0;
}

void StartHolder(const std::wstring& bits, const wchar_t* library)
{
    wchar_t eventName[MAX_PATH] = L"";
    if (::GetEnvironmentVariableW(L"NORVEX_STANDIN_HOLD", eventName, MAX_PATH) == 0)
    {
        return;
    }
    HANDLE existing = ::OpenEventW(SYNCHRONIZE, FALSE, eventName);
    if (existing != nullptr)
    {
        ::CloseHandle(existing);
        return; // held already
    }
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, (std::wstring(eventName) + L".ready").c_str());
    wchar_t self[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = std::wstring(L"\"") + self + L"\" --hold \"" + library + L"\" " + eventName;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    {
        if (::WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0)
        {
            Log(bits + L" held " + library);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::CloseHandle(ready);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"--hold") == 0)
    {
        return Hold(argv[2], argv[3]);
    }
    const std::wstring bits = std::to_wstring(static_cast<int>(sizeof(void*) * 8));
    std::wstring line = bits;
    bool isUnregistering = false;
    for (int i = 1; i < argc; ++i)
    {
        line += std::wstring(L" ") + argv[i];
        isUnregistering = isUnregistering || std::wcscmp(argv[i], L"/u") == 0;
    }
    Log(line);
    if (!isUnregistering && argc > 1)
    {
        StartHolder(bits, argv[argc - 1]);
    }
    wchar_t failing[4] = L"";
    ::GetEnvironmentVariableW(L"NORVEX_STANDIN_FAIL", failing, 4);
    return !isUnregistering && bits == failing ? 5 : 0;
}
