// A verdict on the Winsock catalogs as they concern the provider, for support
// staff. Every catalog of the machine is checked alike (64-bit Windows has
// a 32-bit and a 64-bit one), and every line names its catalog:
// - the catalog could be read;
// - our entries are installed (the IPv6 chains where the catalog has IPv6
//   to carry); none at all is one problem, "not installed";
// - our chains come first for their family and protocol (Winsock gives a
//   new socket to the first entry that offers it); a foreign chain that
//   carries our layer within it is named, not counted;
// - every chain names catalog ids that exist;
// - every provider's file exists where processes of the catalog's bitness
//   look for it, and our entries name the provider file of that bitness;
// - other layered providers are named (not counted).
// Lines are "OK: ...", "Note: ..." or "Problem: ..."; the section ends with
// "LSP Health: OK" or "LSP Health: N problem(s)".
#pragma once

#include "diagnosis/report/catalog_view.h"
#include "diagnosis/report/findings.h"

#include <string>
#include <vector>

enum class CatalogProblem
{
    Unreadable,
    NotInstalled,        // none of our entries
    EntryMissing,        // one of our entries, where others are there
    ForeignFirst,        // another provider comes first for what one of our chains serves
    NothingOffers,       // no entry at all offers it
    ChainTooLong,        // a chain claims more entries than a chain can hold
    ChainNamesMissingId, // a chain names an id that is not in the catalog
    FileMissing,         // a provider's file cannot be found
    WrongProviderFile,   // our entries name the provider file of the other bitness
};

// Whether programs of a catalog's bitness get our provider at all: our
// entries are there (order and files are problems of their own).
enum class Registration
{
    Unknown, // the catalog could not be read
    No,
    Yes,
};

struct CatalogHealth
{
    int bits = 0;
    Registration registration = Registration::Unknown;
    std::vector<CatalogProblem> problems;
    std::vector<Finding> findings; // one per problem, with what to do
    std::wstring text;             // the catalog's lines
};

CatalogHealth CheckCatalog(const CatalogView& view);

// The registration in the catalog of the given bitness; Unknown when no
// such catalog was checked.
Registration RegistrationFor(const std::vector<CatalogHealth>& catalogs, int bits);

// The section's text; every problem also goes to findings.
std::wstring LspHealthText(const std::vector<CatalogHealth>& catalogs, Findings* findings);
