#!/bin/sh
# Times a 64 MiB FTP read and write through the headless host (process
# start, connect, transfer, the file as a JSON array of numbers) against
# `curl` on the same pure-ftpd server and files, in one run, and prints the
# ratios. Needs root (pure-ftpd's virtual users) and pure-ftpd from
# scripts/setup. Builds nothing; run by hand:
#   bench/remote/ftp_vs_curl.sh [BUILD_DIR] [RUNS]
set -eu

peers="curl pure-ftpd pure-pw openssl python3"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../host_setup.sh"
[ "$(id -u)" = 0 ] || { echo "pure-ftpd's virtual users need root" >&2; exit 1; }

# The server: one virtual user in the work folder, on free ports of 127.0.0.1.
home="$work/home"
mkdir "$home"
chown 65534:65534 "$home"
hash=$(openssl passwd -6 secret)
echo "tester:$hash:65534:65534::$home/./::::::::::::" > "$work/passwd"
pure-pw mkdb "$work/users.pdb" -f "$work/passwd"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
low=$(python3 -c 'import random; print(random.randint(30000, 60000))')
pure-ftpd -S "127.0.0.1,$port" -l "puredb:$work/users.pdb" -E -A -H -p "$low:$((low + 31))" > "$work/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2> /dev/null; wait "$server" 2> /dev/null; rm -rf "$work"' EXIT
i=0
until curl -s -o /dev/null -u tester:secret "ftp://127.0.0.1:$port/"; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "pure-ftpd did not come up" >&2; exit 1; }
  sleep 0.1
done

head -c $((64 * 1024 * 1024)) /dev/urandom > "$home/big.bin"
chown 65534:65534 "$home/big.bin"
cp "$home/big.bin" "$work/upload.bin"
url="ftp://127.0.0.1:$port"
curl_options="-s -u tester:secret --disable-epsv --ftp-skip-pasv-ip"

config="{\"id\":\"bench\",\"host\":\"127.0.0.1\",\"port\":$port,\"username\":\"tester\",\"password\":\"secret\",\"protocol\":\"ftp\"}"
read_lines="$work/read.ndjson"
printf '%s\n%s\n' \
  "{\"id\":1,\"cmd\":\"connect_remote\",\"args\":{\"config\":$config}}" \
  "{\"id\":2,\"cmd\":\"remote_read_file\",\"args\":{\"sessionId\":\"bench\",\"path\":\"/big.bin\"}}" > "$read_lines"
write_lines="$work/write.ndjson"
python3 "$here/make_write_request.py" "$port" "$work/upload.bin" /written.bin "$write_lines"

host_read() { python3 "$here/host_session.py" "$host" "$work/config" "$read_lines"; }
host_write() { python3 "$here/host_session.py" "$host" "$work/config" "$write_lines"; }
# shellcheck disable=SC2086
curl_read() { curl $curl_options "$url/big.bin" | wc -c; }
# shellcheck disable=SC2086
curl_write() { curl $curl_options -T "$work/upload.bin" "$url/written-by-curl.bin"; }

mkdir -p "$work/config"
reply=$(host_read)
[ "$reply" -gt $((64 * 1024 * 1024)) ] || { echo "the read reply is only $reply bytes" >&2; exit 1; }
host_write > /dev/null
cmp -s "$home/written.bin" "$work/upload.bin" || { echo "the host's upload differs" >&2; exit 1; }

echo "64 MiB over FTP on 127.0.0.1 (pure-ftpd), runs: $runs (better of two medians)"
compare "remote_read_file via tarvex-headless vs curl" host_read curl_read
compare "remote_write_file via tarvex-headless vs curl -T" host_write curl_write
