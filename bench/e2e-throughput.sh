#!/bin/bash
# e2e-throughput.sh -- end-to-end throughput of the daemon, in a private
# network namespace:
#
#   e2e_driver --(xPL, broadcast)--> xpl-hub --(127.0.0.1)--> tarnwick -d
#              <--(Growl UDP, 255.255.255.255:9887)-- notifications counted
#
# First the ceiling of the same path with a bare receiver in the daemon's
# place (a recvmmsg loop that joins the hub like a client), then the daemon
# itself; both with the same sender settings.  Reports delivered/s, loss,
# the ratio daemon/ceiling and the daemon's resident memory after start-up
# and after the run.
#
#   bench/e2e-throughput.sh [--bin DIR | --build DIR] [-n COUNT] [--rate PER_S] [--mix]
#                           [--discovery-every K]
#
#   -n COUNT            messages per pass (default 100000)
#   --rate PER_S        paced sending; 0 (default) sends as fast as possible
#   --mix               text lengths up to 1200 bytes, plus messages that make
#                       no notification (other commands, status, config.list
#                       and config.current requests, and every 5000 messages a
#                       config.response that swaps the Growl settings)
#   --discovery-every K also send one hbeat.request per K write commands
#
# Bounded: each pass stops after COUNT messages or 240 s, the whole run after
# 15 minutes.
set -u
. "$(dirname "$0")/../scripts/e2e-lib.sh"
e2e_options e2e-throughput "$@"
e2e_enter 900 "$0"

count=100000
driver_opts=()
set -- "${e2e_args[@]}"
while [ $# -gt 0 ]; do
  case "$1" in
    -n) count=$2; shift 2 ;;
    --rate) driver_opts+=(--rate "$2"); shift 2 ;;
    --mix) driver_opts+=(--mix); shift ;;
    --discovery-every) driver_opts+=(--discovery-every "$2"); shift 2 ;;
    *) e2e_fail "unknown argument $1" ;;
  esac
done

e2e_setup
e2e_start_hub

drive() { "$e2e_bin/e2e_driver" --count "$count" --deadline 240 "${driver_opts[@]}" "$@"; }

e2e_say "pass 1: bare hub client, $count messages"
drops_before=$(e2e_udp_drops)
bare=$(drive --sink bare) || e2e_fail "bare pass: e2e_driver failed"
echo "bare:     $bare"
echo "          receive drops (port:datagrams): $(e2e_drops_grown "$drops_before" "$(e2e_udp_drops)")"

(cd "$e2e_work" && exec "$e2e_bin/tarnwick" -d 2>"$e2e_work/tarnwick.err") &
daemon=$!
e2e_track "$daemon"
# One message through the whole path proves the daemon is up and served.
"$e2e_bin/e2e_driver" --sink growl --count 1 --settle-ms 500 >/dev/null || e2e_fail "tarnwick never answered"
sleep 1
rss_start=$(e2e_rss_kib "$daemon")

e2e_say "pass 2: tarnwick -d, $count messages"
drops_before=$(e2e_udp_drops)
daemon_line=$(drive --sink growl) || e2e_fail "daemon pass: e2e_driver failed"
echo "tarnwick: $daemon_line"
daemon_port=$(sed -n 's/.*client joined: port \([0-9]*\) (quorvex-growl\..*/\1/p' "$e2e_work/hub.err" | tail -n 1)
echo "          receive drops (port:datagrams): $(e2e_drops_grown "$drops_before" "$(e2e_udp_drops)")" \
     "(3865: hub, 9887: Growl sink, ${daemon_port:-?}: tarnwick)"
e2e_alive "$daemon" || e2e_fail "tarnwick died during the run"
rss_end=$(e2e_rss_kib "$daemon")

bare_rate=$(e2e_field "$bare" delivered_per_s)
daemon_rate=$(e2e_field "$daemon_line" delivered_per_s)
ratio=$(awk -v d="$daemon_rate" -v b="$bare_rate" 'BEGIN { if (b > 0) printf "%.3f", d / b; else print "n/a" }')
echo "summary:  messages=$count bare_delivered_per_s=$bare_rate tarnwick_delivered_per_s=$daemon_rate" \
     "ratio=$ratio tarnwick_loss_pct=$(e2e_field "$daemon_line" loss_pct)" \
     "bare_loss_pct=$(e2e_field "$bare" loss_pct) vmrss_start_kib=$rss_start vmrss_end_kib=$rss_end"
