// Stand-in for regsvr32 in the installer's tests: Wine's catalog installs
// nothing (the real DllRegisterServer fails there), so the installer's
// success, failure and undo paths are driven by this program instead.
// It appends "<bits> <arguments>" to the file that NORVEX_STANDIN_LOG names
// and exits 5, as regsvr32 does when the export reports a failure, when
// NORVEX_STANDIN_FAIL names its bitness ("32" or "64") and the call
// registers (no "/u"); otherwise 0.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    const int bits = static_cast<int>(sizeof(void*) * 8);
    std::wstring line = std::to_wstring(bits);
    bool isUnregistering = false;
    for (int i = 1; i < argc; ++i)
    {
        line += std::wstring(L" ") + argv[i];
        isUnregistering = isUnregistering || std::wcscmp(argv[i], L"/u") == 0;
    }
    wchar_t path[MAX_PATH] = L"";
    if (::GetEnvironmentVariableW(L"NORVEX_STANDIN_LOG", path, MAX_PATH) != 0)
    {
        if (FILE* log = _wfopen(path, L"a"))
        {
            std::fprintf(log, "%ls\n", line.c_str());
            std::fclose(log);
        }
    }
    wchar_t failing[4] = L"";
    ::GetEnvironmentVariableW(L"NORVEX_STANDIN_FAIL", failing, 4);
    return !isUnregistering && std::to_wstring(bits) == failing ? 5 : 0;
}
