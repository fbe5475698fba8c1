# Sourced by the benchmarks that time one of our commands against a peer
# tool: each side runs twice, alternating, each run after the caller's
# `fresh` and followed by `sync`, and the better time of each side counts.
timed() {  # prints milliseconds of "$@" followed by sync
  local start end
  start=$(date +%s%N); "$@"; sync; end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
better() { (( $1 < $2 )) && echo "$1" || echo "$2"; }

run_pair() {  # name, our command, peer command
  local a b a2 b2
  fresh; a=$(timed "$2"); fresh; b=$(timed "$3"); fresh; a2=$(timed "$2"); fresh; b2=$(timed "$3")
  a=$(better "$a" "$a2"); b=$(better "$b" "$b2")
  awk -v n="$1" -v a="$a" -v b="$b" 'BEGIN { printf "%s: ours %d ms, peer %d ms, ratio %.2f\n", n, a, b, a / b }'
}
