# Sourced by the benchmark scripts. median_ms FUNCTION: the median wall time
# in milliseconds of $runs runs of FUNCTION, after one warm-up run.
# compare NAME OURS PEER: both medians twice, the two sides alternating so a
# change in the machine's load hits both; prints the better of each and
# their ratio.
median_ms() {
  "$1" > /dev/null
  i=0
  while [ "$i" -lt "$runs" ]; do
    start=$(date +%s%N)
    "$1" > /dev/null
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
    i=$((i + 1))
  done | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1000 }'
}

compare() {
  a=$(median_ms "$2"); b=$(median_ms "$3"); a2=$(median_ms "$2"); b2=$(median_ms "$3")
  awk -v n="$1" -v a="$a" -v b="$b" -v a2="$a2" -v b2="$b2" 'BEGIN {
    h = (a < a2 ? a : a2); p = (b < b2 ? b : b2)
    printf "%-52s %8.1f ms  peer %8.1f ms  ratio %.2f\n", n, h, p, h / p }'
}
