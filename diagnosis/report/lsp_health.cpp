/*
 * Judges each Winsock catalog view for the report. It checks whether the product's provider
 * entries are installed, whether they come first for each family and protocol, whether chains name
 * existing ids, whether provider files exist, and which other layered providers sit near ours.
 * CatalogCheck runs these checks in a fixed order over one view. Each Problem call writes a report
 * line, records a problem kind and adds a finding with its action. LspHealthText joins several
 * catalogs' results, feeds their findings into the shared Findings and ends with a total.
 */
#include "diagnosis/report/lsp_health.h"

#include "common/bind_entries.h"
#include "common/guid.h"
#include "common/provider_files.h"
#include "diagnosis/report/report_text.h"

#include <winsock2.h>
#include <ws2spi.h>

#include <algorithm>

namespace
{

const wchar_t kOurs[] = L"Norvex Bind";
const wchar_t kResetCatalog[] = L"reset the catalog with \"netsh winsock reset\", restart Windows, then install the "
                                L"product again";
// A base provider's file is Windows' own: the reset restores the entry and
// its path, and only Windows' file check brings back a file that is gone.
const wchar_t kThenRestoreBaseFile[] = L"; if the file is still missing, restore Windows' own files with \"sfc "
                                       L"/scannow\"";

// Any family other than IPv6 is named IPv4, and any protocol other than TCP is named UDP.
const wchar_t* ProtocolName(const BindEntryBase& base)
{
    if (base.family == AF_INET6)
    {
        return base.protocol == IPPROTO_TCP ? L"IPv6 TCP" : L"IPv6 UDP";
    }
    return base.protocol == IPPROTO_TCP ? L"IPv4 TCP" : L"IPv4 UDP";
}

// Returns everything after the last backslash or slash, so "C:\dir\a.dll" gives "a.dll". A path
// with neither is returned whole.
std::wstring FileNameOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// True when the entry's provider GUID matches any of the product's provider GUIDs.
bool IsOurs(const CatalogEntry& entry)
{
    return std::any_of(std::begin(BindProviderGuids), std::end(BindProviderGuids),
                       [&](const GUID& id) { return IsSameGuid(id, entry.providerId); });
}

class CatalogCheck
{
public:
    // m_catalog is the prefix of every line and finding, such as "64-bit catalog".
    explicit CatalogCheck(const CatalogView& view) : m_view(view)
    {
        m_health.bits = view.bits;
        m_catalog = FormatText(L"%d-bit catalog", view.bits);
    }

    // An unread view yields one Unreadable problem and nothing more, and registration keeps its
    // default. Otherwise the checks run in order, all appending to the same text, problems and
    // findings.
    CatalogHealth Run()
    {
        if (!m_view.isRead)
        {
            Problem(CatalogProblem::Unreadable, L"cannot be read: " + m_view.whyNot,
                    L"run the report again as an administrator; if the catalog still cannot be read, install the "
                    L"product again (the report reads the 64-bit catalog with NorvexCatalog64.exe)");
            return m_health;
        }
        CheckOurEntries();
        CheckFirst();
        CheckChains();
        CheckFiles();
        NameOtherLayers();
        return m_health;
    }

private:
    // Each line is the kind, the catalog and the text, e.g. "OK: 32-bit catalog: ...", ending in
    // CRLF.
    void Line(const wchar_t* kind, const std::wstring& line)
    {
        m_health.text += kind + m_catalog + L": " + line + L"\r\n";
    }
    void Ok(const std::wstring& line) { Line(L"OK: ", line); }
    void Note(const std::wstring& line) { Line(L"Note: ", line); }
    // Three records stay in step: the text line, the problem kind used for counting, and a finding
    // whose problem repeats the line with the catalog name.
    void Problem(CatalogProblem kind, const std::wstring& line, const std::wstring& action)
    {
        Line(L"Problem: ", line);
        m_health.problems.push_back(kind);
        m_health.findings.push_back(Finding{m_catalog + L": " + line, action});
    }

    std::wstring RegisterAgain() const
    {
        return FormatText(L"register %ls with the %d-bit regsvr32 (or install the product again)",
                          ProviderFileForBits(m_view.bits), m_view.bits);
    }

    // Linear search by catalog id; returns null when no entry has that id.
    const CatalogEntry* ById(DWORD id) const
    {
        for (const CatalogEntry& entry : m_view.entries)
        {
            if (entry.id == id)
            {
                return &entry;
            }
        }
        return nullptr;
    }

    // Returns the first entry whose provider GUID is BindProviderGuids[which], or null.
    const CatalogEntry* Ours(int which) const
    {
        for (const CatalogEntry& entry : m_view.entries)
        {
            if (IsSameGuid(entry.providerId, BindProviderGuids[which]))
            {
                return &entry;
            }
        }
        return nullptr;
    }

    // The IPv6 chains only where the catalog has IPv6 to carry.
    bool IsNeeded(int which) const
    {
        // A non-optional entry is always needed. An optional one is needed only when some base
        // entry (chain length 1) has the same family and protocol.
        const BindEntryBase& base = BindEntryBases[which];
        return !IsBindEntryOptional(which)
               || std::any_of(m_view.entries.begin(), m_view.entries.end(), [&](const CatalogEntry& entry) {
                      return entry.family == base.family && entry.protocol == base.protocol
                             && entry.chainLength == BASE_PROTOCOL;
                  });
    }

    bool ContainsOurLayer(const CatalogEntry& entry) const
    {
        // Our layer counts only inside a real chain (length above 1) that lists our layered
        // entry's id.
        const CatalogEntry* layered = Ours(kBindLayered);
        return layered != nullptr && entry.chainLength > BASE_PROTOCOL
               && std::find(entry.chain.begin(), entry.chain.end(), layered->id) != entry.chain.end();
    }

    void CheckOurEntries()
    {
        // With no entry of ours at all, one NotInstalled problem stands for the whole set instead
        // of one problem per entry.
        const bool hasAny = std::any_of(m_view.entries.begin(), m_view.entries.end(), IsOurs);
        if (!hasAny)
        {
            m_health.registration = Registration::No;
            Problem(CatalogProblem::NotInstalled, FormatText(L"%ls is not installed", kOurs), RegisterAgain());
            return;
        }
        m_health.registration = Registration::Yes;
        for (int which = 0; which < kBindProviderCount; ++which)
        {
            const CatalogEntry* entry = Ours(which);
            if (entry != nullptr)
            {
                Ok(FormatText(L"%ls is installed (catalog id %d)", BindProviderNames[which],
                              static_cast<int>(entry->id)));
            }
            else if (IsNeeded(which))
            {
                // Any needed entry that is missing sets registration back to No, even though other
                // entries were found.
                m_health.registration = Registration::No;
                Problem(CatalogProblem::EntryMissing, FormatText(L"%ls is not installed", BindProviderNames[which]),
                        RegisterAgain());
            }
        }
    }

    // Winsock gives a new socket of a family and protocol to the first
    // entry that offers it; a layered entry alone offers none.
    void CheckFirst()
    {
        // Only indices from kBindTcp onward are checked. Each installed one is compared with the
        // first non-layered entry of its family and protocol, in catalog order.
        for (int which = kBindTcp; which < kBindProviderCount; ++which)
        {
            if (Ours(which) == nullptr)
            {
                continue;
            }
            const BindEntryBase& base = BindEntryBases[which];
            const auto first = std::find_if(m_view.entries.begin(), m_view.entries.end(), [&](const CatalogEntry& e) {
                return e.family == base.family && e.protocol == base.protocol && e.chainLength != LAYERED_PROTOCOL;
            });
            // There are four outcomes. Nothing may offer the pair; ours may be first; a foreign
            // chain that still carries our layer may be first (a note only); or a foreign entry
            // may be first (a problem).
            if (first == m_view.entries.end())
            {
                Problem(CatalogProblem::NothingOffers, FormatText(L"no entry offers %ls at all", ProtocolName(base)),
                        kResetCatalog);
            }
            else if (IsSameGuid(first->providerId, BindProviderGuids[which]))
            {
                Ok(FormatText(L"%ls comes first for %ls", BindProviderNames[which], ProtocolName(base)));
            }
            else if (ContainsOurLayer(*first))
            {
                Note(FormatText(L"\"%ls\" comes first for %ls and carries %ls within it", first->name.c_str(),
                                ProtocolName(base), kOurs));
            }
            else
            {
                Problem(CatalogProblem::ForeignFirst,
                        FormatText(L"\"%ls\" comes first for %ls, before %ls: those sockets bypass %ls",
                                   first->name.c_str(), ProtocolName(base), BindProviderNames[which], kOurs),
                        FormatText(L"remove the software that installed \"%ls\", or register %ls again with the "
                                   L"%d-bit regsvr32, which puts our chains first",
                                   first->name.c_str(), ProviderFileForBits(m_view.bits), m_view.bits));
            }
        }
    }

    void CheckChains()
    {
        // Comparing the problem count before and after lets one summary OK line appear when no
        // chain problem was found.
        const size_t before = m_health.problems.size();
        for (const CatalogEntry& entry : m_view.entries)
        {
            if (entry.chainLength > MAX_PROTOCOL_CHAIN)
            {
                // Its entries mean nothing then: the length is the problem.
                Problem(CatalogProblem::ChainTooLong,
                        FormatText(L"\"%ls\" (catalog id %d) claims a chain of %d entries; at most %d exist",
                                   entry.name.c_str(), static_cast<int>(entry.id), entry.chainLength,
                                   MAX_PROTOCOL_CHAIN),
                        kResetCatalog);
                continue;
            }
            // Base and layered entries are skipped. Every id a chain names must belong to a
            // catalog entry, and each missing id is reported on its own.
            for (size_t i = 0; entry.chainLength > BASE_PROTOCOL && i < entry.chain.size(); ++i)
            {
                if (ById(entry.chain[i]) == nullptr)
                {
                    Problem(CatalogProblem::ChainNamesMissingId,
                            FormatText(L"\"%ls\" (catalog id %d) names catalog id %d, which is not in the catalog",
                                       entry.name.c_str(), static_cast<int>(entry.id),
                                       static_cast<int>(entry.chain[i])),
                            kResetCatalog);
                }
            }
        }
        if (m_health.problems.size() == before)
        {
            Ok(L"every chain names catalog ids that exist");
        }
    }

    // One check per file: a provider's entries share it.
    void CheckFiles()
    {
        const size_t before = m_health.problems.size();
        std::vector<std::wstring> checked;
        for (const CatalogEntry& entry : m_view.entries)
        {
            const bool isOurs = IsOurs(entry);
            // All our entries share the key "*" and other providers are keyed by their GUID text,
            // so only the first entry of each provider is checked.
            const std::wstring key = (isOurs ? L"*" : GuidToText(entry.providerId));
            if (std::find(checked.begin(), checked.end(), key) != checked.end())
            {
                continue;
            }
            checked.push_back(key);
            const std::wstring who = isOurs ? std::wstring(kOurs) : L"\"" + entry.name + L"\"";
            // The action depends on the owner. For ours, register again; for a base provider,
            // reset the catalog and then restore Windows' file; for anything else, reinstall or
            // remove the software.
            const std::wstring action = isOurs ? RegisterAgain()
                                        : entry.chainLength == BASE_PROTOCOL
                                            ? kResetCatalog + std::wstring(kThenRestoreBaseFile)
                                            : L"install again or remove the software that installed \"" + entry.name
                                                  + L"\"";
            // The continue statements inside the cases continue the entry loop, so only a Present
            // file reaches the file-name check below.
            switch (entry.file)
            {
            case ProviderFileState::Present:
                break;
            case ProviderFileState::NoPath:
                Problem(CatalogProblem::FileMissing, L"the catalog gives no file for " + who, action);
                continue;
            case ProviderFileState::Unexpandable:
                Problem(CatalogProblem::FileMissing, L"the file of " + who + L" cannot be found: " + entry.path,
                        action);
                continue;
            case ProviderFileState::Missing:
                Problem(CatalogProblem::FileMissing, L"the file of " + who + L" is missing: " + entry.expandedPath,
                        action);
                continue;
            }
            if (!isOurs)
            {
                continue;
            }
            const wchar_t* expected = ProviderFileForBits(m_view.bits);
            // Compares the file part of the expanded path, case-insensitively, with the file this
            // bitness needs. Our entries naming any other file are reported as WrongProviderFile.
            if (::lstrcmpiW(FileNameOf(entry.expandedPath).c_str(), expected) != 0)
            {
                Problem(CatalogProblem::WrongProviderFile,
                        FormatText(L"%ls's entries name %ls, but %d-bit programs need %ls", kOurs,
                                   entry.expandedPath.c_str(), m_view.bits, expected),
                        RegisterAgain());
            }
            else
            {
                Ok(FormatText(L"%ls's file is %ls", kOurs, entry.expandedPath.c_str()));
            }
        }
        if (m_health.problems.size() == before)
        {
            Ok(L"the files of all providers exist");
        }
    }

    // Other layered providers, and where they sit in chains that carry ours.
    void NameOtherLayers()
    {
        // Every layered entry that is not ours is named, wherever it sits.
        for (const CatalogEntry& entry : m_view.entries)
        {
            if (entry.chainLength == LAYERED_PROTOCOL && !IsOurs(entry))
            {
                Note(L"another layered provider is installed: \"" + entry.name + L"\"");
            }
        }
        const CatalogEntry* layered = Ours(kBindLayered);
        for (const CatalogEntry& entry : m_view.entries)
        {
            if (layered == nullptr || !ContainsOurLayer(entry))
            {
                continue;
            }
            // This is our layer's index in the chain: entries at lower indices sit above it, those
            // at higher indices below.
            const size_t ours = static_cast<size_t>(
                std::find(entry.chain.begin(), entry.chain.end(), layered->id) - entry.chain.begin());
            // The loop stops before the last chain id, which is the base provider rather than a
            // layer.
            for (size_t i = 0; i + 1 < entry.chain.size(); ++i)
            {
                const CatalogEntry* other = ById(entry.chain[i]);
                if (i == ours || other == nullptr || IsOurs(*other))
                {
                    continue;
                }
                Note(FormatText(L"\"%ls\" sits %ls %ls in \"%ls\"", other->name.c_str(),
                                i < ours ? L"above" : L"below", kOurs, entry.name.c_str()));
            }
        }
    }

    const CatalogView& m_view;
    CatalogHealth m_health;
    std::wstring m_catalog;
};

} // namespace

CatalogHealth CheckCatalog(const CatalogView& view)
{
    return CatalogCheck(view).Run();
}

// The first catalog of the given bitness decides; the result is Unknown when no catalog has that
// bitness.
Registration RegistrationFor(const std::vector<CatalogHealth>& catalogs, int bits)
{
    for (const CatalogHealth& catalog : catalogs)
    {
        if (catalog.bits == bits)
        {
            return catalog.registration;
        }
    }
    return Registration::Unknown;
}

// Each catalog's findings go into the shared list, where an identical pair is listed once. For
// example, catalogs with 1 and 2 problems end with "LSP Health: 3 problem(s)", and no problems
// gives "LSP Health: OK".
std::wstring LspHealthText(const std::vector<CatalogHealth>& catalogs, Findings* findings)
{
    std::wstring text;
    size_t problems = 0;
    for (const CatalogHealth& catalog : catalogs)
    {
        text += catalog.text;
        problems += catalog.problems.size();
        for (const Finding& finding : catalog.findings)
        {
            findings->Add(finding.problem, finding.action);
        }
    }
    return text + (problems == 0 ? std::wstring(L"LSP Health: OK\r\n")
                                 : FormatText(L"LSP Health: %d problem(s)\r\n", static_cast<int>(problems)));
}
