#!/usr/bin/env bash
# Measures the gateway side by side with slirp4netns and pasta: a network
# namespace reaches the same iperf3 and TCP servers on the computer's loopback
# through (a) vexlogw + vexlo-tap, (b) slirp4netns, (c) pasta. Prints one
# table and writes it to bench/results/<date>-<hostname>.md.
#
# Run by hand, as root, from anywhere: bench/run.sh [options]. It is not part
# of scripts/test.sh.
#
#   --reps N       repetitions of every figure; the table shows medians (3)
#   --seconds S    length of each iperf3 and connection-rate run (5)
#   --devices N    devices for the memory figure, 10 connections each (50)
#   --profile      also record the gateway with perf during one run each way
#                  and write the reports next to the table
#   --no-build     use build/bench as it is
#
# With --profile, KEEP_PERF=DIR also keeps perf's recordings in DIR for
# further `perf report` runs.
#
# Everything happens inside namespaces the script makes: a "computer"
# namespace holds the servers, the gateway, the tap tools and both peers, so
# its loopback stands in for the computer's and no port of the real computer
# is taken; each way in has a device namespace of its own. Every process and
# namespace is removed on exit, failures and signals included, and a watchdog
# ends the whole run after --limit seconds (default 1500).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
reps=3 seconds=5 devices=50 profile=0 build=1 limit=1500
while (($#)); do
  case $1 in
  --reps) reps=$2; shift 2 ;;
  --seconds) seconds=$2; shift 2 ;;
  --devices) devices=$2; shift 2 ;;
  --profile) profile=1; shift ;;
  --no-build) build=0; shift ;;
  --limit) limit=$2; shift 2 ;;
  *) echo "unknown option $1 (see the top of $0)" >&2; exit 2 ;;
  esac
done
((devices >= 1 && devices <= 100)) || { echo "--devices must be 1..100" >&2; exit 2; }
[[ $EUID == 0 ]] || { echo "needs root (namespaces and TAP devices)" >&2; exit 1; }

log() { printf '[bench %s] %s\n' "$(date +%T)" "$*" >&2; }

# ---------------------------------------------------------------------------
# Tools

need=()
for pair in slirp4netns:slirp4netns pasta:passt iperf3:iperf3 ps:procps ip:iproute2 \
  ping:iputils-ping perf:linux-perf g++:g++ cmake:cmake ninja:ninja-build python3:python3; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
if ((${#need[@]})); then
  log "installing ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

bdir=$root/build/bench
tdir=$root/build/bench-tap
if ((build)); then
  log "building the gateway (Release) in $bdir"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  # Frame pointers keep perf's call graphs usable; they cost about 1 %.
  cmake -S "$root" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXLOGW_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer -g" >/dev/null
  ninja -C "$bdir" -j 2 vexlogw >/dev/null
  # The tap tool is the stand-in device, not what is measured; at -O3 GCC 12
  # stops its build with a false -Wrestrict, so it is built as the tests build it.
  cmake -S "$root" -B "$tdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLOGW_TESTS=OFF \
    >/dev/null
  ninja -C "$tdir" -j 2 vexlo-tap >/dev/null
fi
gw_bin=$bdir/cmd/vexlogw/vexlogw
tap_bin=$tdir/tools/vexlo-tap/vexlo-tap
work=$(mktemp -d /tmp/vexlo-bench.XXXXXX)
probe=$work/tcp_probe
g++ -std=c++20 -O2 -Wall -Wextra -o "$probe" "$root/bench/tcp_probe.cpp"

# ---------------------------------------------------------------------------
# Namespaces, processes and cleanup

tag=vbench$$
comp=$tag-comp
namespaces=()
pids=()
watchdog=""

cleanup() {
  set +e
  trap - EXIT INT TERM
  if [[ -n $watchdog ]]; then
    pkill -P "$watchdog" 2>/dev/null
    kill "$watchdog" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  # Tap tools live in the computer namespace and their devices in the device
  # namespaces; deleting the device namespaces last removes the TAP devices.
  for ((i = ${#namespaces[@]} - 1; i >= 0; i--)); do ip netns del "${namespaces[i]}" 2>/dev/null; done
  [[ -n ${KEEP_PERF:-} ]] && cp "$work"/perf-*.data "$KEEP_PERF"/ 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT TERM

# The watchdog bounds the whole run, hangs of any tool included.
(sleep "$limit" && kill -TERM $$ 2>/dev/null) &
watchdog=$!
disown "$watchdog"

start() { # name, command... — in the background, output to $work/name.{out,err}
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  last_pid=$!
  disown "$last_pid" # the cleanup ends it; no job notices on the way out
}

wait_for() { # seconds, what, command...
  local until=$((SECONDS + $1)) what=$2; shift 2
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || { log "timed out waiting for $what"; return 1; }
    sleep 0.1
  done
}

make_ns() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

inns() { ip netns exec "$@"; } # namespace, command...

cpu_ticks() { # utime + stime of a process, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

make_ns "$comp"
# pasta copies its addresses and routes from the interface with the default
# route, so the computer namespace gets one: a veth pair kept inside it.
ip -n "$comp" link add vbh0 type veth peer name vbh1
ip -n "$comp" addr add 192.0.2.1/24 dev vbh0
ip -n "$comp" link set vbh0 up
ip -n "$comp" link set vbh1 up
ip -n "$comp" route add default via 192.0.2.2 dev vbh0
inns "$comp" sysctl -qw net.ipv4.ip_local_port_range="20000 65000"

iperf_port=5201 probe_port=5300
start iperf-server ip netns exec "$comp" iperf3 -s -B 127.0.0.1 -p $iperf_port
start probe-server ip netns exec "$comp" "$probe" serve $probe_port "$limit"
wait_for 10 "the probe server" grep -q listening "$work/probe-server.out"

log "starting the gateway"
start gateway ip netns exec "$comp" "$gw_bin" --listenPort 9011
gw_pid=$last_pid
wait_for 10 "the gateway" inns "$comp" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9011'
sleep 0.5
rss_idle=$(rss_kib "$gw_pid")

join_device() { # namespace, index (MAC and address), -> tap tool pid in last_pid
  local ns=$1 i=$2
  make_ns "$ns"
  start "tap-$ns" ip netns exec "$comp" "$tap_bin" --url ws://127.0.0.1:9011/ --netns "$ns" \
    --mac "$(printf '24:0a:c4:00:02:%02x' "$i")" --address "10.13.37.$i/24" --up
  local pid=$last_pid
  wait_for 30 "tap tool for $ns" grep -q '^ready' "$work/tap-$ns.out"
  ip -n "$ns" route add default via 10.13.37.1
  last_pid=$pid
}

gw_dev=$tag-gw
join_device "$gw_dev" 2
tap_pid=$last_pid

slirp_dev=$tag-slirp
make_ns "$slirp_dev"
start slirp ip netns exec "$comp" slirp4netns --configure --mtu=1500 --netns-type=path \
  "/run/netns/$slirp_dev" tap0
slirp_pid=$last_pid
wait_for 10 "slirp4netns" bash -c "ip -n $slirp_dev -4 addr show tap0 | grep -q 10.0.2.100"

pasta_dev=$tag-pasta
make_ns "$pasta_dev"
start pasta ip netns exec "$comp" pasta -f -q -4 --runas 0 --config-net -m 1500 -t none -u none -T none -U none \
  --netns "/run/netns/$pasta_dev"
pasta_pid=$last_pid
wait_for 10 "pasta" bash -c "ip -n $pasta_dev -4 addr show | grep -q 192.0.2.1"

# setup name, device namespace, address of the computer's loopback, relay pid
setups=("gateway $gw_dev 10.13.37.254 $gw_pid" "slirp4netns $slirp_dev 10.0.2.2 $slirp_pid"
  "pasta $pasta_dev 192.0.2.2 $pasta_pid")
for s in "${setups[@]}"; do
  read -r name ns addr _ <<<"$s"
  wait_for 15 "$name to reach the computer" inns "$ns" "$probe" rtt "$addr" $probe_port 3
done

samples=$work/samples.tsv
: >"$samples"
sample() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$samples"; } # setup, figure, value

iperf_run() { # setup, namespace, address, relay pid, direction (up|down)
  local name=$1 ns=$2 addr=$3 pid=$4 dir=$5 flag=() t0 t1 tap0 tap1 json
  [[ $dir == down ]] && flag=(-R)
  json=$work/iperf-$name-$dir.json
  t0=$(cpu_ticks "$pid")
  [[ $name == gateway ]] && tap0=$(cpu_ticks "$tap_pid")
  if ! timeout $((seconds + 20)) ip netns exec "$ns" iperf3 -c "$addr" -p $iperf_port \
    -t "$seconds" -J "${flag[@]}" >"$json" 2>&1; then
    log "iperf3 $name $dir failed: $(head -c 300 "$json")"
    return 0
  fi
  t1=$(cpu_ticks "$pid")
  read -r mbit bytes < <(python3 -c 'import json,sys
e=json.load(open(sys.argv[1]))["end"]["sum_received"]
print(e["bits_per_second"]/1e6, e["bytes"])' "$json")
  sample "$name" "tcp_${dir}_mbit" "$mbit"
  sample "$name" "cpu_${dir}_s_per_gb" "$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" \
    -v b="$bytes" 'BEGIN { print (t / hz) / (b / 1e9) }')"
  if [[ $name == gateway ]]; then
    tap1=$(cpu_ticks "$tap_pid")
    sample tap-tool "cpu_${dir}_s_per_gb" "$(awk -v t=$((tap1 - tap0)) \
      -v hz="$(getconf CLK_TCK)" -v b="$bytes" 'BEGIN { print (t / hz) / (b / 1e9) }')"
  fi
}

probe_run() { # setup, namespace, address
  local name=$1 ns=$2 addr=$3 out
  if out=$(timeout $((seconds + 20)) ip netns exec "$ns" "$probe" rate "$addr" $probe_port "$seconds"); then
    sample "$name" conn_per_s "$(awk '/^conn_per_s/ { print $2 }' <<<"$out")"
    sample "$name" conn_median_us "$(awk '/^conn_median_us/ { print $2 }' <<<"$out")"
  else
    log "connection rate through $name failed: $out"
  fi
  if out=$(timeout 40 ip netns exec "$ns" "$probe" rtt "$addr" $probe_port 2000); then
    sample "$name" rtt_median_us "$(awk '/^rtt_median_us/ { print $2 }' <<<"$out")"
  fi
}

ping_run() { # target address, figure name
  local out
  out=$(timeout 20 ip netns exec "$gw_dev" ping -n -c 100 -i 0.01 "$1" || true)
  local med
  med=$(grep -o 'time=[0-9.]*' <<<"$out" | cut -d= -f2 | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] * 1000 }')
  [[ -n $med ]] && sample gateway "$2" "$med"
}

for ((rep = 1; rep <= reps; rep++)); do
  log "round $rep of $reps"
  for s in "${setups[@]}"; do
    read -r name ns addr pid <<<"$s"
    iperf_run "$name" "$ns" "$addr" "$pid" up
    iperf_run "$name" "$ns" "$addr" "$pid" down
    probe_run "$name" "$ns" "$addr"
  done
  ping_run 10.13.37.1 ping_gw_us
  ping_run 10.13.37.254 ping_loopback_us
done
rss_after=$(rss_kib "$gw_pid")

if ((profile)); then
  for dir in up down; do
    flag=()
    [[ $dir == down ]] && flag=(-R)
    log "profiling the gateway and the tap tool ($dir)"
    timeout $((seconds + 30)) ip netns exec "$gw_dev" iperf3 -c 10.13.37.254 -p $iperf_port \
      -t $((seconds + 2)) "${flag[@]}" >/dev/null 2>&1 &
    iperf_pid=$!
    sleep 1
    timeout $((seconds + 10)) perf record -q -F 999 -g -o "$work/perf-$dir.data" \
      -p "$gw_pid,$tap_pid" -- sleep "$seconds" >/dev/null 2>&1 || true
    wait "$iperf_pid" || true
    # System calls per second of the gateway alone, against what it relays.
    timeout $((seconds + 30)) ip netns exec "$gw_dev" iperf3 -c 10.13.37.254 -p $iperf_port \
      -t 4 -J "${flag[@]}" >"$work/perf-$dir-iperf.json" 2>&1 &
    iperf_pid=$!
    sleep 1
    timeout 10 perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$gw_pid" -- sleep 2 \
      2>"$work/perf-$dir-syscalls.txt" >/dev/null || true
    wait "$iperf_pid" || true
    python3 -c 'import json,sys
bps=json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]
print("iperf3 over the same period: %.0f Mbit/s, %.0f full segments/s" % (bps/1e6, bps/8/1448))' \
      "$work/perf-$dir-iperf.json" >>"$work/perf-$dir-syscalls.txt" 2>/dev/null || true
    perf report -i "$work/perf-$dir.data" --stdio --no-children --comm vexlogw --sort dso \
      2>/dev/null >"$work/perf-$dir-dso.txt" || true
    perf report -i "$work/perf-$dir.data" --stdio --no-children --comm vexlogw \
      --dso vexlogw,libc.so.6,libstdc++.so.6.0.30 --sort dso,sym --percent-limit 0.5 -g none \
      2>/dev/null >"$work/perf-$dir-user.txt" || true
    perf report -i "$work/perf-$dir.data" --stdio --no-children --sort comm,dso,sym \
      --percent-limit 0.7 -g none 2>/dev/null >"$work/perf-$dir-flat.txt" || true
    perf report -i "$work/perf-$dir.data" --stdio --children --comm vexlogw --sort sym \
      --percent-limit 3 -g none 2>/dev/null >"$work/perf-$dir-children.txt" || true
  done
fi

log "memory: $devices devices with 10 connections each"
mem_tools=()
for ((i = 1; i <= devices; i++)); do
  join_device "$tag-d$i" $((100 + i))
  mem_tools+=("$last_pid")
  start "hold-$i" ip netns exec "$tag-d$i" "$probe" hold 10.13.37.254 $probe_port 10 "$limit"
done
for ((i = 1; i <= devices; i++)); do
  wait_for 60 "device $i's connections" grep -q holding "$work/hold-$i.out" || true
done
held=$(grep -l holding "$work"/hold-*.out 2>/dev/null | wc -l)
sleep 1
rss_devices=$(rss_kib "$gw_pid")
tools_rss=0
for pid in "${mem_tools[@]}"; do tools_rss=$((tools_rss + $(rss_kib "$pid"))); done

stem=$(date +%Y-%m-%d)-$(hostname -s)
mkdir -p "$root/bench/results"
out=$root/bench/results/$stem.md
python3 "$root/bench/report.py" "$samples" \
  --meta "date=$(date '+%Y-%m-%d %H:%M %Z')" "host=$(hostname -s)" "kernel=$(uname -r)" \
  "cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo) x $(nproc)" \
  "load=$(cut -d' ' -f1-3 /proc/loadavg)" "reps=$reps" "seconds=$seconds" \
  "slirp4netns=$(slirp4netns --version | head -1)" \
  "pasta=$(dpkg-query -W -f '${Version}' passt 2>/dev/null)" \
  "iperf3=$(iperf3 --version | head -1 | cut -d' ' -f2)" \
  --memory "idle=$rss_idle" "after=$rss_after" "devices=$devices" "held=$held" \
  "with_devices=$rss_devices" "tools=$tools_rss" >"$out"
if ((profile)); then
  for f in "$work"/perf-*.txt; do cp "$f" "$root/bench/results/$stem-$(basename "$f")"; done
fi
cat "$out"
log "written to $out"
