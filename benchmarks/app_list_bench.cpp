// Cost of one DetermineBindType call against lists of 10, 100 and 500
// realistic entries, next to one GetPrivateProfileSectionNamesW of the same
// file in the same run (what a single profile read of that file costs), and
// the same decision made through the profile functions, one call per key.
// Then the start-up of a process that no section lists, as it was before
// IncludeChildProcesses (the match alone), and now: with no section including
// child processes (no walk), and with one that does, so that the process's
// 4 running ancestors, none listed, are walked at every call. The program
// starts itself 4 times over, so that its last copy has those ancestors.
// Not a test: run
//   bash -c '. scripts/lib.sh; in_private_network /usr/lib/wine/wine64 build/x86_64-tests/bin/app_list_bench.exe'
#include "common/app_list.h"
#include "common/app_list_match.h"
#include "common/ini_snapshot.h"
#include "common/process_ancestry.h"
#include "common/product_paths.h"
#include "tests/support/ini_file.h"
#include "benchmarks/realistic_list.h"
#include "tests/support/test_support.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{

double MicrosecondsPerCall(int calls, const std::function<void()>& body)
{
    LARGE_INTEGER frequency, start, end;
    ::QueryPerformanceFrequency(&frequency);
    body(); // the file in the system's cache, the code paged in
    ::QueryPerformanceCounter(&start);
    for (int i = 0; i < calls; ++i)
    {
        body();
    }
    ::QueryPerformanceCounter(&end);
    return (end.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart / calls;
}

std::vector<Ancestor> WalkOwnAncestors(void*)
{
    return ReadAncestors(::GetCurrentProcess(), GetProcessCreateTime(::GetCurrentProcessId()));
}

// This program again with depth + 1, waited for; true when it ran.
bool RunDeeper(int depth)
{
    wchar_t program[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(program) + L"\" " + std::to_wstring(depth + 1);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    {
        return false;
    }
    ::WaitForSingleObject(pi.hProcess, 600000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

// The least time per call over 9 rounds that take turns: the walk's system
// calls wait for Wine's server, whose share of a busy machine varies.
std::vector<double> LeastMicrosecondsPerCall(int calls, const std::vector<std::function<void()>>& bodies)
{
    std::vector<double> least(bodies.size(), 1e12);
    for (int round = 0; round < 9; ++round)
    {
        for (size_t i = 0; i < bodies.size(); ++i)
        {
            least[i] = std::min(least[i], MicrosecondsPerCall(calls, bodies[i]));
        }
    }
    return least;
}

void MeasureUnlistedStartup(const ScratchFolder& folder)
{
    const AncestrySource ancestry = {WalkOwnAncestors, nullptr};
    std::printf("\nAn unlisted process with %d running ancestors, none listed:\n",
                static_cast<int>(WalkOwnAncestors(nullptr).size()));
    const std::wstring program = L"C:\\Program Files\\Other Vendor\\bin\\unlisted.exe";
    for (int sections : {10, 100, 500})
    {
        const std::wstring without = folder.Path() + L"without" + std::to_wstring(sections) + L".ini";
        const std::wstring with = folder.Path() + L"with" + std::to_wstring(sections) + L".ini";
        WriteFileBytes(without, RealisticList(sections));
        WriteFileBytes(with, RealisticList(sections, true));
        // Before IncludeChildProcesses, an unlisted process's decision was the
        // list read and the match alone.
        const std::vector<double> us = LeastMicrosecondsPerCall(sections >= 500 ? 10 : 40, {
            [&] { (void)MatchApplication(IniSnapshot(without), program); },
            [&] { (void)DetermineBindTypeFromList(without, program, &ancestry); },
            [&] { (void)DetermineBindTypeFromList(with, program, &ancestry); },
        });
        std::printf("%d sections: before %.0f us; now, no section with the key %.0f us (ratio %.2f); one section "
                    "with the key, 4 ancestors walked %.0f us (ratio %.2f)\n",
                    sections, us[0], us[1], us[1] / us[0], us[2], us[2] / us[0]);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int depth = argc > 1 ? std::atoi(argv[1]) : 0;
    if (depth < 4)
    {
        if (!RunDeeper(depth))
        {
            std::printf("could not start this program again\n");
        }
        return 0;
    }
    ScratchFolder folder;
    std::vector<wchar_t> names(1 << 20);
    for (int sections : {10, 100, 500})
    {
        const std::wstring path = folder.Path() + L"applist" + std::to_wstring(sections) + L".ini";
        WriteFileBytes(path, RealisticList(sections));
        // The last entry's program: every section is read on the way.
        const std::wstring last = std::to_wstring(sections - 1);
        const std::wstring program = L"C:\\Program Files\\Vendor Name " + last + L"\\Product Suite " + last +
                                     L"\\bin\\x86\\application-name-" + last + L".exe";
        const int calls = sections >= 500 ? 40 : 200;

        const double match = MicrosecondsPerCall(calls, [&] { (void)DetermineBindTypeFromList(path, program); });
        const double nameRead = MicrosecondsPerCall(calls, [&] {
            (void)::GetPrivateProfileSectionNamesW(names.data(), static_cast<DWORD>(names.size()), path.c_str());
        });
        std::printf("DetermineBindType, %d sections: %.0f us; one section-name read: %.0f us; ratio %.2f\n", sections,
                    match, nameRead, match / nameRead);
        if (DetermineBindTypeFromList(path, program).section != L"Application " + last)
        {
            std::printf("    (the last entry did not match: the measurement is off)\n");
        }

        // The same decision through the profile functions, as it was made
        // before: three reads of the file per section, and the name list.
        const double profile = MicrosecondsPerCall(sections >= 500 ? 2 : 10, [&] {
            (void)MatchApplication(IniFile(path), program);
        });
        std::printf("    through the profile functions, a call per key: %.0f us (%.0f section-name reads' worth)\n",
                    profile, profile / nameRead);
    }
    MeasureUnlistedStartup(folder);
    return 0;
}
