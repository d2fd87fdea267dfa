# e2e-lib.sh -- shared pieces of the end-to-end scripts (bench/e2e-throughput.sh,
# scripts/soak, scripts/crash-safety, scripts/valgrind-e2e, scripts/lan-abuse,
# scripts/unit-sandbox, scripts/desktop-check, ...).
# Sourced, not run.
#
# Every script:
#   - takes "--bin DIR" to use ready programs (tarnwick, xpl-hub, xpl-send,
#     xpl-logger, growl-listen, e2e_driver) from DIR, or else builds them into
#     build/e2e (or --build DIR);
#   - re-runs itself inside scripts/netns-run, so nothing it sends can leave
#     a private network namespace (exit status 77: no namespace, skipped);
#   - runs under an overall time limit and stops every program it started,
#     by process id, on the way out.

e2e_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
e2e_pids=()
e2e_work=""

e2e_say() { printf '%s: %s\n' "$e2e_name" "$*" >&2; }
e2e_fail() { printf '%s: FAILED: %s\n' "$e2e_name" "$*" >&2; exit 1; }

# Reads --bin DIR / --build DIR from the front of the arguments; the rest is
# left in e2e_args.  $1 is the script's name for messages.
e2e_options() {
  e2e_name=$1; shift
  e2e_bin=""
  e2e_build="$e2e_root/build/e2e"
  e2e_args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --bin) e2e_bin=$(cd "$2" && pwd) || exit 1; shift 2 ;;
      --build) e2e_build=$2; shift 2 ;;
      --inside) e2e_inside=1; shift ;;
      *) e2e_args+=("$1"); shift ;;
    esac
  done
}

# Builds what the scripts need (unless --bin was given), then re-executes
# the calling script inside a private network namespace under `timeout`.
# $1: the overall limit in seconds.  $2...: the script and its arguments.
e2e_enter() {
  local limit=$1; shift
  [ "${e2e_inside:-0}" = 1 ] && return 0
  if [ -z "$e2e_bin" ]; then
    local targets=(tarnwick xpl-hub xpl-send xpl-logger growl-listen e2e_driver)
    e2e_say "building ${targets[*]} into $e2e_build"
    cmake -S "$e2e_root" -B "$e2e_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXPL_BUILD_TESTS=OFF \
      -DXPL_BUILD_BENCH=ON >/dev/null || exit 1
    cmake --build "$e2e_build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${targets[@]}" \
      >/dev/null || exit 1
    e2e_bin="$e2e_build/bin"
  fi
  exec timeout --kill-after=10 "$limit" "$e2e_root/scripts/netns-run" "$@" --inside --bin "$e2e_bin" \
    "${e2e_args[@]}"
}

# Inside the namespace: a scratch directory and the exit trap.
e2e_setup() {
  e2e_work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-$e2e_name-XXXXXX")
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
}

e2e_cleanup() {
  local pid
  for pid in "${e2e_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${e2e_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  e2e_pids=()
  if [ -n "$e2e_work" ] && [ "${E2E_KEEP:-0}" != 1 ]; then rm -rf "$e2e_work"; fi
}

# Remembers a started program so that the exit trap stops it.
e2e_track() { e2e_pids+=("$1"); }

e2e_untrack() {
  local kept=() pid
  for pid in "${e2e_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  e2e_pids=("${kept[@]}")
}

# True when a UDP socket is bound to port $1 in this namespace.
e2e_udp_bound() {
  local hex
  hex=$(printf ':%04X ' "$1")
  awk 'NR > 1 { print $2 " " }' /proc/net/udp | grep -q -- "$hex"
}

# Waits up to $2 tenths of a second for the command "$3..." to succeed.
e2e_wait() {
  local what=$1 tenths=$2 n=0; shift 2
  until "$@"; do
    n=$((n + 1))
    [ "$n" -le "$tenths" ] || { e2e_say "gave up waiting for $what"; return 1; }
    sleep 0.1
  done
}

# Starts xpl-hub (log in $e2e_work/hub.err) and waits for its port.
# Extra arguments go to the hub.
e2e_start_hub() {
  "$e2e_bin/xpl-hub" "$@" 2>"$e2e_work/hub.err" &
  e2e_hub=$!
  e2e_track "$e2e_hub"
  e2e_wait "xpl-hub on port 3865" 100 e2e_udp_bound 3865 || e2e_fail "xpl-hub did not start"
}

# Starts a D-Bus session bus of the script's own in $e2e_work/bus/socket and
# points DBUS_SESSION_BUS_ADDRESS at it: every message allowed, any user may
# connect (a confined program runs as another user), and no service is ever
# started from it (a notification server installed on the machine is not
# activated).  Its process ID is in e2e_bus.
e2e_start_session_bus() {
  chmod 0711 "$e2e_work"
  mkdir -m 0755 "$e2e_work/bus"
  cat >"$e2e_work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$e2e_work/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$e2e_work/bus/socket"
  dbus-daemon --config-file="$e2e_work/bus.conf" --nofork 2>"$e2e_work/bus.err" &
  e2e_bus=$!
  e2e_track "$e2e_bus"
  e2e_wait "the session bus" 50 test -S "$e2e_work/bus/socket" || e2e_fail "dbus-daemon did not start"
}

# Resident memory of process $1 in KiB (VmRSS), or nothing when it is gone.
e2e_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

e2e_alive() { kill -0 "$1" 2>/dev/null; }

# "key=value ..." line $1: the value of key $2.
e2e_field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# Receive-queue drops of the UDP sockets in this namespace, as "port:drops"
# words (ports in decimal), for telling where datagrams were lost.
e2e_udp_drops() {
  local sl local rest
  while read -r sl local rest; do
    [ "$sl" = sl ] && continue
    printf '%d:%s\n' "0x${local#*:}" "${rest##* }"
  done </proc/net/udp
}

# Difference of two e2e_udp_drops snapshots: "port:grown" for each port
# whose drops grew ("none" when nothing was dropped).
e2e_drops_grown() {
  awk 'NR == FNR { split($0, a, ":"); before[a[1]] += a[2]; next }
       { split($0, a, ":"); now[a[1]] += a[2] }
       END { out = ""
             for (p in now) if (now[p] - before[p] > 0) out = out (out == "" ? "" : ",") p ":" now[p] - before[p]
             print (out == "" ? "none" : out) }' \
    <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}
