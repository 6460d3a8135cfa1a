#!/usr/bin/env bash
# Times nimbel against a raw pipelined POP3 client on a private Dovecot, and checks every mailbox.
#
#   bench/run.sh [--quick] [--runs N] [--corpus NAME]... [--build DIR] [--nimbel PATH]
#                [--baseline PATH] [--work DIR] [--tmpfs] [--no-netns] [--rtt MS]
#
# As root: runs itself in a new network namespace (only its own loopback), builds nimbel (in
# DIR, default build-bench/) and the bench tools, starts Dovecot from
# tests/support/dovecot/run-dovecot.sh, and for each corpus (many-small, medium, few-large) and
# each mode (keep, delete) alternates runs of the raw client (pipelined, and one command at a
# time: "lockstep") and of nimbel (its screen on /dev/null, and on a pseudo-terminal), restoring
# the mailbox before every run. Prints medians and the ratios to the pipelined raw client;
# writes them to WORK/results.md.
# --baseline times a second nimbel binary in the same runs (an older build, to see a change).
# --tmpfs puts the mail store and every mailbox on a private tmpfs, which takes the disk (its
# noise, and the cost of the fsync before QUIT) out of the figures.
# --rtt MS puts a delay line (bench/delay.cpp) between every client and Dovecot: each byte
# arrives MS/2 later in each direction, no bandwidth limit. Nimbel is timed with
# `pipelining no` and `yes`; with MS above 0 the pseudo-terminal runs are left out.
# --quick (CI): small corpora, 2 runs, 1 s silence probes. Exit status 1 only for
# a mailbox that differs from the raw client's bodies, a wrong server message count, or a failed
# run; timings never fail.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
harness=$root/tests/support/dovecot/run-dovecot.sh
quick=0 runs="" build=$root/build-bench nimbel="" baseline="" work="" netns=1 tmpfs=0 rtt=0
corpora=()

die() {
  echo "bench: $*" >&2
  exit 1
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --corpus) corpora+=("$2"); shift ;;
    --build) build=$2; shift ;;
    --nimbel) nimbel=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    --work) work=$2; shift ;;
    --tmpfs) tmpfs=1 ;;
    --no-netns) netns=0 ;;
    --rtt) rtt=$2; shift ;;
    --inside) netns=2 ;;
    *) die "unknown option $1 (see the head of bench/run.sh)" ;;
  esac
  shift
done
[[ ${#corpora[@]} -gt 0 ]] || corpora=(many-small medium few-large)
[[ -n $runs ]] || runs=$((quick ? 2 : 9))
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive number"
[[ $rtt =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--rtt needs a number of milliseconds"
build=$(mkdir -p "$build" && cd "$build" && pwd)
# Dovecot reads mail as nobody, who must be able to reach the work directory: a checkout
# under a private home (/root) is not reachable, the temporary directory is.
[[ -n $work ]] || work=${TMPDIR:-/tmp}/nimbel-bench

# Into a network namespace of our own, once: Dovecot and both clients see only its loopback.
# A mount namespace too, so that the tmpfs below is ours alone and goes away with us.
if [[ $netns -eq 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "run as root (or pass --no-netns to use the host's loopback)"
  args=(--inside --runs "$runs" --build "$build" --work "$work" --rtt "$rtt")
  [[ $quick -eq 1 ]] && args+=(--quick)
  [[ -n $nimbel ]] && args+=(--nimbel "$nimbel")
  [[ -n $baseline ]] && args+=(--baseline "$baseline")
  [[ $tmpfs -eq 1 ]] && args+=(--tmpfs)
  for c in "${corpora[@]}"; do args+=(--corpus "$c"); done
  exec unshare --net --mount -- bash "$0" "${args[@]}"
fi
[[ $netns -eq 2 ]] && ip link set lo up


# --- building ---------------------------------------------------------------------------------

build_all() {
  if [[ -z $nimbel ]]; then
    if [[ ! -f $build/CMakeCache.txt ]]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" --target nimbel >/dev/null
    nimbel=$build/nimbel
  fi
  nimbel=$(cd "$(dirname "$nimbel")" && pwd)/$(basename "$nimbel")
  [[ -x $nimbel ]] || die "no nimbel binary at $nimbel"
  if [[ -n $baseline ]]; then
    [[ -x $baseline ]] || die "no baseline binary at $baseline"
    baseline=$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")
  fi
  tools=$build/bench-tools
  mkdir -p "$tools"
  local tool
  for tool in rawclient corpus silent measure delay; do
    if [[ ! -x $tools/$tool || $here/$tool.cpp -nt $tools/$tool || $here/listen.h -nt $tools/$tool ]]; then
      "${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -Werror -o "$tools/$tool" "$here/$tool.cpp"
    fi
  done
}

# --- the server and its mailbox ---------------------------------------------------------------

start_server() {
  rm -rf "$work"
  files=$work/files
  mkdir -p "$files"
  chmod 0711 "$work" "$files"
  where="the file system of $work (a disk, unless it is a tmpfs)"
  if [[ $tmpfs -eq 1 ]]; then
    [[ $netns -eq 2 ]] || die "--tmpfs needs the namespaces of a run as root"
    mount -t tmpfs -o mode=0711,size=4g nimbel-bench "$files" || die "no tmpfs on $files"
    where="a private tmpfs"
  fi
  dovecot_dir=$files/dovecot
  port=$("$harness" start "$dovecot_dir" --user nimbel --password secret)
  trap '"$harness" stop "$dovecot_dir" >/dev/null 2>&1 || true' EXIT
  client_port=$port
  [[ $rtt == 0 ]] || start_delay_line
}

# The delay line in front of Dovecot: clients connect to it at $client_port.
start_delay_line() {
  rm -f "$work/delay.port"
  "$tools/delay" "$work/delay.port" "$port" "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" &
  delay_pid=$!
  trap 'kill "$delay_pid" 2>/dev/null || true; "$harness" stop "$dovecot_dir" >/dev/null 2>&1 || true' EXIT
  for _ in $(seq 1 100); do [[ -s $work/delay.port ]] && break; sleep 0.05; done
  [[ -s $work/delay.port ]] || die "the delay line did not start"
  client_port=$(cat "$work/delay.port")
}

# The corpus's messages as the harness lays them into new/, copied once: restoring is then a
# clear and a copy, not four processes per message.
stage() {
  local name=$1 count=$2 size=$3
  local src=$files/corpus/$name
  "$tools/corpus" "$name" "$src" "$count" "$size"
  "$harness" clear "$dovecot_dir"
  "$harness" add "$dovecot_dir" "$src"/*.eml
  rm -rf "$files/stage"
  cp -a "$dovecot_dir/Maildir/new" "$files/stage"
  messages=$count
  bytes=$(cat "$src"/*.eml | wc -c)
}

# Every run starts from the same mailbox, with the last run's files gone and nothing dirty left
# for the kernel to write back while the next one is timed.
restore() {
  rm -f "$files/raw.dump" "$files/nimbel/mail.txt"
  "$harness" clear "$dovecot_dir"
  cp -a "$files/stage/." "$dovecot_dir/Maildir/new/"
  sync -f "$files"
}

# --- one timed run ----------------------------------------------------------------------------

# Runs "$@" under the measure tool: $work/times gets "wall_s cpu_s peak_rss_kib status".
timed() {
  "$tools/measure" "$work/times" "$@"
}

fail() {
  echo "bench: FAIL: $*" >&2
  failures=$((failures + 1))
}

check_count() {
  local who=$1 mode=$2 expected=$messages have
  [[ $mode == delete ]] && expected=0
  have=$("$harness" count "$dovecot_dir")
  [[ $have -eq $expected ]] || fail "$who $mode: the server holds $have messages, not $expected"
}

# run_client fetch|lockstep CORPUS MODE RUN: the raw client, pipelined or one command at a time.
run_client() {
  local kind=$1 corpus=$2 mode=$3 run=$4 dump=$files/raw.dump who="raw client ($1)"
  restore
  if ! timed "$tools/rawclient" "$kind" "$client_port" nimbel secret "$messages" "$mode" "$dump"; then
    fail "$who $mode run $run failed"
    return
  fi
  record "$corpus" "$mode" "$kind" "$run"
  check_count "$who" "$mode"
  "$tools/rawclient" bodies "$dump" "$messages" "$mode" "$files/bodies.new" ||
    fail "$who $mode run $run: the dump does not parse"
  if [[ ! -f $files/bodies ]]; then
    mv "$files/bodies.new" "$files/bodies"
  elif ! cmp -s "$files/bodies" "$files/bodies.new"; then
    fail "$who $mode run $run: bodies differ from the first run's"
  fi
}

# run_nimbel CORPUS MODE RUN [BINARY NAME [tty|pipelined]]: one fetch by nimbel (or by the
# --baseline binary), its screen going to /dev/null, or with "tty" to a pseudo-terminal
# (script(1)); "pipelined" adds `pipelining yes` to its configuration.
run_nimbel() {
  local corpus=$1 mode=$2 run=$3 binary=${4:-$nimbel} who=${5:-nimbel} tty=${6:-}
  local dir=$files/nimbel deleteafter=no status=0 command
  [[ $mode == delete ]] && deleteafter=yes
  mkdir -p "$dir"
  printf 'popserver 127.0.0.1\nport %s\nlogon nimbel\npassword secret\nthefile mail.txt\ndeleteafter %s\n' \
    "$client_port" "$deleteafter" >"$dir/nimbel.cfg"
  if [[ $tty == pipelined ]]; then
    echo "pipelining yes" >>"$dir/nimbel.cfg"
    tty=""
  fi
  restore
  command=("$binary")
  [[ -n $tty ]] && command=(script -q -e -c "$(printf '%q' "$binary")" /dev/null)
  (cd "$dir" && timed "${command[@]}" >/dev/null 2>"$work/nimbel.err") || status=$?
  [[ $status -eq 0 ]] || fail "$who $mode run $run ended with status $status: $(head -c 300 "$work/nimbel.err")"
  record "$corpus" "$mode" "$who" "$run"
  check_count "$who" "$mode"
  if [[ ! -f $files/bodies ]]; then
    fail "$who $mode run $run: no raw bodies to compare with"
  elif ! cmp "$files/bodies" "$dir/mail.txt" >"$work/cmp.out" 2>&1; then
    fail "$who $mode run $run: mailbox differs from the raw client's bodies: $(cat "$work/cmp.out")"
  fi
}

run_baseline() {
  [[ -z $baseline ]] && return
  run_nimbel "$@" "$baseline" baseline
  [[ $rtt == 0 ]] || return 0
  run_nimbel "$@" "$baseline" baseline-tty tty
}

run_nimbel_tty() {
  [[ $rtt == 0 ]] || return 0
  run_nimbel "$@" "$nimbel" tty tty
}

run_nimbel_pipelined() {
  run_nimbel "$@" "$nimbel" pipelined pipelined
}

record() {
  printf '%s %s %s %s %s\n' "$1" "$2" "$3" "$4" "$(cut -d' ' -f1-3 "$work/times")" >>"$work/runs.txt"
}

# --- figures ----------------------------------------------------------------------------------

# median CORPUS MODE TOOL FIELD (4: wall, 5: cpu, 6: rss)
median() {
  awk -v c="$1" -v m="$2" -v t="$3" -v f="$4" '$1 == c && $2 == m && $3 == t { print $(f + 1) }' \
    "$work/runs.txt" | sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "nan"; exit }
      if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# paired_ratio CORPUS MODE TOOL [REFERENCE]: the median over the runs of TOOL's wall time over
# REFERENCE's (default: the pipelined raw client) in the same run; pairs taken side by side
# cancel the machine's drift.
paired_ratio() {
  awk -v c="$1" -v m="$2" -v t="$3" -v ref="${4:-fetch}" '$1 == c && $2 == m && ($3 == t || $3 == ref) {
      w[$4, $3] = $5; runs[$4] = 1 }
    END { for (r in runs) if ((r, t) in w && w[r, ref] > 0) print w[r, t] / w[r, ref] }' \
    "$work/runs.txt" | sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "nan"; exit }
      if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# target CORPUS MODE [pipelined]: the highest ratio to the raw client that meets the goal; "-"
# where there is none (one command at a time behind a delay line).
target() {
  if [[ ${3:-} == pipelined ]]; then
    local key=$1/$2/rtt0
    [[ $rtt == 0 ]] || key=$1/$2/rtt
    case $key in
      many-small/keep/rtt0) echo 1.3 ;;
      many-small/delete/rtt0) echo 1.5 ;;
      medium/keep/rtt0) echo 1.15 ;;
      medium/delete/rtt0) echo 1.2 ;;
      */rtt0) echo 1.1 ;;
      many-small/*) echo 3.0 ;;
      medium/*) echo 1.5 ;;
      *) echo 1.2 ;;
    esac
    return
  fi
  [[ $rtt == 0 ]] || { echo "-"; return; }
  case $1/$2 in
    many-small/keep) echo 1.6 ;;
    many-small/delete) echo 2.0 ;;
    medium/keep) echo 1.15 ;;
    medium/delete) echo 1.2 ;;
    *) echo 1.1 ;;
  esac
}

table_head() {
  echo "| corpus | mode | msgs | MiB | raw s | nimbel s | ratio (target) | pipelined ratio (target) | pipelined RSS MiB | baseline ratio | on a tty ratio | baseline on a tty | lockstep ratio | nimbel / lockstep | raw CPU s | nimbel CPU s | CPU ratio | raw RSS MiB | nimbel RSS MiB | RSS ratio | nimbel msg/s | ratio | nimbel MiB/s | ratio |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
}

table_row() {
  local corpus=$1 mode=$2
  awk -v c="$corpus" -v m="$mode" -v n="$messages" -v b="$bytes" -v tg="$(target "$corpus" "$mode")" \
    -v rw="$(median "$corpus" "$mode" fetch 4)" -v nw="$(median "$corpus" "$mode" nimbel 4)" \
    -v ratio="$(paired_ratio "$corpus" "$mode" nimbel)" \
    -v pr="$(paired_ratio "$corpus" "$mode" pipelined)" -v ptg="$(target "$corpus" "$mode" pipelined)" \
    -v prss="$(median "$corpus" "$mode" pipelined 6)" \
    -v sr="$(paired_ratio "$corpus" "$mode" lockstep)" \
    -v ns="$(paired_ratio "$corpus" "$mode" nimbel lockstep)" \
    -v tr="$(paired_ratio "$corpus" "$mode" tty)" \
    -v btr="$(paired_ratio "$corpus" "$mode" baseline-tty)" -v br="$(paired_ratio "$corpus" "$mode" baseline)" \
    -v rc="$(median "$corpus" "$mode" fetch 5)" -v nc="$(median "$corpus" "$mode" nimbel 5)" \
    -v rr="$(median "$corpus" "$mode" fetch 6)" -v nr="$(median "$corpus" "$mode" nimbel 6)" \
    'function q(a, b) { return b > 0 ? a / b : 0 }
    BEGIN {
      mib = b / 1048576
      mark = tg == "-" || sprintf("%.2f", ratio) + 0 <= tg + 0 ? "" : " MISS"
      pmark = sprintf("%.2f", pr) + 0 <= ptg + 0 ? "" : " MISS"
      printf "| %s | %s | %d | %.1f | %.3f | %.3f | %.2f (%s)%s | %.2f (%s)%s | %.1f%s | %s | %.2f | %s | %.2f | %.2f | %.3f | %.3f | %.2f | %.1f | %.1f%s | %.2f | %.0f | %.2f | %.1f | %.2f |\n",
        c, m, n, mib, rw, nw, ratio, tg, mark, pr, ptg, pmark, prss / 1024, (prss > 8192 ? " MISS" : ""), (br == "nan" ? "-" : sprintf("%.2f", br)), tr, (btr == "nan" ? "-" : sprintf("%.2f", btr)), sr, ns, rc, nc, q(nc, rc), rr / 1024,
        nr / 1024, (nr > 8192 ? " MISS" : ""), q(nr, rr), q(n, nw), q(rw, nw), q(mib, nw), q(rw, nw) }'
}

# --- what waiting costs -----------------------------------------------------------------------

# CPU seconds nimbel spends in SECONDS of waiting on a server that went silent at `where`.
silence_probe() {
  local where=$1 seconds=$2 dir=$files/silent
  mkdir -p "$dir"
  rm -f "$dir/port"
  "$tools/silent" "$dir/port" "$where" $((seconds + 5)) &
  local server=$!
  for _ in $(seq 1 100); do [[ -s $dir/port ]] && break; sleep 0.05; done
  printf 'popserver 127.0.0.1\nport %s\nlogon nimbel\npassword secret\nthefile mail.txt\ndeleteafter no\n' \
    "$(cat "$dir/port")" >"$dir/nimbel.cfg"
  (cd "$dir" && "$tools/measure" "$dir/time.out" --limit "$seconds" "$nimbel" >/dev/null 2>&1) ||
    true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  awk -v w="$where" '{ printf "| %s | %.1f | %.4f |\n", w, $1, $2 }' "$dir/time.out"
}

# --- main -------------------------------------------------------------------------------------

build_all
start_server
failures=0
: >"$work/runs.txt"
results=$work/results.md
{
  echo "nimbel: $nimbel; runs per figure: $runs; medians. Wall-time ratios: the median of each"
  echo "run's time over the pipelined raw client's in the same run; other ratios: of the medians."
  echo "Lockstep: the raw client sending one command at a time, each after the previous reply."
  echo "Mail store and mailboxes: on $where. Round trip: ${rtt} ms (a delay line, no bandwidth limit)."
  echo "Pipelined: nimbel with pipelining yes (Dovecot lists PIPELINING); nimbel: pipelining no."
  echo "On a tty: nimbel painting its screen on a pseudo-terminal (script -c), not /dev/null."
  echo
  table_head
} >"$results"

for corpus in "${corpora[@]}"; do
  case $corpus in
    many-small) count=$((quick ? 300 : 2000)) size=4096 ;;
    medium) count=$((quick ? 30 : 200)) size=102400 ;;
    few-large) count=$((quick ? 2 : 8)) size=$((quick ? 1048576 : 8388608)) ;;
    *) die "unknown corpus $corpus" ;;
  esac
  echo "bench: $corpus: $count messages" >&2
  stage "$corpus" "$count" "$size"
  rm -f "$files/bodies"
  for mode in keep delete; do
    for run in $(seq 1 "$runs"); do
      # Alternate who goes first, so a drift in the machine's speed hits both alike.
      if ((run % 2)); then
        run_client fetch "$corpus" "$mode" "$run"
        run_nimbel "$corpus" "$mode" "$run"
        run_nimbel_pipelined "$corpus" "$mode" "$run"
        run_nimbel_tty "$corpus" "$mode" "$run"
        run_baseline "$corpus" "$mode" "$run"
        run_client lockstep "$corpus" "$mode" "$run"
      else
        run_client lockstep "$corpus" "$mode" "$run"
        run_baseline "$corpus" "$mode" "$run"
        run_nimbel_tty "$corpus" "$mode" "$run"
        run_nimbel_pipelined "$corpus" "$mode" "$run"
        run_nimbel "$corpus" "$mode" "$run"
        run_client fetch "$corpus" "$mode" "$run"
      fi
    done
    table_row "$corpus" "$mode" >>"$results"
  done
done

{
  echo
  echo "CPU time while the server is silent:"
  echo
  echo "| silent at | seconds | nimbel CPU s |"
  echo "|---|---:|---:|"
  probe_seconds=$((quick ? 1 : 5))
  silence_probe greeting "$probe_seconds"
  silence_probe mid-line "$probe_seconds"
} >>"$results"

cat "$results"
if [[ $failures -gt 0 ]]; then
  echo "bench: $failures check(s) failed" >&2
  exit 1
fi
echo "bench: every mailbox matched the raw client's bodies; every server count was right" >&2
