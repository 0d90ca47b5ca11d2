# Duplicate definitions in the Windows build. The mingw-w64 toolchain links with
# --allow-multiple-definition (see cmake/mingw-w64.cmake), which would also let
# two definitions of one of our own functions through silently; this finds them.
odr_duplicates() {  # BUILD_DIR
    local objdump=x86_64-w64-mingw32-objdump obj
    find "$1/internal" "$1/cmd" -path '*/CMakeFiles/corv_*.dir/*.obj' -o \
        -path '*/CMakeFiles/*_cmd.dir/*.obj' | sort | while read -r obj; do
        { "$objdump" -h "$obj"; echo "--symbols--"; "$objdump" -t "$obj"; } |
            awk -v obj="$obj" '
                /^--symbols--$/ { symbols = 1; next }
                !symbols && $1 ~ /^[0-9]+$/ && NF >= 7 { name[$1 + 1] = $2; next }
                symbols && /\(scl +2\)/ && match($0, /\(sec +[0-9]+\)/) {
                    sec = substr($0, RSTART + 5, RLENGTH - 6) + 0
                    if (sec > 0 && name[sec] !~ /\$/) print $NF, obj
                }'
    done | sort | awk '$1 == prev { print prev ": " prevobj " and " $2 } { prev = $1; prevobj = $2 }'
}
