// The Winsock catalogs as the report checks them. 64-bit Windows keeps two,
// one per bitness, and loads a provider into a process from the catalog of
// the process's own bitness; each provider file must exist where a process
// of that bitness looks for it (a 32-bit process reads "System32" as
// SysWOW64). Each catalog is read with the functions of its own bitness:
// - this program's catalog through GetCatalogApi (tests put an in-memory
//   one there);
// - the 32-bit catalog from a 64-bit program with WSCEnumProtocols32 and
//   WSCGetProviderPath32;
// - the 64-bit catalog from the 32-bit program through NorvexCatalog64.exe,
//   a 64-bit helper that prints its own catalog as FormatCatalogListing
//   writes it. The program looks for it beside itself, where the product
//   installs it, and only when its own folder is the build's "i686" folder
//   also in the "x64" folder beside it (the layout of the release folders).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

enum class ProviderFileState
{
    Present,
    Missing,      // the expanded path names no file
    NoPath,       // the catalog gives no path (or an empty one)
    Unexpandable, // the path's variables do not expand
};

struct CatalogEntry
{
    DWORD id = 0;
    GUID providerId = {};
    int family = 0;
    int protocol = 0;
    int chainLength = 0; // as the catalog says: 0 layered, 1 base, more a chain
    std::vector<DWORD> chain;
    std::wstring name;
    std::wstring path;         // as the catalog gives it, variables unexpanded
    std::wstring expandedPath; // where a process of the catalog's bitness looks
    ProviderFileState file = ProviderFileState::NoPath;
};

struct CatalogView
{
    int bits = 0; // 32 or 64
    bool isRead = false;
    std::wstring whyNot; // when not read, in plain words
    std::vector<CatalogEntry> entries;
};

// This program's catalog.
CatalogView ReadOwnCatalog();
// The other bitness's catalog on 64-bit Windows; bits 0 where there is one
// catalog only. Tests replace the reader.
CatalogView ReadOtherCatalog();
// Every catalog of the machine: this program's first.
std::vector<CatalogView> ReadCatalogs();

// How long the helper may take before it is ended and the catalog counts as
// unread.
constexpr DWORD kCatalogHelperTimeoutMs = 15000;
constexpr wchar_t kCatalogHelperFile[] = L"NorvexCatalog64.exe";
// True for a folder (ending in a backslash) named "i686": the build's
// layout, where the helper lies in "..\x64\".
bool IsBuildLayoutFolder(const std::wstring& folder);

// The helper's output: UTF-8 lines, "catalog <bits>", one tab-separated
// line per entry (or "unread" and why), and "end". ParseCatalogListing reads
// it back; false when the text is no whole listing.
std::string FormatCatalogListing(const CatalogView& view);
bool ParseCatalogListing(const std::string& listing, CatalogView* view);

// Tests only: null restores the system's.
using OtherCatalogReader = CatalogView (*)();
void SetOtherCatalogReader(OtherCatalogReader reader);
// Tests only: where the 32-bit program finds the helper; empty restores the
// search beside the program.
void SetCatalogHelperPath(const std::wstring& path);
