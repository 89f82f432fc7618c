#include "common/platform.h"

bool IsWow64(HANDLE process, bool* canTell) noexcept
{
    // Missing before Windows XP SP2, which has no 64-bit edition beside it.
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    const auto isWow64Process = FindLoadedExport<IsWow64ProcessFn>(L"kernel32.dll", "IsWow64Process");
    BOOL isWow64 = FALSE;
    *canTell = isWow64Process == nullptr || isWow64Process(process, &isWow64) != FALSE;
    return *canTell && isWow64 != FALSE;
}

bool IsWindows64() noexcept
{
    bool canTell = false;
    return kProgramBits == 64 || IsWow64(::GetCurrentProcess(), &canTell);
}
