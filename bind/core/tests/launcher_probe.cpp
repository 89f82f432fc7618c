// Launcher of the start-up tests: "wait <command line>" starts it and ends
// with its exit code; "exit-first <command line>" ends once the child has
// opened this process (given its id: startup_probe --after-parent-exits ID).
#include "common/win32_handle.h"

#include <cwchar>
#include <string>

int wmain()
{
    // Its own name, quoted or not, the mode, then the child's command line.
    const wchar_t* rest = ::GetCommandLineW();
    rest += rest[0] == L'"' ? std::wcscspn(rest + 1, L"\"") + 2 : std::wcscspn(rest, L" ");
    rest += std::wcsspn(rest, L" ");
    const bool isExitFirst = std::wcsncmp(rest, L"exit-first ", 11) == 0;
    const std::wstring id = std::to_wstring(::GetCurrentProcessId());
    std::wstring commandLine = std::wstring(rest + (isExitFirst ? 11 : 5)) + (isExitFirst ? L" " + id : L"");
    const std::wstring eventName = L"NorvexLauncherProbe." + id;
    const UniqueObject opened(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    STARTUPINFOW si{};
    si.cb = sizeof(si); // the standard handles are inherited as they are
    PROCESS_INFORMATION pi{};
    if (!opened || !::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    {
        return 3;
    }
    const UniqueObject child(pi.hProcess);
    const UniqueObject thread(pi.hThread);
    const HANDLE ends[] = {child.Get(), opened.Get()};
    const DWORD first = ::WaitForMultipleObjects(isExitFirst ? 2 : 1, ends, FALSE, 60000);
    DWORD exitCode = 4;
    ::GetExitCodeProcess(child.Get(), &exitCode);
    return first == WAIT_OBJECT_0 + 1 ? 0 : first == WAIT_OBJECT_0 ? static_cast<int>(exitCode) : 4;
}
