# Sourced by the archive benchmarks: the build's headless host and the work
# folder holding the 1 GB mixed set with its ZIP (`zip -6 -r`) and its 7z
# (`7zz a`), each made once. Arguments: [build dir] [work dir].
build="${1:-build}"
host="$root/$build/bin/tarvex-headless"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"
[ -d "$work/set" ] || python3 "$root/bench/archive/make_mixed_set.py" "$work/set"
[ -f "$work/set.zip" ] || (cd "$work/set" && zip -6 -r -q ../set.zip .)
[ -f "$work/set.7z" ] || (cd "$work/set" && 7zz a -bso0 -bsp0 ../set.7z .)
