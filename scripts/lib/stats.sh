# Medians and per-round ratios of the figures the benchmarks collect. Each
# round appends one line "NAME=VALUE NAME=VALUE ..." per program to
# lines[PROGRAM] (an associative array the script declares).

# The median of the numbers on standard input, one a line.
mid() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
values() { sed -n "s/.*\<$2=\([^ ]*\).*/\1/p" <<<"${lines[$1]}"; }
median() { values "$1" "$2" | mid; }
# The median of each round's own ratio A/B of one figure, the steadier
# comparison on a shared machine.
paired() {  # PROGRAM_A PROGRAM_B FIELD
    printf '%.2f' "$(paste <(values "$1" "$3") <(values "$2" "$3") |
        awk '$2 > 0 { print $1 / $2 }' | mid)"
}
