# Sourced by the benchmark scripts that drive the headless host, after they
# set no variables of their own: reads [BUILD_DIR] [RUNS] from the script's
# arguments, checks the host and the peers named in $peers, makes a work
# folder removed on exit, and defines run_host, which feeds $lines to the
# host with a fresh configuration folder and counts the lines it writes.
build_dir=${1:-build}
runs=${2:-9}
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }
for peer in ${peers:-}; do
  command -v "$peer" > /dev/null || { echo "$peer is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lines="$work/lines.ndjson"

run_host() {
  rm -rf "$work/config"
  mkdir "$work/config"
  "$host" --config-dir "$work/config" < "$lines" | wc -l
}

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"
