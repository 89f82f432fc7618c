// NorvexCatalog64.exe: prints the Winsock catalog of its own bitness as the
// report reads it (FormatCatalogListing), with each provider's file looked
// up where processes of that bitness look. The 32-bit diagnosis program
// runs it on 64-bit Windows, whose 64-bit catalog it cannot read itself.
#include "diagnosis/report/catalog_view.h"

#include <cstdio>

int wmain()
{
    const std::string listing = FormatCatalogListing(ReadOwnCatalog());
    return std::fwrite(listing.data(), 1, listing.size(), stdout) == listing.size() && std::fflush(stdout) == 0 ? 0
                                                                                                                : 1;
}
