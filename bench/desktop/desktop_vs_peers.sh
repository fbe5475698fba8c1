#!/bin/sh
# Times the desktop integration through the headless host against peer
# tools, and prints the ratios:
#   resolve_shortcut of LINKS links, all calls in flight  against  stat -L of the links
#   an MPRIS property read by `gdbus call` from the host's player
#                                     against  `gdbus call` of the bus's GetId
# The player needs a session bus: without one the script runs itself again
# under dbus-run-session. Builds nothing; run by hand:
#   bench/desktop/desktop_vs_peers.sh [BUILD_DIR] [LINKS] [RUNS]
set -eu

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi

build_dir=$(cd "${1:-build}" && pwd)
links=${2:-10000}
runs=${3:-9}
host="$build_dir/bin/tarvex-headless"
[ -x "$host" ] || { echo "no $host: build the target tarvex-headless first" >&2; exit 1; }

work=$(mktemp -d)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/config" "$work/links" "$work/targets"
i=0
while [ "$i" -lt "$links" ]; do
  if [ $((i % 2)) -eq 0 ]; then mkdir "$work/targets/t$i"; else : > "$work/targets/t$i"; fi
  ln -s "$work/targets/t$i" "$work/links/l$i"
  i=$((i + 1))
done
awk -v n="$links" -v dir="$work/links" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "{\"id\":%d,\"cmd\":\"resolve_shortcut\",\"args\":{\"shortcutPath\":\"%s/l%d\"}}\n", i, dir, i
}' > "$work/calls"

host_resolve() { "$host" --config-dir "$work/config" < "$work/calls" | wc -c; }
stat_links() { find "$work/links" -type l -print0 | xargs -0 stat -L --format='%n %F' | wc -c; }

# A host that keeps its player published for the property reads.
mkfifo "$work/in"
"$host" --config-dir "$work/config" < "$work/in" > "$work/out" &
host_pid=$!
exec 3> "$work/in"
printf '%s\n' '{"id":1,"cmd":"update_player_windows_media_controls","args":{"state":{"enabled":true,"playing":true,"canPrevious":true,"canNext":true,"sessionEpoch":"e","trackId":"t","sessionRevision":1,"previousTooltip":"P","playTooltip":"P","pauseTooltip":"P","nextTooltip":"N"}}}' >&3
until grep -q '"id":1' "$work/out" 2>/dev/null; do sleep 0.05; done

property_get() {
  gdbus call --session --dest org.mpris.MediaPlayer2.tarvex --object-path /org/mpris/MediaPlayer2 \
    --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player PlaybackStatus
}
bus_get_id() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetId
}

. "$(cd "$(dirname "$0")/.." && pwd)/median_ms.sh"

echo "links: $links (half to folders); runs: $runs (median, better of two rounds)"
compare "resolve_shortcut x$links in flight vs stat -L" host_resolve stat_links
compare "MPRIS Get PlaybackStatus vs bus GetId (gdbus call)" property_get bus_get_id
exec 3>&-
