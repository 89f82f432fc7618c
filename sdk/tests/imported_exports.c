/* C code of the sample's test, compiled as C89 and linked against the
   provider's import library, as an integrator's program is: each call binds
   the header's __stdcall declaration (decorated on 32-bit x86, as in
   _VpnBindStart@8) to the provider's plain export. */
#include "sdk/norvex_bind.h"

void ImportedVpnBindStart(DWORD reserved, DWORD vpnIp)
{
    VpnBindStart(reserved, vpnIp);
}

VpnBindGlobalControlBlock* ImportedControlBlock(void)
{
    return VpnBindGetGlobalControlBlock();
}
