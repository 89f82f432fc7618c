// The names of what crosses a process boundary, as other programs open them:
// the control block, the mutex beside it and the route server's pipe. Spelled
// out here rather than taken from the product's headers, so that a slip in
// either shows.
#pragma once

constexpr wchar_t kControlBlockName[] =
    L"Global\\VpnBindGlobalControlBlock_{05F607A4-6E2F-42e8-AFE0-7F56211E6B88}_2.3.0.2";
constexpr wchar_t kSharedDataMutexName[] = L"Global\\NorvexBindMutexName_{04A8142B-9687-4b74-B7DF-D39D3FBD1B69}";
constexpr wchar_t kRoutePipeName[] =
    L"\\\\.\\pipe\\VpnBindRouteRequest_{05F607A4-6E2F-42e8-AFE0-7F56211E6B88}";
