// Launcher of the start-up tests. "wait <command line>": ends with the child's
// exit code once all it started have ended. "exit-first <command line>": gives
// the child this process and an event to set once it runs (startup_probe
// --after), and ends then, or with the child's code.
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
    // Inherited by all it starts: this process, the event, and a pipe that ends with the last of them.
    SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
    HANDLE self = nullptr, readEnd = nullptr, writeEnd = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0);
    const UniqueObject running(::CreateEventW(&inherited, TRUE, FALSE, nullptr));
    const auto text = [](HANDLE handle) { return L" " + std::to_wstring(reinterpret_cast<ULONG_PTR>(handle)); };
    std::wstring commandLine = rest + (isExitFirst ? 11 : 5);
    commandLine += isExitFirst ? text(self) + text(running.Get()) : L"";
    STARTUPINFOW si{sizeof(STARTUPINFOW)}; // the standard handles are inherited as they are
    PROCESS_INFORMATION pi{};
    if (!::CreatePipe(&readEnd, &writeEnd, &inherited, 0) || !::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)
        || !::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    {
        return 3;
    }
    ::CloseHandle(writeEnd);
    const UniqueObject child(pi.hProcess);
    const UniqueObject thread(pi.hThread);
    const HANDLE ends[] = {child.Get(), running.Get()};
    const DWORD first = ::WaitForMultipleObjects(isExitFirst ? 2 : 1, ends, FALSE, 60000);
    DWORD exitCode = 4;
    ::GetExitCodeProcess(child.Get(), &exitCode);
    DWORD cbRead = 0;
    for (char byte = 0; !isExitFirst && ::ReadFile(readEnd, &byte, 1, &cbRead, nullptr);)
    {
    }
    return first == WAIT_OBJECT_0 + 1 ? 0 : first == WAIT_OBJECT_0 ? static_cast<int>(exitCode) : 4;
}
