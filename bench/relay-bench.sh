#!/bin/bash
# relay-bench.sh -- the daemon and the hub, each against a bare relay measured
# in the same run, in a private network namespace.
#
#   bench/relay-bench.sh [--bin DIR | --build DIR] [--mode daemon|hub|both] [-n COUNT] [--runs K]
#                        [--rate PER_S] [--clients "1 8"] [--million] [--no-heap] [--warmup N] [--short]
#
#   --mode M      daemon, hub or both (default both)
#   -n COUNT      messages per pass (default 100000)
#   --runs K      passes per program and load shape (default 3), bare and
#                 measured program alternating; medians are reported
#   --rate PER_S  the paced load shape (default 50000); the other shape is
#                 flat out (sendmmsg batches of 64, as fast as the sender goes)
#   --clients L   hub client counts (default "1 8")
#   --million     also one paced pass of 10^6 messages through tarnwick
#                 without the heap counter: VmRSS after start-up and after it
#   --no-heap     no heap counter (VmRSS then excludes its few pages)
#   --warmup N    N uncounted messages flat out before the first reading, so
#                 that one-time growth under load (batch buffers touched,
#                 pools grown) falls outside the measured span (default 0)
#   --short       the smoke form: -n 2000 --runs 1 --clients 1
#
# daemon: relay_driver plays the hub (binds 3865 first, echoes the daemon's
# heartbeat back to its port) and sends osd.basic write commands straight to
# the daemon's port on 127.0.0.1; a socket on 9887 counts the Growl
# notifications (each text once).  The reference is bench/bare_relay growl in
# the daemon's place: one recv, one send of a notification-sized packet.
#
# hub: N sink sockets join xpl-hub with heartbeats; the commands go to
# 127.0.0.1:3865 and each sink counts the relayed ones.  The reference is
# bench/bare_relay fanout: one recv, one sendto per client.
#
# Every pass starts a fresh program (relay_driver is its parent), waits until
# a probe came through, reads its CPU time (utime + stime), heap calls
# (bench/heap_count.c, LD_PRELOAD) and VmRSS, runs the stream, reads them
# again: start-up is excluded.  CPU and heap calls are per relayed datagram.
# Figures from one machine and one run only compare with each other: the
# ratio measured/bare is the figure that counts.
#
# Exit status: 0 done (whatever the figures), 1 a pass failed, 77 skipped (no
# private namespace, or a program missing from --bin DIR).  Bounded: each
# pass by its count and a 120 s deadline, the whole run by 30 minutes.
set -u
. "$(dirname "$0")/../scripts/e2e-lib.sh"
e2e_options relay-bench "$@"

mode=both
count=100000
runs=3
rate=50000
clients="1 8"
million=0
heap=1
warmup=0
set -- "${e2e_args[@]}"
while [ $# -gt 0 ]; do
  case "$1" in
    --mode) mode=$2; shift 2 ;;
    -n) count=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --million) million=1; shift ;;
    --no-heap) heap=0; shift ;;
    --warmup) warmup=$2; shift 2 ;;
    --short) count=2000; runs=1; clients=1; shift ;;
    *) e2e_fail "unknown argument $1 (usage: bench/relay-bench.sh [--bin DIR] [--mode daemon|hub|both] [-n COUNT] [--runs K] [--rate PER_S] [--clients \"1 8\"] [--million] [--no-heap] [--warmup N] [--short])" ;;
  esac
done
case "$mode" in daemon | hub | both) ;; *) e2e_fail "--mode wants daemon, hub or both" ;; esac
[ "$warmup" -ge 0 ] 2>/dev/null || e2e_fail "--warmup wants a whole number"
for value in "$count" "$runs" "$rate" $clients; do
  [ "$value" -gt 0 ] 2>/dev/null || e2e_fail "-n, --runs, --rate and --clients want positive whole numbers"
done
if [ -n "$e2e_bin" ]; then
  for program in tarnwick xpl-hub relay_driver bare_relay; do
    if [ ! -x "$e2e_bin/$program" ]; then
      e2e_say "SKIPPED: $e2e_bin/$program is missing"
      exit 77
    fi
  done
fi

# Build (unless --bin) with the benchmark's own programs, then re-enter.
if [ "${e2e_inside:-0}" != 1 ] && [ -z "$e2e_bin" ]; then
  e2e_say "building into $e2e_build"
  cmake -S "$e2e_root" -B "$e2e_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXPL_BUILD_TESTS=OFF \
    -DXPL_BUILD_BENCH=ON >/dev/null || exit 1
  cmake --build "$e2e_build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
    --target tarnwick xpl-hub relay_driver bare_relay heap_count >/dev/null || exit 1
  e2e_bin="$e2e_build/bin"
fi
e2e_enter 1800 "$0"

e2e_setup
heap_lib="$e2e_bin/libheap_count.so"
if [ "$heap" = 1 ] && [ ! -f "$heap_lib" ]; then
  e2e_say "no $heap_lib (sanitizer build?): heap calls not counted"
  heap=0
fi

# One pass: relay_driver starting "$@" as its child.  $1: daemon|hub,
# $2: clients, $3: rate (0: flat out), $4: count, $5: label; the program
# follows.  Prints the driver's line with the label and the receive-queue
# drops; the line also goes to $e2e_work/passes.
pass_number=0
pass() {
  local driver_mode=$1 n_clients=$2 pass_rate=$3 pass_count=$4 label=$5; shift 5
  local heap_file="" preload=() line drops_before
  pass_number=$((pass_number + 1))
  if [ "$heap" = 1 ]; then
    heap_file="$e2e_work/heap.$pass_number"
    preload=(env "LD_PRELOAD=$heap_lib" "HEAP_COUNT_FILE=$heap_file")
  fi
  (cd "$e2e_work" && mkdir -p "run$pass_number")
  drops_before=$(e2e_udp_drops)
  line=$(cd "$e2e_work/run$pass_number" && "$e2e_bin/relay_driver" --mode "$driver_mode" --clients "$n_clients" \
    --count "$pass_count" --rate "$pass_rate" --warmup "$warmup" --deadline 120 ${heap_file:+--heap-file "$heap_file"} \
    --child-stderr "$e2e_work/run$pass_number/child.err" -- "${preload[@]}" "$@") ||
    e2e_fail "pass $pass_number ($label): relay_driver failed; child's log: $(tail -n 3 "$e2e_work/run$pass_number/child.err" 2>/dev/null)"
  line="label=$label $line drops=$(e2e_drops_grown "$drops_before" "$(e2e_udp_drops)")"
  printf '%s\n' "$line" >>"$e2e_work/passes"
  printf '  %s\n' "$line"
}

# Median of the key's values over the passes labelled $1 ("n/a" for none or
# for unknown values, which the driver gives as -1).
median() {
  awk -v label="$1" -v key="$2" '
    { ok = 0; v = "" ; for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == "label" && kv[2] == label) ok = 1;
                                                if (kv[1] == key) v = kv[2] }
      if (ok && v != "" && v >= 0) x[n++] = v + 0 }
    END { if (n == 0) { print "n/a"; exit }
          for (i = 1; i < n; ++i) for (j = i; j > 0 && x[j - 1] > x[j]; --j) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
          m = n % 2 ? x[(n - 1) / 2] : (x[n / 2 - 1] + x[n / 2]) / 2
          if (m == int(m)) printf "%d\n", m; else printf "%.4g\n", m }' "$e2e_work/passes"
}

# Median over the runs of the per-run ratio measured/bare of delivered/s
# (passes labelled $1 and $2, paired in order).
median_ratio() {
  awk -v a="$1" -v b="$2" '
    { for (i = 1; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
      if (f["label"] == a) ma[na++] = f["delivered_per_s"]; else if (f["label"] == b) mb[nb++] = f["delivered_per_s"] }
    END { n = 0; for (i = 0; i < na && i < nb; ++i) if (mb[i] > 0) r[n++] = ma[i] / mb[i]
          if (n == 0) { print "n/a"; exit }
          for (i = 1; i < n; ++i) for (j = i; j > 0 && r[j - 1] > r[j]; --j) { t = r[j]; r[j] = r[j - 1]; r[j - 1] = t }
          printf "%.3f\n", n % 2 ? r[(n - 1) / 2] : (r[n / 2 - 1] + r[n / 2]) / 2 }' "$e2e_work/passes"
}

# Summary lines for the pair of labels (bare $1, measured $2), named $3.
figures() {
  echo "delivered_per_s=$(median "$1" delivered_per_s) loss_pct=$(median "$1" loss_pct)" \
    "cpu_us_per_dgram=$(median "$1" cpu_us_per_dgram) heap_per_dgram=$(median "$1" heap_per_dgram)" \
    "vmrss_kib=$(median "$1" vmrss_start_kib)->$(median "$1" vmrss_end_kib)"
}
summarize() {
  {
    echo "$3: ratio=$(median_ratio "$2" "$1")"
    echo "    bare:     $(figures "$1")"
    echo "    measured: $(figures "$2")"
  } >>"$e2e_work/summary"
}

shapes=("0" "$rate")
shape_name() { [ "$1" = 0 ] && echo flat || echo "rate$1"; }

if [ "$mode" != hub ]; then
  for shape in "${shapes[@]}"; do
    name=$(shape_name "$shape")
    e2e_say "daemon, $name: $runs x (bare_relay growl, tarnwick -f), $count messages each"
    for ((run = 1; run <= runs; ++run)); do
      pass daemon 1 "$shape" "$count" "daemon-bare-$name" "$e2e_bin/bare_relay" growl
      pass daemon 1 "$shape" "$count" "daemon-tarnwick-$name" "$e2e_bin/tarnwick" -f
    done
    summarize "daemon-bare-$name" "daemon-tarnwick-$name" "daemon $name (tarnwick -f / bare_relay growl)"
  done
  if [ "$million" = 1 ]; then
    e2e_say "daemon, 10^6 messages at $rate/s, no heap counter"
    saved_heap=$heap heap=0
    pass daemon 1 "$rate" 1000000 daemon-tarnwick-million "$e2e_bin/tarnwick" -f
    heap=$saved_heap
    million_line=$(grep 'label=daemon-tarnwick-million ' "$e2e_work/passes")
    echo "daemon 10^6 at $rate/s: delivered=$(e2e_field "$million_line" delivered)" \
      "loss_pct=$(e2e_field "$million_line" loss_pct)" \
      "vmrss_start_kib=$(e2e_field "$million_line" vmrss_start_kib)" \
      "vmrss_end_kib=$(e2e_field "$million_line" vmrss_end_kib)" >>"$e2e_work/summary"
  fi
fi

if [ "$mode" != daemon ]; then
  for n_clients in $clients; do
    for shape in "${shapes[@]}"; do
      name="${n_clients}c-$(shape_name "$shape")"
      e2e_say "hub, $n_clients client(s), $(shape_name "$shape"): $runs x (bare_relay fanout, xpl-hub), $count messages each"
      for ((run = 1; run <= runs; ++run)); do
        pass hub "$n_clients" "$shape" "$count" "hub-bare-$name" "$e2e_bin/bare_relay" fanout
        pass hub "$n_clients" "$shape" "$count" "hub-xplhub-$name" "$e2e_bin/xpl-hub"
      done
      summarize "hub-bare-$name" "hub-xplhub-$name" "hub $name (xpl-hub / bare_relay fanout)"
    done
  done
fi

echo "relay-bench summary (medians of $runs run(s), $count messages a pass; per-datagram figures per relayed datagram;" \
  "heap counter $([ "$heap" = 1 ] && echo on || echo off)):"
cat "$e2e_work/summary"
