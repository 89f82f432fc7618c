/*
 * Converts GUIDs to and from text through the RPC runtime: parsing takes the braced form, and
 * printing gives the runtime's unbraced text.
 */
#include "common/guid.h"

#include <rpc.h>

bool ParseBracedGuid(const char* text, GUID* guid) noexcept
{
    if (text[0] != '{' || std::memchr(text, '\0', 38) != nullptr || text[37] != '}')
    {
        return false;
    }
    // The 36 inner characters, then a NUL, as UuidFromStringA expects.
    unsigned char inner[37] = {};
    std::memcpy(inner, text + 1, 36);
    return ::UuidFromStringA(inner, guid) == RPC_S_OK;
}

std::wstring GuidToText(const GUID& guid)
{
    UUID uuid = guid;
    RPC_WSTR rpcText = nullptr;
    if (::UuidToStringW(&uuid, &rpcText) != RPC_S_OK || rpcText == nullptr)
    {
        return std::wstring();
    }
    std::wstring text(reinterpret_cast<const wchar_t*>(rpcText));
    ::RpcStringFreeW(&rpcText);
    return text;
}
