// The application list the benchmarks read: as a VPN client with many
// applications writes it, long paths under Program Files and every key the
// provider reads. With includesChildren, its first section includes child
// processes. No section names a program the benchmarks run.
#pragma once

#include <string>

inline std::string RealisticList(int sections, bool includesChildren = false)
{
    std::string text;
    for (int i = 0; i < sections; ++i)
    {
        const std::string n = std::to_string(i);
        text += "[Application " + n + "]\r\n";
        text += i == 0 && includesChildren ? "IncludeChildProcesses=1\r\n" : "";
        text += "AppFullname=C:\\Program Files\\Vendor Name " + n + "\\Product Suite " + n +
                "\\bin\\x86\\application-name-" + n + ".exe\r\n";
        text += "Active=1\r\nPathFuzzyLevel=1\r\nForceWSPBind=1\r\nUseAsyncMode=0\r\n";
    }
    return text;
}
