# Sourced by the comparison scripts. median_ms FUNCTION: the median wall
# time in milliseconds of $runs runs of FUNCTION, after one warm-up run.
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
