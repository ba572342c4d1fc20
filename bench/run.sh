#!/usr/bin/env bash
# Times sonbit against cat on generated WAV files and prints the medians
# and the ratios the conversion is held to.
#
#   bench/run.sh [RUNS] [DIR]     (defaults: 5 runs, files in /tmp/sonbit-bench)
#
# Needs a release build (cmake --preset release && cmake --build --preset release).
# Where sox or ffmpeg are installed, their nearest passes are timed as well.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
dir=${2:-/tmp/sonbit-bench}
bin=build/release
[ -x "$bin/sonbit" ] && [ -x "$bin/wavgen" ] || { echo "build the release preset first"; exit 1; }
mkdir -p "$dir"

# wavgen OUTPUT FRAMES RATE BITS CHANNELS SIGNAL
make_file() {
  [ -f "$dir/$1" ] || "$bin/wavgen" "$dir/$1" "$2" 22050 "$3" "$4" tune
}
make_file m16-256m.wav 134217728 16 1
make_file m16-1g.wav 536870912 16 1
make_file s16-256m.wav 67108864 16 2
make_file m8-256m.wav 268435456 8 1
make_file m24-256m.wav 89478485 24 1
make_file s8-256m.wav 134217728 8 2
make_file s24-256m.wav 44739242 24 2
# The same 64 Mi frames in every layout, for the layout rows that compare
# frame readers rather than file sizes.
for layout in "m16 16 1" "s16 16 2" "m24 24 1" "s24 24 2" "m32 32 1" "s32 32 2"; do
  set -- $layout
  make_file "f64m-$1.wav" 67108864 "$2" "$3"
done

# A minute at 44.1 kHz: the fixed cost of a run, and the page's module.
minute="$dir/minute.wav"
[ -f "$minute" ] || "$bin/wavgen" "$minute" 2646000 44100 16 1 tune

# Median wall time of a command over $runs runs, in seconds with $digits
# decimals. The clock is bash's own (no process is started to read it, which
# would count a millisecond into every run).
digits=3
# once PREP -- COMMAND...: one run's wall time in microseconds, PREP run
# untimed before it. A run that fails is no time: the table stops there.
once() {
  local prep=$1 start end
  shift 2
  $prep
  start=${EPOCHREALTIME/[.,]/}
  "$@" >/dev/null 2>&1 || { echo "bench/run.sh: failed: $*" >&2; return 1; }
  end=${EPOCHREALTIME/[.,]/}
  echo "$(( end - start ))"
}
# The median of microsecond times, in seconds.
middle() {
  printf '%s\n' "$@" | sort -n | awk -v d="$digits" '{ a[NR] = $1 } END { printf "%.*f", d, a[int((NR + 1) / 2)] / 1e6 }'
}
# fresh_median PREP -- COMMAND... runs PREP, untimed, before each run.
fresh_median() {
  local times=() v
  for _ in $(seq "$runs"); do
    v=$(once "$@") || exit 1
    times+=("$v")
  done
  middle "${times[@]}"
}
median() { fresh_median : -- "$@"; }
# pair PREP -- A... ::: PREP -- B...: A and B in turn, $runs times each, their
# medians (in microseconds' precision) in pair_a and pair_b, so that a
# ratio's two sides come from the same minutes of a machine that may be
# running something else.
pair() {
  local a=() b=() ta=() tb=() side=a w v
  for w in "$@"; do
    if [ "$w" = ":::" ]; then
      side=b
    elif [ "$side" = a ]; then
      a+=("$w")
    else
      b+=("$w")
    fi
  done
  for _ in $(seq "$runs"); do
    v=$(once "${a[@]}") || exit 1
    ta+=("$v")
    v=$(once "${b[@]}") || exit 1
    tb+=("$v")
  done
  pair_a=$(digits=6 middle "${ta[@]}")
  pair_b=$(digits=6 middle "${tb[@]}")
}
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

out="$dir/out.pcm"
declare -A t
row() { printf '%-44s %8s s\n' "$1" "$2"; }
ratio() { awk -v a="$2" -v b="$3" -v lim="$4" -v name="$1" \
  'BEGIN { r = a / b; printf "%-44s %8.2fx (target <= %sx) %s\n", name, r, lim, r <= lim ? "met" : "NOT MET" }'; }

echo "== medians of $runs runs"
for f in m16-256m m16-1g; do
  cat "$dir/$f.wav" >/dev/null
  t[cat-$f]=$(median cat "$dir/$f.wav"); row "cat $f" "${t[cat-$f]}"
  for p in 100 150 50 37; do
    t[$f-$p]=$(median "$bin/sonbit" "$dir/$f.wav" $p 0 "$out"); row "sonbit $f pitch $p" "${t[$f-$p]}"
  done
  for o in 300 -300 20000; do
    t[$f-o$o]=$(median "$bin/sonbit" "$dir/$f.wav" 100 $o "$out"); row "sonbit $f pitch 100 offset $o" "${t[$f-o$o]}"
  done
done
for f in s16-256m m8-256m m24-256m s8-256m s24-256m; do
  t[$f]=$(median "$bin/sonbit" "$dir/$f.wav" 100 0 "$out"); row "sonbit $f pitch 100" "${t[$f]}"
done
for f in m16 s16 m24 s24 m32 s32; do
  t[f64m-$f]=$(median "$bin/sonbit" "$dir/f64m-$f.wav" 100 0 "$out"); row "sonbit f64m-$f (64 Mi frames) pitch 100" "${t[f64m-$f]}"
done
for p in 100 150 37; do
  t[minute-$p]=$(digits=4 median "$bin/sonbit" "$minute" $p 0 "$out"); row "sonbit a minute pitch $p" "${t[minute-$p]}"
done
if command -v sox >/dev/null; then
  row "sox m16-1g to raw unsigned 8-bit" "$(median sox "$dir/m16-1g.wav" -t raw -e unsigned -b 8 "$dir/sox.raw")"
  row "sox m16-1g resampled to 2/3 rate" "$(median sox "$dir/m16-1g.wav" "$dir/sox.wav" rate 14700)"
  rm -f "$dir/sox.raw" "$dir/sox.wav"
fi
if command -v ffmpeg >/dev/null; then
  row "ffmpeg m16-1g to raw unsigned 8-bit" "$(median ffmpeg -y -loglevel error -i "$dir/m16-1g.wav" -f u8 -acodec pcm_u8 "$dir/ff.raw")"
  row "ffmpeg m16-1g resampled to 2/3 rate" "$(median ffmpeg -y -loglevel error -i "$dir/m16-1g.wav" -ar 14700 "$dir/ff.wav")"
  rm -f "$dir/ff.raw" "$dir/ff.wav"
fi

echo "== ratios, each from its two commands run in turn"
# Each into its own output: a run that replaces a larger stream than its
# own pays to free it.
sonbit_at() { pair : -- "$bin/sonbit" "$1" "$2" "$3" "$dir/out-a.pcm" ::: : -- "$bin/sonbit" "$1" 100 0 "$out"; }
for f in m16-256m m16-1g; do
  # A gigabyte is held closer: the helper threads take it near cat's speed.
  # (and PITCH 37 and the offsets more closely there).
  limit=4 low=3 offset=2
  [ "$f" = m16-1g ] && limit=2.6 low=2.5 offset=1.6
  ratio "$f pitch 100 / cat" "${t[$f-100]}" "${t[cat-$f]}" "$limit"
  for p in 150 50; do
    sonbit_at "$dir/$f.wav" $p 0
    ratio "$f pitch $p / pitch 100" "$pair_a" "$pair_b" 2
  done
  sonbit_at "$dir/$f.wav" 37 0
  ratio "$f pitch 37 / pitch 100" "$pair_a" "$pair_b" "$low"
  for o in 300 -300 20000; do
    sonbit_at "$dir/$f.wav" 100 $o
    ratio "$f offset $o / offset 0" "$pair_a" "$pair_b" "$offset"
  done
done
# What a run pays before it converts, at a PITCH other than 100.
sonbit_at "$minute" 150 0
ratio "a minute pitch 150 / pitch 100" "$pair_a" "$pair_b" 1.3
sonbit_at "$minute" 37 0
ratio "a minute pitch 37 / pitch 100" "$pair_a" "$pair_b" 2.5
rm -f "$dir/out-a.pcm"
# The same bytes of every layout against 16-bit mono (8-bit mono has twice
# the frames, so twice the output).
for f in s16-256m m8-256m m24-256m s8-256m s24-256m; do ratio "$f / m16-256m" "${t[$f]}" "${t[m16-256m-100]}" 1.3; done
# The same frames: what reading each layout's frames costs beyond 16-bit mono.
for f in s16 m24 m32; do ratio "f64m-$f / f64m-m16 (same frames)" "${t[f64m-$f]}" "${t[f64m-m16]}" 1.6; done
for f in s24 s32; do ratio "f64m-$f / f64m-m16 (same frames)" "${t[f64m-$f]}" "${t[f64m-m16]}" 2.0; done
awk -v s="$(median "$bin/sonbit" "$dir/m16-1g.wav" 100 0 "$out")" -v c="${t[cat-m16-1g]}" \
  'BEGIN { printf "%-44s %8.2f GB/s of WAV input (target >= 2.5)\n", "m16-1g pitch 100 throughput", 1073741868 / s / 1e9 }'

echo "== the 128-bit table (SSE2 here; NEON on arm64) and the portable loops, forced by SONBIT_KERNELS"
# Each case timed again with the best table right before the forced ones,
# so that a ratio's two sides come from the same minute of a busy machine.
# The 128-bit table is held to 1.5x AVX2; the portable loops, for
# processors with no vector unit, are shown beside it and held to nothing.
shown() { awk -v a="$2" -v b="$3" -v name="$1" 'BEGIN { printf "%-44s %8.2fx (shown, not held)\n", name, a / b }'; }
# tables FILE PITCH OFFSET LABEL
tables() {
  local best forced
  best=$(median "$bin/sonbit" "$dir/$1.wav" "$2" "$3" "$out")
  forced=$(SONBIT_KERNELS=sse2 median "$bin/sonbit" "$dir/$1.wav" "$2" "$3" "$out")
  ratio "sse2 $4 / AVX2" "$forced" "$best" 1.5
  forced=$(SONBIT_KERNELS=portable median "$bin/sonbit" "$dir/$1.wav" "$2" "$3" "$out")
  shown "portable $4 / AVX2" "$forced" "$best"
}
for p in 100 150 50 37; do tables m16-256m $p 0 "m16-256m pitch $p"; done
for o in 300 -300 20000; do tables m16-256m 100 $o "m16-256m offset $o"; done
for f in s16-256m m8-256m m24-256m s8-256m s24-256m; do tables $f 100 0 "$f"; done

echo "== start-up: the 88 KB example against true"
# One run is about a millisecond: where perf is installed, its mean wall
# time over 300 runs (it starts each run itself, steadier than a shell
# loop on a busy machine); else the median of 200 runs of the shell loop.
# The stream goes to memory (tmpfs) where there is one, as creating and
# writing a file on disk costs what cp pays as well; both are shown.
if command -v perf >/dev/null && perf stat -r 1 true >/dev/null 2>&1; then
  quick() {
    perf stat -r 300 "$@" 2>&1 >/dev/null | awk '/seconds time elapsed/ { printf "%.6f", $1 }'
  }
else
  quick() { runs=200 digits=6 median "$@"; }
fi
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=$dir
# Five rounds of the two in turn; the median round of each.
quick_true=() quick_example=()
for _ in 1 2 3 4 5; do
  quick_true+=("$(quick "$(type -P true)")")
  quick_example+=("$(quick "$bin/sonbit" examples/example.wav 100 0 "$shm/sonbit-bench.pcm")")
done
t[true]=$(printf '%s\n' "${quick_true[@]}" | sort -g | sed -n 3p); row "true (the program)" "${t[true]}"
t[example]=$(printf '%s\n' "${quick_example[@]}" | sort -g | sed -n 3p)
row "sonbit example.wav 100, to $shm" "${t[example]}"
row "sonbit example.wav 100, to $dir" "$(quick "$bin/sonbit" examples/example.wav 100 0 "$out")"
row "cp example.wav, to $dir" "$(quick cp examples/example.wav "$dir/copy.wav")"
rm -f "$shm/sonbit-bench.pcm" "$dir/copy.wav"
ratio "sonbit on 88 KB / true" "${t[example]}" "${t[true]}" 1.25
peak=$(peak_kb "$bin/sonbit" examples/example.wav 100 0 "$out")
printf '%-44s %8s KB, file %s KB, over by %s KB (target <= 2048)\n' "sonbit example.wav peak memory" "$peak" \
  "$(( $(stat -c %s examples/example.wav) / 1024 ))" "$(( peak - $(stat -c %s examples/example.wav) / 1024 ))"

echo "== many small files: sonbit-pack against a run of sonbit each"
# 1000 files of 88 KB, as a game's samples are.
small="$dir/small"
if [ ! -f "$small/s999.wav" ]; then
  mkdir -p "$small"
  for i in $(seq 0 999); do cp examples/example.wav "$small/s$i.wav"; done
fi
each() { for i in $(seq 0 999); do "$bin/sonbit" "$small/s$i.wav" 100 0 "$small/s$i.pcm" >/dev/null; done; }
t[each]=$(median each); row "1000 runs of sonbit" "${t[each]}"
t[pack1]=$(median "$bin/sonbit-pack" -q -j 1 -o "$small/out" "$small"/s*.wav); row "sonbit-pack --jobs 1, 1000 files" "${t[pack1]}"
cores=$(nproc)
t[packn]=$(median "$bin/sonbit-pack" -q -j "$cores" -o "$small/out" "$small"/s*.wav)
row "sonbit-pack --jobs $cores, 1000 files" "${t[packn]}"
ratio "sonbit-pack --jobs 1 / 1000 runs of sonbit" "${t[pack1]}" "${t[each]}" 0.3
# Into an empty folder each time (the runs above find their outputs holding
# their bytes already, and only touch them).
no_outputs() { rm -rf "$small/out"; }
t[pack1-fresh]=$(fresh_median no_outputs -- "$bin/sonbit-pack" -q -j 1 -o "$small/out" "$small"/s*.wav)
row "sonbit-pack --jobs 1, 1000 files, new outputs" "${t[pack1-fresh]}"
t[pack4-fresh]=$(fresh_median no_outputs -- "$bin/sonbit-pack" -q -j 4 -o "$small/out" "$small"/s*.wav)
row "sonbit-pack --jobs 4, 1000 files, new outputs" "${t[pack4-fresh]}"
ratio "new outputs: --jobs 1 / 1000 runs of sonbit" "${t[pack1-fresh]}" "${t[each]}" 0.10
ratio "new outputs: --jobs 4 / --jobs 1" "${t[pack4-fresh]}" "${t[pack1-fresh]}" 0.40

echo "== the optimal encoder (sonbit-pack), a ten-minute 44.1 kHz file"
ten="$dir/ten-minutes.wav"
[ -f "$ten" ] || "$bin/wavgen" "$ten" 26460000 44100 16 1 tune
# sonbit's own bytes through sonbit-pack (no gain), into a new file each time.
no_stream() { rm -f "$dir/pack/ten-minutes.pcm" "$dir/pack/ten_minutes.pcm"; }
# New outputs on both sides, then outputs there on both; the two runs of a
# pair of sonbit-pack each into its own folder, so that each finds its own
# stream there, as a build run again does.
no_out() { rm -f "$out"; }
pair no_stream -- "$bin/sonbit-pack" -q -o "$dir/pack" "$ten" ::: no_out -- "$bin/sonbit" "$ten" 100 0 "$out"
t[ten-pack]=$pair_a t[ten-sonbit]=$pair_b
row "sonbit, the same file" "${t[ten-sonbit]}"
row "sonbit-pack, no gain" "${t[ten-pack]}"
ratio "sonbit-pack, no gain / sonbit" "${t[ten-pack]}" "${t[ten-sonbit]}" 1.15
pair : -- "$bin/sonbit-pack" -q -o "$dir/pack" "$ten" ::: : -- "$bin/sonbit" "$ten" 100 0 "$out"
t[ten-there]=$pair_a
row "sonbit-pack, no gain, the output there" "${t[ten-there]}"
ratio "sonbit-pack, the output there / sonbit" "${t[ten-there]}" "$pair_b" 1.15
# (Both find their stream there from their first run on.)
"$bin/sonbit-pack" -q --gain -6 -o "$dir/pack-b" "$ten"
pair : -- "$bin/sonbit-pack" -q --gain -6 -o "$dir/pack-b" "$ten" ::: : -- "$bin/sonbit-pack" -q -o "$dir/pack" "$ten"
t[ten-greedy]=$pair_a
row "greedy, --gain -6" "${t[ten-greedy]}"
ratio "greedy with a gain / without" "${t[ten-greedy]}" "$pair_b" 2
awk -v s="${t[ten-greedy]}" 'BEGIN { printf "%-44s %8.1f million samples a second (target >= 40)\n", "greedy with a gain", 26460000 / s / 1e6 }'
pair : -- "$bin/sonbit-pack" -q --encoder optimal --gain auto -o "$dir/pack-b" "$ten" ::: \
  : -- "$bin/sonbit-pack" -q --encoder optimal --gain -6 -o "$dir/pack" "$ten"
t[ten-auto]=$pair_a t[ten-optimal]=$pair_b
row "optimal, --gain -6" "${t[ten-optimal]}"
awk -v s="${t[ten-optimal]}" 'BEGIN { printf "%-44s %8.1f million samples a second (target >= 14)\n", "optimal", 26460000 / s / 1e6 }'
row "optimal, --gain auto" "${t[ten-auto]}"
ratio "optimal: --gain auto / --gain -6" "${t[ten-auto]}" "${t[ten-optimal]}" 2.5
# On the cores given: one, and four where there are four (the first ones of
# the CPU set this runs under).
cpus=($(taskset -pc $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (c = $1; c <= $2; ++c) print c; else print $1 }'))
if command -v taskset >/dev/null && [ "${#cpus[@]}" -ge 1 ]; then
  if [ "${#cpus[@]}" -ge 4 ]; then
    four=$(IFS=,; echo "${cpus[*]:0:4}")
    pair : -- taskset -c "${cpus[0]}" "$bin/sonbit-pack" -q --encoder optimal --gain -6 -o "$dir/pack" "$ten" ::: \
      : -- taskset -c "$four" "$bin/sonbit-pack" -q --encoder optimal --gain -6 -o "$dir/pack" "$ten"
    t[ten-one]=$pair_a t[ten-four]=$pair_b
  else
    t[ten-one]=$(median taskset -c "${cpus[0]}" "$bin/sonbit-pack" -q --encoder optimal --gain -6 -o "$dir/pack" "$ten")
  fi
  row "optimal, --gain -6, one core" "${t[ten-one]}"
  awk -v s="${t[ten-one]}" 'BEGIN { printf "%-44s %8.1f million samples a second (target >= 20)\n", "optimal, one core", 26460000 / s / 1e6 }'
  t[ten-chip]=$(median taskset -c "${cpus[0]}" "$bin/sonbit-pack" -q --encoder optimal --gain -6 --output chip --centre \
    -o "$dir/pack" "$ten")
  row "optimal, --output chip --centre, one core" "${t[ten-chip]}"
  awk -v s="${t[ten-chip]}" 'BEGIN { printf "%-44s %8.1f million samples a second (target >= 10)\n", "optimal with the chip model, one core", 26460000 / s / 1e6 }'
  if [ "${#cpus[@]}" -ge 4 ]; then
    row "optimal, --gain -6, four cores" "${t[ten-four]}"
    awk -v a="${t[ten-one]}" -v b="${t[ten-four]}" 'BEGIN { r = a / b;
      printf "%-44s %8.2fx (target >= 2.5x) %s\n", "optimal: one core / four cores", r, (r >= 2.5 ? "met" : "NOT MET") }'
  else
    echo "optimal on four cores: skipped, ${#cpus[@]} given"
  fi
fi
if [ -f build/web/npm/sonbit.js ] && command -v node >/dev/null; then
  # The npm package's module (WebAssembly with SIMD128), as the page runs it.
  node --input-type=module -e "
    const { encode } = await import('$PWD/build/web/npm/sonbit.js');
    const wav = (await import('node:fs')).readFileSync('$minute');
    for (const encoder of ['greedy', 'optimal']) {
      const times = [];
      for (let i = 0; i < 3; ++i) { const t0 = performance.now(); encode(wav, { encoder, gain: -6 }); times.push(performance.now() - t0); }
      times.sort((a, b) => a - b);
      console.log(('wasm ' + encoder + ', a minute').padEnd(44), (2646000 / times[1] / 1000).toFixed(1).padStart(8),
        'million samples a second' + (encoder === 'optimal' ? ' (target >= 3)' : ''));
    }"
fi

echo "== the page's module: wasm SIMD128 against wasm without SIMD, in Node, a minute at 44.1 kHz"
# The scalar module is built here, beside the page's (build/web).
if [ -f build/web/npm/sonbit.js ] && command -v node >/dev/null && command -v emcmake >/dev/null; then
  if [ ! -f build/web-scalar/npm/sonbit.js ]; then
    # (emscripten's optimizer finds Debian's acorn through NODE_PATH, which
    # the web preset sets for its own build steps only.)
    cmake --preset web -B build/web-scalar -DSONBIT_SCALAR_ONLY=ON >/dev/null &&
      NODE_PATH=${NODE_PATH:-/usr/share/nodejs} cmake --build build/web-scalar >/dev/null
  fi
  node --input-type=module -e "
    const wav = (await import('node:fs')).readFileSync('$minute');
    const ms = {};
    for (const build of ['web', 'web-scalar']) {
      const { convert } = await import('$PWD/build/' + build + '/npm/sonbit.js');
      for (const pitch of [100, 37]) {
        const times = [];
        for (let i = 0; i < 5; ++i) { const t0 = performance.now(); convert(wav, pitch, 0); times.push(performance.now() - t0); }
        times.sort((a, b) => a - b);
        ms[build + pitch] = times[2];
        console.log(('wasm ' + (build === 'web' ? 'SIMD128' : 'scalar') + ' pitch ' + pitch).padEnd(44),
          (times[2] / 1000).toFixed(3).padStart(8), 's');
      }
    }
    for (const pitch of [100, 37]) {
      const r = ms['web-scalar' + pitch] / ms['web' + pitch];
      console.log(('wasm scalar / SIMD128 pitch ' + pitch).padEnd(44), r.toFixed(2).padStart(8) + 'x (target >= 2.5x)',
        r >= 2.5 ? 'met' : 'NOT MET');
    }"
fi

echo "== peak memory"
# over LABEL LIMIT_KB FILE COMMAND...: the peak beyond the file.
over() {
  local label=$1 limit=$2 size_kb peak
  size_kb=$(( $(stat -c %s "$3") / 1024 ))
  shift 3
  peak=$(peak_kb "$@")
  printf '%-44s %8s KB, file %s KB, over by %s KB (target <= %s) %s\n' "$label" "$peak" "$size_kb" \
    "$(( peak - size_kb ))" "$limit" "$([ $(( peak - size_kb )) -le "$limit" ] && echo met || echo NOT MET)"
}
for f in m16-256m m16-1g; do
  for run in "100 0" "150 0" "37 0" "100 300"; do
    set -- $run
    over "sonbit $f pitch $1 offset $2" 8192 "$dir/$f.wav" "$bin/sonbit" "$dir/$f.wav" "$1" "$2" "$out"
  done
done
# The encoders through sonbit-pack, a ten-minute file: beyond the file and
# what any run of the program holds (its run without a gain).
size_kb=$(( $(stat -c %s "$ten") / 1024 ))
for args in "--gain -6" "--encoder optimal --gain -6" "--encoder optimal --gain auto"; do
  # shellcheck disable=SC2086
  peak=$(peak_kb "$bin/sonbit-pack" -q $args -o "$dir/pack" "$ten")
  limit=$([ "$args" = "--gain -6" ] && echo 8192 || echo 65536)
  printf '%-44s %8s KB, file %s KB, over by %s KB (target <= %s)\n' "sonbit-pack $args" "$peak" "$size_kb" \
    "$(( peak - size_kb ))" "$limit"
done
# A gigabyte through both encoders: the stream, an eighth of the samples,
# is 64 MiB of it.
big="$dir/m16-1g.wav"
over "sonbit-pack, no gain, m16-1g" 8192 "$big" "$bin/sonbit-pack" -q -o "$dir/pack" "$big"
over "sonbit-pack --gain -6, m16-1g" 8192 "$big" "$bin/sonbit-pack" -q --gain -6 -o "$dir/pack" "$big"
over "sonbit-pack --encoder optimal --gain -6, m16-1g" 65536 "$big" \
  "$bin/sonbit-pack" -q --encoder optimal --gain -6 -o "$dir/pack" "$big"
"$bin/sonbit-pack" -q --gain -6 -o "$dir/pack-b" "$big"
pair : -- "$bin/sonbit-pack" -q --gain -6 -o "$dir/pack-b" "$big" ::: : -- "$bin/sonbit-pack" -q -o "$dir/pack" "$big"
t[big-greedy]=$pair_a t[big-pack]=$pair_b
row "sonbit-pack, no gain, m16-1g" "${t[big-pack]}"
row "greedy, --gain -6, m16-1g" "${t[big-greedy]}"
ratio "m16-1g: greedy with a gain / without" "${t[big-greedy]}" "${t[big-pack]}" 2
rm -f "$dir"/pack/m16_1g.pcm "$dir"/pack/m16-1g.pcm "$dir"/pack-b/m16_1g.pcm

echo "== threads under a CPU set: the most at once, the main thread with them"
# strace follows every thread; a thread counts from its clone to its exit.
most_threads() {
  strace -f -qq -e trace=clone,clone3,exit -o "$dir/threads.txt" taskset -c "$1" "${@:2}" >/dev/null 2>&1 || true
  awk '/clone3?\(/ && / = [0-9]+$/ { if (++alive > most) most = alive } /exit\(/ && !/exit_group/ { --alive }
    END { print most + 1 }' "$dir/threads.txt"
}
if command -v strace >/dev/null && command -v taskset >/dev/null && [ "${#cpus[@]}" -ge 2 ]; then
  for n in 2 4; do
    [ "${#cpus[@]}" -ge "$n" ] || continue
    set=$(IFS=,; echo "${cpus[*]:0:$n}")
    for run in "sonbit m16-1g|$bin/sonbit $big 100 0 $out" \
      "sonbit-pack optimal, ten minutes|$bin/sonbit-pack -q --encoder optimal --gain -6 -o $dir/pack $ten" \
      "sonbit-pack, 1000 files|$bin/sonbit-pack -q -o $small/out $(echo "$small"/s*.wav)"; do
      # shellcheck disable=SC2086
      most=$(most_threads "$set" ${run#*|})
      printf '%-44s %8s (target <= %s) %s\n' "${run%%|*} on $n cores" "$most" "$n" "$([ "$most" -le "$n" ] && echo met || echo NOT MET)"
    done
  done
  rm -f "$dir/threads.txt"
else
  echo "threads: skipped (needs strace, taskset and two cores)"
fi
