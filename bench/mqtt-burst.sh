#!/bin/sh
# mqtt-burst.sh [COUNT] -- a burst of COUNT display requests (default 10000)
# through xpl-hub and tarnwick to a local mosquitto, against mosquitto_pub
# -l -q 1 publishing the same count of lines to the same broker.  Each
# figure is the time from the first send until a subscriber has as many
# messages (the daemon's include its "online"), and the daemon's counts
# are shown at the end.  Runs itself inside a private network namespace
# (scripts/netns-run); every process it starts is ended by its PID.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${XPL_NETNS_INSIDE_BENCH:-}" != 1 ]; then
  XPL_NETNS_INSIDE_BENCH=1 exec "$here/scripts/netns-run" "$0" "$@"
fi
count=${1:-10000}
bin=${XPL_BIN:-$here/build/rel/bin}
work=$(mktemp -d)
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; cp "$work/sub.out" /tmp/last-sub.out 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
printf 'listener 18830 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' >m.conf
[ "$(id -u)" -eq 0 ] && echo "user root" >>m.conf
/usr/sbin/mosquitto -c m.conf 2>/dev/null & pids="$pids $!"
"$bin/xpl-hub" 2>/dev/null & pids="$pids $!"
sleep 1
cat >tarnwick.xml <<X
[quorvex-growl]
reconf=newconf
reconf=interval
option=group[255]
option=filter[255]
option=appname
option=notename
option=password
option=protocol
option=host[4]
newconf=bench
interval=5
filter=
group=
appname=Bench
notename=osd.basic
protocol=mqtt
host=127.0.0.1:18830
X
"$bin/tarnwick" -f 2>daemon.err & pids="$pids $!"
sleep 14

now() { date +%s.%N; }
# One subscriber per run, counting COUNT messages (bounded by timeout).
timed() { # NAME TOPIC COMMAND...
  name=$1 topic=$2; shift 2
  timeout 60 mosquitto_sub -h 127.0.0.1 -p 18830 -q 1 -C "$count" -v -t "$topic" >"$work/sub.out" & sub=$!
  sleep 0.5
  start=$(now)
  "$@"
  wait "$sub"
  end=$(now)
  echo "$name: $count in $(echo "$end - $start" | bc -l | cut -c1-6) s ($(grep -c '/display \|^bench/pub ' "$work/sub.out") of them requests, the rest availability)"
}
seq 1 "$count" | sed 's/^/burst /' >lines.txt
timed "mosquitto_pub -l -q 1" bench/pub sh -c 'mosquitto_pub -h 127.0.0.1 -p 18830 -q 1 -l -t bench/pub <lines.txt'
timed "tarnwick (via xpl-hub)" 'xpl/#' python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
import time
for i in range($count):
    s.sendto(('xpl-cmnd\n{\nhop=1\nsource=acme-bench.burst\ntarget=*\n}\nosd.basic\n{\ncommand=write\ntext=burst %d\n}\n' % i).encode(), ('127.0.0.1', 3865))
    if i % 200 == 199: time.sleep(0.002)
"
# The daemon's counts once the broker acknowledged everything (a broker may
# hold acknowledgements back while a departing subscriber's queue drains).
sleep 14
kill -USR1 $(echo $pids | awk '{print $3}') 2>/dev/null || true
sleep 0.5
grep "status:" daemon.err || true
