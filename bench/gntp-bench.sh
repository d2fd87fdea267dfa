#!/bin/bash
# gntp-bench.sh -- what a notification costs the daemon on its GNTP path, in
# a private network namespace: heap calls (bench/heap_count.c, LD_PRELOAD)
# and resident memory, start-up and a warm-up excluded.
#
#   bench/gntp-bench.sh [--bin DIR | --build DIR] [-n COUNT] [--hosts K] [--warmup N] [--failing]
#
#   -n COUNT    measured display requests (default 200)
#   --hosts K   growl-listen --gntp receivers, 1 to 4 (default 2); every
#               request goes to each
#   --warmup N  display requests before the first reading (default 20)
#   --failing   two more hosts ahead of the working ones: one where nothing
#               listens (connections refused) and one that takes connections
#               but never reads or answers (a python3 listener); K is then at
#               most 2.  Compare the pass time with a run without it: the
#               working hosts must not wait for the failing ones.
#
# xpl-hub, K listeners (TCP 23101.., password "pw") and `tarnwick -f`
# configured with protocol=gntp and the K hosts; requests go in with
# xpl-send, one process each, so the rate is low: this measures cost per
# notification, not throughput.  A pass ends when every listener has printed
# every NOTIFY.  Prints the heap calls (malloc, calloc, realloc, free,
# aligned) and VmRSS before and after, the calls per notification, and the
# pass's wall time (from the first request sent to the last NOTIFY printed).
#
# Exit status: 0 done (whatever the figures), 1 a step failed, 77 skipped.
# Bounded: each wait is limited, the whole run to 10 minutes.
set -u
. "$(dirname "$0")/../scripts/e2e-lib.sh"
e2e_options gntp-bench "$@"

count=200
hosts=2
warmup=20
failing=0
set -- "${e2e_args[@]}"
while [ $# -gt 0 ]; do
  case "$1" in
    -n) count=$2; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --failing) failing=1; shift ;;
    *) e2e_fail "unknown argument $1 (usage: bench/gntp-bench.sh [--bin DIR] [-n COUNT] [--hosts K] [--warmup N] [--failing])" ;;
  esac
done
[ "$count" -gt 0 ] 2>/dev/null && [ "$count" -le 100000 ] || e2e_fail "-n wants 1 to 100000"
[ "$hosts" -ge 1 ] 2>/dev/null && [ "$hosts" -le 4 ] || e2e_fail "--hosts wants 1 to 4"
[ "$warmup" -ge 0 ] 2>/dev/null || e2e_fail "--warmup wants a whole number"
[ "$failing" = 0 ] || [ "$hosts" -le 2 ] || e2e_fail "--failing leaves room for 2 working hosts"
[ "$failing" = 0 ] || command -v python3 >/dev/null || e2e_fail "--failing needs python3 for the silent host"
if [ -n "$e2e_bin" ] && [ ! -e "$e2e_bin/libheap_count.so" ]; then
  e2e_say "SKIPPED: $e2e_bin/libheap_count.so is missing (a build with XPL_BUILD_BENCH=ON makes it)"
  exit 77
fi
e2e_enter 600 "$0"

e2e_setup
state="$e2e_work/state"
mkdir -m 0700 "$state"
e2e_start_hub

tcp_listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk 'NR > 1 && $4 == "0A" { print $2 }' /proc/net/tcp | grep -q -- "$hex\$"
}
host_lines=""
if [ "$failing" = 1 ]; then
  # Silent: the kernel completes connections into the backlog; nobody reads.
  # Ends by itself after the run's limit.
  python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 23099)); s.listen(1); time.sleep(600)' &
  e2e_track $!
  e2e_wait "the silent host" 100 tcp_listening 23099 || e2e_fail "the silent host did not start"
  host_lines="host=127.0.0.1:23099
host=127.0.0.1:23098
"
fi
for k in $(seq 1 "$hosts"); do
  port=$((23100 + k))
  "$e2e_bin/growl-listen" --gntp --gntp-port "$port" -p "$port" -P pw >"$e2e_work/listen.$k" 2>&1 &
  e2e_track $!
  e2e_wait "growl-listen --gntp on $port" 100 tcp_listening "$port" || e2e_fail "growl-listen did not start"
  host_lines="${host_lines}host=127.0.0.1:$port
"
done

{
  printf '[quorvex-growl]\nreconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n'
  printf 'option=appname\noption=notename\noption=password\noption=protocol\noption=host[4]\n'
  printf 'newconf=bench\ninterval=5\nfilter=\ngroup=\nappname=tarnwick\nnotename=osd.basic\npassword=pw\n'
  printf 'protocol=gntp\n%s' "$host_lines"
} >"$state/tarnwick.xml"
chmod 0600 "$state/tarnwick.xml"

heap_file="$e2e_work/heap"
(cd "$state" && exec env LD_PRELOAD="$e2e_bin/libheap_count.so" HEAP_COUNT_FILE="$heap_file" \
  "$e2e_bin/tarnwick" -f 2>"$e2e_work/tarnwick.err") &
daemon=$!
e2e_track "$daemon"

# Every listener has printed at least $1 NOTIFY lines with a good key hash.
all_have() {
  local k
  for k in $(seq 1 "$hosts"); do
    [ "$(grep -c '^gntp-notify .* hash=ok$' "$e2e_work/listen.$k")" -ge "$1" ] || return 1
  done
}
registered() { all_have 0 && grep -q '^gntp-register ' "$e2e_work/listen.$hosts"; }
e2e_wait "the REGISTERs" 100 registered || e2e_fail "no REGISTER; tarnwick says: $(cat "$e2e_work/tarnwick.err")"

sent=0
# Sends $1 display requests and waits until each host has them all.
burst() {
  local i
  for i in $(seq 1 "$1"); do
    sent=$((sent + 1))
    "$e2e_bin/xpl-send" osd.basic command=write "text=bench $sent" || e2e_fail "xpl-send failed"
  done
  e2e_wait "$sent notifications at each host" 600 all_have "$sent" ||
    e2e_fail "only part of $sent arrived; tarnwick says: $(cat "$e2e_work/tarnwick.err")"
}
# The five counters of the heap file, space-separated.
heap_counts() { od -An -tu8 -N40 -v "$heap_file" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

[ "$warmup" -gt 0 ] && burst "$warmup"
before=$(heap_counts)
rss_before=$(e2e_rss_kib "$daemon")
started=$(date +%s%N)
burst "$count"
took_ms=$((($(date +%s%N) - started) / 1000000))
after=$(heap_counts)
rss_after=$(e2e_rss_kib "$daemon")
e2e_alive "$daemon" || e2e_fail "tarnwick is gone"

read -r -a b <<<"$before"
read -r -a a <<<"$after"
calls=0
for i in 0 1 2 3 4; do calls=$((calls + a[i] - b[i])); done
notifications=$((count * hosts))
extra=""
[ "$failing" = 1 ] && extra=", beside a silent and a refusing host"
echo "gntp-bench: $count display requests to $hosts host(s)$extra ($notifications GNTP notifications, key hash on)"
awk -v t="$took_ms" -v n="$count" 'BEGIN { printf "  pass: %d ms, %.1f ms per display request (xpl-send start-up included)\n", t, t / n }'
echo "  heap calls (malloc calloc realloc free aligned): before [$before] after [$after]"
awk -v c="$calls" -v n="$count" -v m="$notifications" \
  'BEGIN { printf "  heap calls in the pass: %d = %.2f per display request, %.2f per GNTP notification\n", c, c / n, c / m }'
echo "  VmRSS: ${rss_before} KiB after the warm-up, ${rss_after} KiB after the pass"
if grep -q . "$e2e_work/tarnwick.err"; then
  echo "  tarnwick wrote:"
  sed 's/^/    /' "$e2e_work/tarnwick.err"
fi
