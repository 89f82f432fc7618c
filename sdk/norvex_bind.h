/*
 * norvex_bind.h: what a VPN client shares with the Norvex provider, for C
 * (C89 and later) and C++.
 *
 * NorvexBind.dll (loaded by 32-bit processes) and NorvexBind64.dll (loaded by
 * the 64-bit processes of 64-bit Windows) export six functions by these plain
 * names, all __stdcall (WINAPI):
 *
 *   VpnBindStart, VpnBindStop           the VPN client switches the binding on and off
 *   VpnBindGetGlobalControlBlock        the control block, for reading
 *   DllRegisterServer                   regsvr32 enters the provider in the Winsock catalog
 *   DllUnregisterServer                 regsvr32 removes it again
 *   WSPStartup                          Winsock's entry (declared in <ws2spi.h>); never call it
 *
 * Besides them the VPN client and every process share, machine-wide, the
 * control block (VpnBindGlobalControlBlock), the route pipe that the VPN
 * client serves (NORVEX_ROUTE_PIPE_NAME) and the application list that the
 * VPN client writes (NORVEX_APPLIST_FILE_NAME). Either provider serves both
 * bitnesses: one VpnBindStart through either switches the binding on for
 * 32-bit and 64-bit programs alike. The integrator's guide has the whole
 * contract; route_server_sample.c is a complete VPN client side in C.
 *
 * Linking, two ways:
 *  - the import libraries lib/x86/libNorvexBind.a and lib/x64/libNorvexBind64.a
 *    (GNU format, for MinGW: -lNorvexBind or -lNorvexBind64); the program then
 *    loads the provider at start and finds it as Windows finds any DLL;
 *  - or loading at run time from where the installer put the provider, which
 *    a VPN client installed in a folder of its own needs:
 *
 *      HMODULE provider = LoadLibraryW(L"C:\\Program Files\\Norvex\\NorvexBind.dll");
 *      LPFN_VPNBINDSTART start = NULL;
 *      LPFN_VPNBINDGETGLOBALCONTROLBLOCK getBlock = NULL;
 *      if (provider != NULL)
 *      {
 *          start = (LPFN_VPNBINDSTART)GetProcAddress(provider, "VpnBindStart");
 *          getBlock = (LPFN_VPNBINDGETGLOBALCONTROLBLOCK)GetProcAddress(provider, "VpnBindGetGlobalControlBlock");
 *      }
 *      if (start != NULL && getBlock != NULL && getBlock() != NULL)
 *      {
 *          start(0, vpnAddress);
 *          if (NORVEX_BIND_IS_STARTED(getBlock())) ... the binding is on
 *      }
 *
 *    and keep the provider loaded (no FreeLibrary) while the binding is to
 *    stay on: the control block lives only while some process holds it.
 */
#ifndef NORVEX_BIND_H
#define NORVEX_BIND_H

#include <windows.h>

/* The version this header describes. Providers of different versions never
   share a control block: its name carries the version. */
#define NORVEX_BIND_VERSION_W L"2.3.0.2"

/* The provider files, one per bitness. */
#define NORVEX_BIND_FILE_32 L"NorvexBind.dll"
#define NORVEX_BIND_FILE_64 L"NorvexBind64.dll"

/*
 * The control block: 16 bytes of machine-wide named shared memory, the same
 * layout for 32-bit and 64-bit processes, written only by VpnBindStart and
 * VpnBindStop. Read it through VpnBindGetGlobalControlBlock.
 */
#define NORVEX_CONTROL_BLOCK_NAME \
    L"Global\\VpnBindGlobalControlBlock_{05F607A4-6E2F-42e8-AFE0-7F56211E6B88}_" NORVEX_BIND_VERSION_W
/* The writers of the control block hold this mutex (waiting at most 1 s for it). */
#define NORVEX_SHARED_DATA_MUTEX_NAME L"Global\\NorvexBindMutexName_{04A8142B-9687-4b74-B7DF-D39D3FBD1B69}"

#include <pshpack1.h>
typedef struct VpnBindStartupParams
{
    DWORD Reserved; /* first argument of the latest VpnBindStart, read by nobody */
    DWORD VpnIP;    /* the VPN interface's IPv4 address as in sin_addr (network byte order); 0 when stopped */
} VpnBindStartupParams;

typedef struct VpnBindGlobalControlBlock
{
    FILETIME StartTime; /* UTC time of the latest VpnBindStart; 0 = the binding is stopped */
    VpnBindStartupParams StartupParmas; /* spelled so in every version */
} VpnBindGlobalControlBlock;
#include <poppack.h>

/* Fails to compile where the layout is not the shared one. */
typedef char NorvexBindControlBlockIs16Bytes[sizeof(VpnBindGlobalControlBlock) == 16 ? 1 : -1];

/* Non-zero while the binding is started. */
#define NORVEX_BIND_IS_STARTED(block) \
    ((block)->StartTime.dwLowDateTime != 0 || (block)->StartTime.dwHighDateTime != 0)

/*
 * The route pipe, served by the VPN client: a local message-type pipe. The
 * provider opens it, in a listed program, before traffic goes to a host that
 * it has no confirmed route for, and sends one request; the VPN client
 * replies once the route to that host through the tunnel is in place. One
 * connection carries one request and one reply; then the provider closes it.
 *
 *   request: NORVEX_ROUTE_REQUEST_BYTES (5) bytes in one message: the byte
 *            NORVEX_ROUTE_COMMAND_PREPARE, then the IPv4 host exactly as it
 *            lies in sin_addr (network byte order, first octet at offset 1)
 *   reply:   NORVEX_ROUTE_REPLY_BYTES (1) byte in one message: non-zero when
 *            traffic to that host goes through the tunnel, 0 when not
 *
 * Create it with PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED (the first instance
 * also with FILE_FLAG_FIRST_PIPE_INSTANCE), PIPE_TYPE_MESSAGE |
 * PIPE_READMODE_MESSAGE | PIPE_WAIT, several instances, and security that
 * lets every listed program read and write it (on Vista and later with the
 * low mandatory label). The provider gives the whole exchange at most 3 s
 * (the server has 2.75 s to reply) and allows the server to identify it, not
 * to impersonate it.
 */
#define NORVEX_ROUTE_PIPE_NAME L"\\\\.\\pipe\\VpnBindRouteRequest_{05F607A4-6E2F-42e8-AFE0-7F56211E6B88}"
#define NORVEX_ROUTE_COMMAND_PREPARE 1
#define NORVEX_ROUTE_REQUEST_BYTES 5
#define NORVEX_ROUTE_REPLY_BYTES 1

/*
 * The application list: NORVEX_DATA_FOLDER_NAME\NORVEX_APPLIST_FILE_NAME in
 * the common application data folder (SHGetFolderPath with
 * CSIDL_COMMON_APPDATA: %ProgramData%\Norvex\applist.ini on Vista and later).
 * The installer creates the folder; the VPN client writes the file with the
 * profile functions. One section per program, the section's name being the
 * program's bind type, with these keys:
 */
#define NORVEX_DATA_FOLDER_NAME L"Norvex"
#define NORVEX_APPLIST_FILE_NAME L"applist.ini"
/* The program's full path in drive form; every program in its folder and below matches. */
#define NORVEX_APPLIST_KEY_APPFULLNAME L"AppFullname"
/* Non-zero: the entry takes part. */
#define NORVEX_APPLIST_KEY_ACTIVE L"Active"
/* How many folders above the program's own the match widens to (default 0);
   never to a drive root, nor to "Program Files", "Program Files (x86)",
   "WINDOWS", "Documents and Settings", "Users" or "ProgramData" on any drive. */
#define NORVEX_APPLIST_KEY_PATHFUZZYLEVEL L"PathFuzzyLevel"
/* Non-zero: sockets are bound to the VPN address. */
#define NORVEX_APPLIST_KEY_FORCEWSPBIND L"ForceWSPBind"
/* Non-zero: overlapped receive-froms are followed, so that their sources get routes too. */
#define NORVEX_APPLIST_KEY_USEASYNCMODE L"UseAsyncMode"
/* Non-zero (1): a program that no section lists by its own path is listed in
   this section when its running parent, or an ancestor up to 4 levels up,
   matches this section (default 0). */
#define NORVEX_APPLIST_KEY_INCLUDECHILDPROCESSES L"IncludeChildProcesses"

/* The provider's own C++ build declares its exports noexcept through this;
   for everyone else it is empty. */
#ifndef NORVEX_BIND_NOTHROW
#define NORVEX_BIND_NOTHROW
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stamps the current time into the control block and stores both values:
 * listed programs created after this call are intercepted. vpnIp is the
 * tunnel's IPv4 address as in sin_addr. Serve the route pipe before calling
 * it. It returns nothing: it does nothing when the provider has no control
 * block in this process, so check afterwards that
 * VpnBindGetGlobalControlBlock() is not NULL and NORVEX_BIND_IS_STARTED of it.
 */
void WINAPI VpnBindStart(DWORD reserved, DWORD vpnIp) NORVEX_BIND_NOTHROW;

/* Sets StartTime and VpnIP to 0 (keeps Reserved): intercepted programs pass
   through from their next call on. Call it when the tunnel goes down, and
   when the VPN client starts (an earlier run may have ended without it). */
void WINAPI VpnBindStop(void) NORVEX_BIND_NOTHROW;

/* The control block as mapped in the calling process, or NULL when it could
   not be opened. Valid while the provider stays loaded in the caller. */
VpnBindGlobalControlBlock* WINAPI VpnBindGetGlobalControlBlock(void) NORVEX_BIND_NOTHROW;

/* Enter the provider in, or remove it from, the Winsock catalog of its own
   bitness: S_OK, or a failed HRESULT. Run them through the regsvr32 of that
   bitness, as an administrator, one installer at a time (Norvex.nsh). */
HRESULT WINAPI DllRegisterServer(void) NORVEX_BIND_NOTHROW;
HRESULT WINAPI DllUnregisterServer(void) NORVEX_BIND_NOTHROW;

typedef void(WINAPI* LPFN_VPNBINDSTART)(DWORD reserved, DWORD vpnIp);
typedef void(WINAPI* LPFN_VPNBINDSTOP)(void);
typedef VpnBindGlobalControlBlock*(WINAPI* LPFN_VPNBINDGETGLOBALCONTROLBLOCK)(void);

#ifdef __cplusplus
}
#endif

#endif /* NORVEX_BIND_H */
