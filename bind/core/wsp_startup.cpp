// WSPStartup: Winsock's entry into the provider, once per process and chain.
// It always lets the next layer fill the procedure table; it replaces nine
// entries only in a listed process created after the binding started. Every
// process created after the start records what was decided for it.
#include "bind/control/control_block.h"
#include "bind/process/debug_trace.h"
#include "bind/process/provider_state.h"
#include "bind/core/decision_record.h"
#include "bind/core/extension_functions.h"
#include "bind/core/protocol_catalog.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/socket_hooks.h"
#include "common/app_list.h"
#include "common/platform.h"
#include "common/product_paths.h"

WSPPROC_TABLE NextProcTable = {};
WSPUPCALLTABLE SavedUpcallTable = {};
int ForceWSPBind = 0;
int UseAsyncMode = 0;

namespace
{

std::vector<Ancestor> ReadThisProcessAncestors(void*)
{
    return ReadOwnAncestors(ProcessCreateTime);
}

} // namespace

extern "C" int WSPAPI WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                 WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) noexcept
{
    // Our layered entry itself carries no sockets; Winsock only starts
    // chains. Refuse rather than hand back an unfilled table as success.
    if (lpProtocolInfo->ProtocolChain.ChainLen <= BASE_PROTOCOL)
    {
        DebugTrace("ppiProt->ProtocolChain.ChainLen <= BASE_PROTOCOL\n");
        return WSAEPROVIDERFAILEDINIT;
    }

    ProtocolCatalog catalog;
    HMODULE nextLayer = LoadNextLayerDll(catalog, lpProtocolInfo->ProtocolChain, kBindLayeredProviderId);
    const auto nextStartup = FindExport<LPWSPSTARTUP>(nextLayer, "WSPStartup");
    if (nextStartup == nullptr)
    {
        DebugTrace("Can not find next layer WSAStartup\n");
        return WSASYSNOTREADY;
    }

    const int result = nextStartup(wVersionRequested, lpWSPData, lpProtocolInfo, UpcallTable, lpProcTable);
    if (result != 0 || !IsProcessAfterVpnBindStart())
    {
        return result;
    }

    // One read of the list gives the section and both switches; a list that
    // cannot be read, or memory that runs out, selects nothing. The ancestors
    // are walked only for a process the list does not name by its path, and
    // only when a section includes child processes.
    const AncestrySource ancestry = {ReadThisProcessAncestors, nullptr};
    const BindType bindType = DetermineBindType(ProcessImagePath, &ancestry);
    // What the provider hands out from here on may run after Winsock has
    // unloaded it: without the pin, the process is not intercepted.
    const bool isHooked = !bindType.section.empty() && PinProviderModule();
    RecordStartupDecision(bindType, isHooked);
    if (!isHooked)
    {
        return 0;
    }
    NextProcTable = *lpProcTable;
    SavedUpcallTable = UpcallTable;
    ForceWSPBind = bindType.forceWspBind;
    UseAsyncMode = bindType.useAsyncMode;
    lpProcTable->lpWSPBind = WSPBind;
    lpProcTable->lpWSPConnect = WSPConnect;
    lpProcTable->lpWSPSendTo = WSPSendTo;
    lpProcTable->lpWSPRecvFrom = WSPRecvFrom;
    lpProcTable->lpWSPSend = WSPSend;
    lpProcTable->lpWSPRecv = WSPRecv;
    lpProcTable->lpWSPGetOverlappedResult = WSPGetOverlappedResult;
    lpProcTable->lpWSPCloseSocket = WSPCloseSocket;
    lpProcTable->lpWSPIoctl = WSPIoctl;
    return 0;
}
