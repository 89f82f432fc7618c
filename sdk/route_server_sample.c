/*
 * route_server_sample.c: the VPN client's side of Norvex, small and complete,
 * in C (C89). It
 *
 *   1. loads the provider of its own bitness and keeps it loaded;
 *   2. stops a binding that an earlier run may have left started;
 *   3. serves the route pipe: several instances, each on a thread of its own,
 *      one request per connection, the reply only once the route is in place;
 *   4. starts the binding on the VPN address given on its command line and
 *      checks in the control block that it started;
 *   5. runs until Ctrl+C (or Ctrl+Break, or its console closes), or until a
 *      named event is set;
 *   6. stops the binding, checks that it stopped, and stops serving.
 *
 * usage: route_server_sample <VPN IPv4 address> [--provider PATH] [--instances N] [--until-event NAME]
 *   --provider     the provider to load; by default NorvexBind.dll (32-bit
 *                  build) or NorvexBind64.dll (64-bit build) beside the program
 *   --instances    pipe instances, that is requests served at once (1 to 16, default 4)
 *   --until-event  also stop when this named event is set (for scripts and tests)
 *
 * Exit codes: 0 done, 1 usage, 2 the provider cannot be loaded or has no
 * control block, 3 the binding did not start or stop, 4 the route pipe cannot
 * be served (another process serves it, say).
 *
 * Build with MinGW:  i686-w64-mingw32-gcc -municode route_server_sample.c -ladvapi32
 * (x86_64-w64-mingw32-gcc for the 64-bit one); Microsoft's compiler needs no
 * option for wmain: cl route_server_sample.c advapi32.lib
 */
#include "norvex_bind.h"

#include <windows.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#define MAX_INSTANCES 16
#define DEFAULT_INSTANCES 4
/* How long a connected client may take to send its request, to read the
   reply and to close: the provider itself gives up after 3 s. */
#define CLIENT_TIMEOUT_MS 5000

/*
 * ===== A real VPN client replaces this function. =====
 *
 * Called for each route request before its reply, on the thread of the pipe
 * instance that received it (several may run at once). host is the IPv4
 * address in network byte order, as in sin_addr. Return TRUE only once
 * traffic to host goes through the tunnel (its route is in place, added with
 * CreateIpForwardEntry, say), FALSE when the tunnel does not carry it. The
 * provider waits at most 2.75 s for the reply. Any local process can ask:
 * the client decides which hosts it routes.
 *
 * This sample adds no route and answers yes.
 */
static BOOL PrepareRouteToHost(DWORD host)
{
    (void)host;
    return TRUE;
}

typedef struct RouteInstance
{
    HANDLE pipe;
    HANDLE ioEvent;
    HANDLE stopEvent; /* the server's, not owned */
    HANDLE thread;
    OVERLAPPED overlapped;
} RouteInstance;

typedef struct RouteServer
{
    HANDLE stopEvent;
    DWORD instanceCount;
    RouteInstance instances[MAX_INSTANCES];
} RouteServer;

/* Set by the console handler; the handler of a closing console waits for
   g_stoppedEvent, so that the binding is stopped before Windows ends the
   process. */
static HANDLE g_stopEvent;
static HANDLE g_stoppedEvent;

/* GetProcAddress's type fits no export: the cast goes through the generic
   function pointer type, which compilers take without a warning. */
#define GET_EXPORT(type, module, name) ((type)(void (*)(void))GetProcAddress(module, name))

/* text, in the ANSI code page, for messages. */
static const char* Narrow(const wchar_t* text, char* buffer, int cbBuffer)
{
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, cbBuffer, NULL, NULL) == 0)
    {
        buffer[0] = '\0';
    }
    return buffer;
}

static void FormatIpv4(DWORD address, char* text)
{
    const BYTE* octets = (const BYTE*)&address;
    sprintf(text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

/* Dotted quad into network byte order; FALSE for anything else. */
static BOOL ParseIpv4(const wchar_t* text, DWORD* address)
{
    BYTE octets[4];
    int i;
    for (i = 0; i < 4; ++i)
    {
        unsigned value = 0;
        int digits = 0;
        while (*text >= L'0' && *text <= L'9' && digits < 4)
        {
            value = value * 10 + (unsigned)(*text - L'0');
            ++text;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || *text != (i < 3 ? L'.' : L'\0'))
        {
            return FALSE;
        }
        octets[i] = (BYTE)value;
        ++text;
    }
    memcpy(address, octets, sizeof(octets));
    return TRUE;
}

/* Everyone may read and write the pipe (listed programs run under every
   account); SYSTEM and administrators have full control, so nobody else can
   change its security. Since every instance is created at the start, nobody
   can add one either. On Vista and later the low label lets programs of low
   integrity write to it; older systems do not know labels. Free with LocalFree. */
static PSECURITY_DESCRIPTOR CreatePipeSecurity(void)
{
    static const wchar_t* const descriptors[] = {
        L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)S:(ML;;NW;;;LW)",
        L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)",
    };
    PSECURITY_DESCRIPTOR descriptor = NULL;
    int i;
    for (i = 0; i < 2; ++i)
    {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptors[i], SDDL_REVISION_1, &descriptor, NULL))
        {
            return descriptor;
        }
    }
    return NULL;
}

/* Waits for an overlapped operation that the call returning isDone started.
   On time-out or stop the operation is cancelled; either way none is left
   pending on the instance. FALSE when it did not succeed. */
static BOOL CompleteIo(RouteInstance* instance, BOOL isDone, DWORD timeoutMs, DWORD* cbTransferred)
{
    HANDLE waits[2];
    if (!isDone && GetLastError() != ERROR_IO_PENDING)
    {
        return FALSE;
    }
    waits[0] = instance->ioEvent;
    waits[1] = instance->stopEvent;
    if (WaitForMultipleObjects(2, waits, FALSE, timeoutMs) != WAIT_OBJECT_0)
    {
        CancelIo(instance->pipe);
    }
    return GetOverlappedResult(instance->pipe, &instance->overlapped, cbTransferred, TRUE);
}

/* One connection: one request, one reply, then the client closes. */
static void ServeOneClient(RouteInstance* instance)
{
    /* One byte more than a request: a longer message fails the read. */
    BYTE request[NORVEX_ROUTE_REQUEST_BYTES + 1];
    BYTE reply;
    DWORD cb = 0;
    DWORD host;
    char text[16];

    if (!ConnectNamedPipe(instance->pipe, &instance->overlapped) && GetLastError() != ERROR_PIPE_CONNECTED
        && !CompleteIo(instance, FALSE, INFINITE, &cb))
    {
        return;
    }
    if (!CompleteIo(instance, ReadFile(instance->pipe, request, sizeof(request), &cb, &instance->overlapped),
                    CLIENT_TIMEOUT_MS, &cb)
        || cb != NORVEX_ROUTE_REQUEST_BYTES || request[0] != NORVEX_ROUTE_COMMAND_PREPARE)
    {
        return;
    }
    memcpy(&host, request + 1, sizeof(host));
    reply = PrepareRouteToHost(host) ? 1 : 0;
    FormatIpv4(host, text);
    printf("route to %s: %s\n", text, reply ? "ready" : "refused");
    fflush(stdout);
    if (!CompleteIo(instance, WriteFile(instance->pipe, &reply, NORVEX_ROUTE_REPLY_BYTES, &cb, &instance->overlapped),
                    CLIENT_TIMEOUT_MS, &cb))
    {
        return;
    }
    /* Disconnecting discards a reply that the client has not read yet: wait
       until it closes its end, which ends this read. */
    CompleteIo(instance, ReadFile(instance->pipe, request, sizeof(request), &cb, &instance->overlapped),
               CLIENT_TIMEOUT_MS, &cb);
}

static DWORD WINAPI ServeInstance(LPVOID parameter)
{
    RouteInstance* instance = (RouteInstance*)parameter;
    while (WaitForSingleObject(instance->stopEvent, 0) != WAIT_OBJECT_0)
    {
        ServeOneClient(instance);
        DisconnectNamedPipe(instance->pipe);
    }
    return 0;
}

/* Ends every instance's thread and closes everything the server holds. */
static void StopRouteServer(RouteServer* server)
{
    DWORD i;
    SetEvent(server->stopEvent);
    for (i = 0; i < server->instanceCount; ++i)
    {
        RouteInstance* instance = &server->instances[i];
        if (instance->thread != NULL)
        {
            WaitForSingleObject(instance->thread, INFINITE);
            CloseHandle(instance->thread);
        }
        CloseHandle(instance->ioEvent);
        CloseHandle(instance->pipe);
    }
    server->instanceCount = 0;
    CloseHandle(server->stopEvent);
}

/* Creates every instance before any client can come, then their threads.
   FALSE, with nothing left running, when the pipe cannot be served. */
static BOOL StartRouteServer(RouteServer* server, DWORD instanceCount)
{
    SECURITY_ATTRIBUTES security;
    BOOL isServing = TRUE;
    DWORD i;

    memset(server, 0, sizeof(*server));
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = CreatePipeSecurity();
    security.bInheritHandle = FALSE;
    server->stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (security.lpSecurityDescriptor == NULL || server->stopEvent == NULL)
    {
        LocalFree(security.lpSecurityDescriptor);
        if (server->stopEvent != NULL)
        {
            CloseHandle(server->stopEvent);
        }
        return FALSE;
    }
    for (i = 0; i < instanceCount && isServing; ++i)
    {
        RouteInstance* instance = &server->instances[i];
        /* The first instance claims the name: where another process serves
           the pipe already, this fails instead of sharing it. */
        DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        instance->pipe = CreateNamedPipeW(NORVEX_ROUTE_PIPE_NAME, openMode,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instanceCount, 64, 64,
                                          0, &security);
        instance->ioEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        instance->stopEvent = server->stopEvent;
        instance->overlapped.hEvent = instance->ioEvent;
        isServing = instance->pipe != INVALID_HANDLE_VALUE && instance->ioEvent != NULL;
        server->instanceCount = i + 1;
    }
    LocalFree(security.lpSecurityDescriptor);
    for (i = 0; i < server->instanceCount && isServing; ++i)
    {
        RouteInstance* instance = &server->instances[i];
        instance->thread = CreateThread(NULL, 0, ServeInstance, instance, 0, NULL);
        isServing = instance->thread != NULL;
    }
    if (!isServing)
    {
        DWORD error = GetLastError();
        StopRouteServer(server);
        SetLastError(error);
    }
    return isServing;
}

static BOOL WINAPI OnConsoleControl(DWORD type)
{
    switch (type)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        SetEvent(g_stopEvent);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        /* Windows ends the process once this returns. */
        SetEvent(g_stopEvent);
        WaitForSingleObject(g_stoppedEvent, 4000);
        return TRUE;
    default:
        return FALSE;
    }
}

static int Usage(void)
{
    fputs("usage: route_server_sample <VPN IPv4 address> [--provider PATH] [--instances N] [--until-event NAME]\n",
          stderr);
    return 1;
}

/* The provider of this program's bitness, beside the program. */
static BOOL GetDefaultProviderPath(wchar_t* path, DWORD cchPath)
{
    const wchar_t* file = sizeof(void*) == 8 ? NORVEX_BIND_FILE_64 : NORVEX_BIND_FILE_32;
    DWORD cch = GetModuleFileNameW(NULL, path, cchPath);
    wchar_t* slash;
    if (cch == 0 || cch >= cchPath)
    {
        return FALSE;
    }
    slash = wcsrchr(path, L'\\');
    if (slash == NULL || (DWORD)(slash + 1 - path) + wcslen(file) >= cchPath)
    {
        return FALSE;
    }
    wcscpy(slash + 1, file);
    return TRUE;
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t defaultPath[MAX_PATH];
    const wchar_t* providerPath = NULL;
    const wchar_t* eventName = NULL;
    DWORD instanceCount = DEFAULT_INSTANCES;
    DWORD vpnIp = 0;
    HMODULE provider;
    LPFN_VPNBINDSTART start;
    LPFN_VPNBINDSTOP stop;
    LPFN_VPNBINDGETGLOBALCONTROLBLOCK getBlock;
    VpnBindGlobalControlBlock* block;
    RouteServer server;
    HANDLE waits[2];
    DWORD waitCount = 1;
    char text[MAX_PATH * 2];
    int result = 0;
    int i;

    if (argc < 2 || !ParseIpv4(argv[1], &vpnIp) || vpnIp == 0)
    {
        return Usage();
    }
    for (i = 2; i < argc; ++i)
    {
        if (i + 1 < argc && wcscmp(argv[i], L"--provider") == 0)
        {
            providerPath = argv[++i];
        }
        else if (i + 1 < argc && wcscmp(argv[i], L"--instances") == 0)
        {
            instanceCount = wcstoul(argv[++i], NULL, 10);
        }
        else if (i + 1 < argc && wcscmp(argv[i], L"--until-event") == 0)
        {
            eventName = argv[++i];
        }
        else
        {
            return Usage();
        }
    }
    if (instanceCount == 0 || instanceCount > MAX_INSTANCES)
    {
        return Usage();
    }
    if (providerPath == NULL)
    {
        if (!GetDefaultProviderPath(defaultPath, MAX_PATH))
        {
            fputs("route_server_sample: this program's folder is not known\n", stderr);
            return 2;
        }
        providerPath = defaultPath;
    }

    g_stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    g_stoppedEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    waits[0] = g_stopEvent;
    if (eventName != NULL)
    {
        waits[waitCount++] = CreateEventW(NULL, TRUE, FALSE, eventName);
    }
    if (g_stopEvent == NULL || g_stoppedEvent == NULL || waits[waitCount - 1] == NULL
        || !SetConsoleCtrlHandler(OnConsoleControl, TRUE))
    {
        fprintf(stderr, "route_server_sample: cannot wait for a stop (error %lu)\n", GetLastError());
        return 2;
    }

    /* 1. The provider, loaded for as long as the binding is to stay on: the
       control block lives only while some process holds it. */
    provider = LoadLibraryW(providerPath);
    if (provider == NULL)
    {
        fprintf(stderr, "route_server_sample: cannot load %s (error %lu)\n", Narrow(providerPath, text, sizeof(text)),
                GetLastError());
        return 2;
    }
    start = GET_EXPORT(LPFN_VPNBINDSTART, provider, "VpnBindStart");
    stop = GET_EXPORT(LPFN_VPNBINDSTOP, provider, "VpnBindStop");
    getBlock = GET_EXPORT(LPFN_VPNBINDGETGLOBALCONTROLBLOCK, provider, "VpnBindGetGlobalControlBlock");
    block = getBlock != NULL ? getBlock() : NULL;
    if (start == NULL || stop == NULL || block == NULL)
    {
        fprintf(stderr, "route_server_sample: %s lacks the exports or the control block\n",
                Narrow(providerPath, text, sizeof(text)));
        FreeLibrary(provider);
        return 2;
    }

    /* 2. A client that ended without stopping left the binding on. */
    stop();

    /* 3. The pipe before the binding: the first intercepted program may ask
       for a route at once. */
    if (!StartRouteServer(&server, instanceCount))
    {
        fprintf(stderr, "route_server_sample: cannot serve the route pipe (error %lu)\n", GetLastError());
        FreeLibrary(provider);
        return 4;
    }

    /* 4. VpnBindStart returns nothing: the block tells whether it started. */
    start(0, vpnIp);
    FormatIpv4(vpnIp, text);
    if (!NORVEX_BIND_IS_STARTED(block) || block->StartupParmas.VpnIP != vpnIp)
    {
        fprintf(stderr, "route_server_sample: the binding did not start\n");
        result = 3;
    }
    else
    {
        printf("route_server_sample: binding started on %s, serving routes (%lu instances); Ctrl+C stops\n", text,
               instanceCount);
        fflush(stdout);

        /* 5. Until Ctrl+C or the named event. */
        WaitForMultipleObjects(waitCount, waits, FALSE, INFINITE);
    }

    /* 6. The binding first: intercepted programs stop asking for routes. */
    stop();
    if (NORVEX_BIND_IS_STARTED(block))
    {
        fprintf(stderr, "route_server_sample: the binding did not stop\n");
        result = 3;
    }
    StopRouteServer(&server);
    if (result == 0)
    {
        printf("route_server_sample: binding stopped\n");
        fflush(stdout);
    }
    FreeLibrary(provider);
    SetEvent(g_stoppedEvent);
    return result;
}
