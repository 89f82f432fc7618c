// The provider's whole start-up in a process that no section lists, created
// after the binding started, four unlisted launchers below this program:
// its process attach and its first WSPStartup over the recording provider
// (startup_probe --time), with a list that never names IncludeChildProcesses
// (what every unlisted process paid before the key existed) and with a list
// whose first section includes child processes (the process then walks its
// 4 ancestors once). Each start-up is a fresh process; the two lists take
// turns for 15 runs each, and the median and the least of each are shown:
// every step of a start-up under Wine waits for Wine's server, whose share
// of a busy machine varies from run to run. Not a test: run, after
// both test trees are built,
//   bash -c '. scripts/lib.sh; in_private_network /usr/lib/wine/wine64 build/x86_64-tests/bin/startup_bench.exe'
#include "bind/control/control_block.h"
#include "bind/control/vpn_bind_api.h"
#include "benchmarks/realistic_list.h"
#include "tests/support/test_support.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// The probe's start-up in microseconds; a negative number when it did not
// run as an unlisted process.
double TimeOneStartup(const std::wstring& commandLine)
{
    const std::string output = RunChild(commandLine).output;
    const size_t at = output.find(" us=");
    if (output.compare(0, 10, "replaced=0") != 0 || at == std::string::npos)
    {
        std::printf("unexpected probe output: %s\n", output.c_str());
        return -1;
    }
    return std::atof(output.c_str() + at + 4);
}

} // namespace

int main()
{
    const std::wstring bin = GetTestBinFolder();
    const std::wstring launcher = L"\"" + bin + L"launcher_probe.exe\" wait ";
    std::wstring commandLine;
    for (int level = 0; level < 4; ++level)
    {
        commandLine += launcher;
    }
    commandLine += L"\"" + bin + L"startup_probe.exe\" \"" + bin + L"recording_provider.dll\" --time";

    OpenGlobalControlBlock();
    if (ControlBlock == nullptr)
    {
        std::printf("no control block\n");
        return 1;
    }
    ScopedProductList list;
    VpnBindStart(0, 0x0200000A);
    ::Sleep(20); // the probes are created after the start, not in its clock tick
    for (int sections : {10, 100})
    {
        std::vector<double> runs[2];
        for (int round = 0; round < 15; ++round)
        {
            for (int includes = 0; includes < 2; ++includes)
            {
                WriteFileBytes(list.Path(), RealisticList(sections, includes != 0));
                const double us = TimeOneStartup(commandLine);
                if (us >= 0)
                {
                    runs[includes].push_back(us);
                }
            }
        }
        if (runs[0].empty() || runs[1].empty())
        {
            return 1;
        }
        double median[2], least[2];
        for (int i = 0; i < 2; ++i)
        {
            std::sort(runs[i].begin(), runs[i].end());
            median[i] = runs[i][runs[i].size() / 2];
            least[i] = runs[i].front();
        }
        std::printf("%d sections, an unlisted process below 4 unlisted launchers: start-up without the key "
                    "%.0f us (least %.0f), with it %.0f us (least %.0f); ratio of medians %.2f, of the least %.2f\n",
                    sections, median[0], least[0], median[1], least[1], median[1] / median[0], least[1] / least[0]);
    }
    VpnBindStop();
    CloseGlobalControlBlock();
    return 0;
}
