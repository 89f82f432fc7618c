#!/usr/bin/env bash
# Support's guide, docs/reading_the_report.md, holds every text that the
# report's judgements can print: each verdict, control block line, LSP
# Health line and finding, with what to do, and the reasons the verdicts and
# LSP Health lines quote. The texts are read from the sources named below,
# as the code has them: every string literal (adjacent pieces joined) that
# holds two words or more, so that names of files and functions stay out.
# Each printf placeholder (%ls, %d, %08x, ...) stands for a value the guide
# shows by example; the fixed parts between them must follow one another in
# the guide within a short stretch. A text added to the code without the
# guide fails this check; so does the check itself, run on a text that no
# guide has.
#
# usage: check_report_guide.sh <source folder>
set -u
src=$1
guide=$src/docs/reading_the_report.md
sources=(
    diagnosis/report/process_verdicts.cpp
    diagnosis/report/loader_list.cpp
    diagnosis/report/vpnbind_probes.cpp
    diagnosis/report/report_run.cpp
    diagnosis/report/catalog_view.cpp
    diagnosis/report/lsp_health.cpp
    diagnosis/report/findings.cpp
)

# check <guide> <source>...: prints each text the guide lacks; exit 1 if any.
check() {
    perl -e '
        use strict;
        use warnings;
        # Characters between two fixed parts: room for a placeholder'"'"'s example value.
        my $gap = 100;
        my $placeholder = qr/%[-+ #0]*\d*(?:\.\d+)?(?:I64|ll|l|h)?[diouxXcs]/;
        local $/;
        open(my $g, "<", shift @ARGV) or die "no guide: $!";
        my $guide = <$g>;
        $guide =~ s/`//g;
        $guide =~ s/\\\|/|/g;
        $guide =~ s/\s+/ /g;
        my $missing = 0;
        for my $file (@ARGV)
        {
            open(my $f, "<", $file) or die "$file: $!";
            my $code = <$f>;
            # Comments go; string literals stay as they are.
            $code =~ s{("(?:\\.|[^"\\\n])*")|//[^\n]*|/\*.*?\*/}{defined $1 ? $1 : " "}gse;
            # Compile-time checks print nothing.
            $code =~ s/static_assert\s*\(.*?\);//gs;
            while ($code =~ /((?:L?"(?:\\.|[^"\\\n])*"\s*)+)/g)
            {
                my $text = join("", $1 =~ /"((?:\\.|[^"\\\n])*)"/g);
                $text =~ s/\\[rn]/ /g;
                $text =~ s/\\(.)/$1/g;
                my @parts = grep { $_ ne "" } map { my $p = $_; $p =~ s/^\s+|\s+$//g; $p =~ s/\s+/ /g; $p }
                    split($placeholder, $text);
                next unless grep { /[A-Za-z]\S*\s+\S*[A-Za-z]/ } @parts;
                my $found = 0;
                for (my $at = index($guide, $parts[0]); $at >= 0 && !$found; $at = index($guide, $parts[0], $at + 1))
                {
                    my $end = $at + length($parts[0]);
                    $found = 1;
                    for my $part (@parts[1 .. $#parts])
                    {
                        my $next = index($guide, $part, $end);
                        if ($next < 0 || $next - $end > $gap)
                        {
                            $found = 0;
                            last;
                        }
                        $end = $next + length($part);
                    }
                }
                next if $found;
                print "the guide lacks: \"", join(" ... ", @parts), "\" ($file)\n";
                $missing = 1;
            }
        }
        exit $missing;
    ' "$@"
}

failures=0
if ! check "$guide" "${sources[@]/#/$src/}"; then
    echo "FAIL: docs/reading_the_report.md lacks the texts above: add each with its cause and what to do"
    failures=1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'return FormatText(L"a verdict that no guide %%ls has", name);\n' >"$scratch/new_text.cpp"
if check "$guide" "$scratch/new_text.cpp" >/dev/null; then
    echo "FAIL: the check passes a text that the guide lacks"
    failures=1
fi
[ "$failures" -eq 0 ] && echo "the support guide holds every text of the report's judgements"
exit "$failures"
