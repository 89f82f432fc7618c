// 8-bit text and its UTF-16 form, the one conversion of the product: the
// thread's ANSI code page (in which files are read and the report is saved),
// the OEM code page console programs write in, and UTF-8.
#pragma once

#include <cstddef>
#include <string>

// All cbBytes bytes in codePage as UTF-16, NULs included; empty when they do
// not convert.
std::wstring DecodeCodePage(unsigned int codePage, const char* bytes, size_t cbBytes);
// Bytes in CP_THREAD_ACP up to the first NUL (or cbBytes) as UTF-16.
std::wstring AnsiToWide(const char* bytes, size_t cbBytes);
// The same in another code page (CP_OEMCP for what console programs write).
std::wstring CodePageToWide(unsigned int codePage, const char* bytes, size_t cbBytes);
// How many of the bytes form whole characters: all of them, or one less when
// they end in the lead byte of a double-byte character.
size_t WholeCharacterBytes(unsigned int codePage, const char* bytes, size_t cbBytes);
// A NUL-terminated ANSI text as UTF-16.
std::wstring AnsiToWide(const char* text);

// UTF-16 in codePage (CP_UTF8 included); characters the code page lacks
// become its default character.
std::string EncodeCodePage(unsigned int codePage, const std::wstring& text);
// The same in CP_THREAD_ACP.
std::string WideToAnsi(const std::wstring& text);
