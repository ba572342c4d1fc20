#!/usr/bin/env bash
# The encoders on a varied set of sounds from 48 kHz sources, at PITCH 218,
# 145, 109 and 100 (about 22, 33, 44 and 48 kHz): speech in several voices,
# whispered and quiet speech (espeak-ng), plucked strings, square and saw
# leads with vibrato, a drum loop, noise bursts, a sweep, a piano-like chord,
# a single click, a mix (sox), the example and a loud bass line. Each is also resampled to its
# output rate by sox "rate -v" for the independent measure; prints the table
# of bench/encoders.
#
#   bench/quality.sh [DIR] [encoders options]   (files in /tmp/sonbit-quality48)
#
# Then the chip's output (bench/encoders --chip), a quiet recording's
# DC with and without --centre (sonbit-pack's manifests), and the table's
# rates as played at the whole PITCH and with --exact-rate.
#
# Needs the test preset built (it builds bench/encoders), sox and espeak-ng.
# The sounds marked "held out" below were kept out of every tuning decision.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-/tmp/sonbit-quality48}
shift || true
bin=build/test/bench/encoders
[ -x "$bin" ] || { echo "build the test preset first"; exit 1; }
mkdir -p "$dir"
s() { sox -V1 "$@"; }
r=48000
made() { [ -f "$dir/$1.wav" ]; }
speak() { # NAME VOICE TEXT [sox effects]
  local name=$1 voice=$2 text=$3
  shift 3
  made "$name" || {
    espeak-ng -v "$voice" -w "$dir/$name-raw.wav" "$text"
    s "$dir/$name-raw.wav" -r $r -b 16 -c 1 "$dir/$name.wav" "$@"
    rm -f "$dir/$name-raw.wav"
  }
}
line="The quick brown fox jumps over the lazy dog. Sound from one bit a sample."
speak speech-male en-us "$line" norm -1
speak speech-female en-us+f3 "$line" norm -1
speak speech-low en+m7 "Every bit steps the level up or down, never more." norm -1
speak speech-fast en-gb "Pack the samples, place the banks, and play them on the chip." tempo 1.3 norm -1
speak speech-child en+f5 "One, two, three, four, five, six, seven, eight." norm -1
speak whisper en+whisper "$line" norm -1                 # held out
speak speech-quiet en-us "$line" norm -30                # held out
made plucked || {
  s -n -r $r -b 16 -c 1 "$dir/p1.wav" synth 0.6 pluck A3
  s -n -r $r -b 16 -c 1 "$dir/p2.wav" synth 0.6 pluck E4
  s -n -r $r -b 16 -c 1 "$dir/p3.wav" synth 0.9 pluck C4
  s "$dir/p1.wav" "$dir/p2.wav" "$dir/p3.wav" "$dir/plucked.wav" norm -1
}
made square || s -n -r $r -b 16 -c 1 "$dir/square.wav" synth 2 square 440 synth 2 sine fmod 5 0.02 norm -1
made saw || s -n -r $r -b 16 -c 1 "$dir/saw.wav" synth 2 sawtooth 220 synth 2 sine fmod 6 0.02 norm -1  # held out
made drums || {
  s -n -r $r -b 16 -c 1 "$dir/kick.wav" synth 0.25 sine 160-45 fade q 0 0.25 0.2
  s -n -r $r -b 16 -c 1 "$dir/snare.wav" synth 0.25 whitenoise fade q 0 0.25 0.22 vol 0.6
  s -n -r $r -b 16 -c 1 "$dir/hat.wav" synth 0.25 whitenoise highpass 6000 fade q 0 0.25 0.2 vol 0.4
  s "$dir/kick.wav" "$dir/hat.wav" "$dir/snare.wav" "$dir/hat.wav" "$dir/kick.wav" "$dir/kick.wav" \
    "$dir/snare.wav" "$dir/hat.wav" "$dir/drums.wav" norm -1
}
made noise || {
  s -n -r $r -b 16 -c 1 "$dir/burst.wav" synth 0.15 pinknoise fade q 0 0.15 0.14 pad 0 0.25
  s "$dir/burst.wav" "$dir/burst.wav" "$dir/burst.wav" "$dir/noise.wav" norm -1
}
made sweep || s -n -r $r -b 16 -c 1 "$dir/sweep.wav" synth 3 sine 20:10000 norm -3                  # held out
made chord || s -n -r $r -b 16 -c 1 "$dir/chord.wav" synth 2 pluck C3 pluck E3 pluck G3 pluck C4 remix - norm -1
made click || s -n -r $r -b 16 -c 1 "$dir/click.wav" synth 0.0001 square 5000 pad 0.5 0.5 norm -1     # held out
made mix || s -m "$dir/speech-male.wav" "$dir/drums.wav" "$dir/mix.wav" norm -1                        # held out
made example || s examples/example.wav -r $r "$dir/example.wav"
# A loud bass line, up where the chip's curve compresses most.
made bass || s -n -r $r -b 16 -c 1 "$dir/bass.wav" synth 2 sine 55 sine 82.5 remix - tremolo 2 40 norm -1  # held out
args=()
for f in speech-male speech-female speech-low speech-fast speech-child whisper speech-quiet plucked square saw \
         drums noise sweep chord click mix example bass; do
  for p in 218 145 109 100; do
    rate=$(awk -v p=$p 'BEGIN { printf "%.4f", 48000 * 100 / p }')
    ref="$dir/ref/$f-$p.wav"
    mkdir -p "$dir/ref"
    [ -f "$ref" ] || s -D "$dir/$f.wav" -r "$rate" -b 16 "$ref" rate -v
    args+=("$dir/$f.wav" "$p" "$ref")
  done
done
"$bin" "$@" "${args[@]}"

echo
echo "== the chip's output: optimal --gain auto made for a linear output and for the chip, heard through its curve"
"$bin" --chip --held-out whisper,speech-quiet,saw,sweep,click,mix,bass "${args[@]}"

echo
echo "== a source's DC: quiet speech with 0.2% of full scale of DC against the same without (optimal --gain auto)"
made speech-quiet-dc || s "$dir/speech-quiet.wav" "$dir/speech-quiet-dc.wav" dcshift 0.002
pack=build/test/sonbit-pack
qualityOf() { # FILE PITCH [options]: the library's measure from the manifest
  local file=$1 pitch=$2
  shift 2
  local out="$dir/pack-out"
  rm -rf "$out"
  "$pack" -q -p "$pitch" --encoder optimal --gain auto "$@" -o "$out" --json "$out/m.json" "$file"
  sed -n 's/.*"quality": \([-0-9.]*\).*/\1/p' "$out/m.json"
}
for p in 218 145 109 100; do
  clean=$(qualityOf "$dir/speech-quiet.wav" $p)
  shifted=$(qualityOf "$dir/speech-quiet-dc.wav" $p)
  centred=$(qualityOf "$dir/speech-quiet-dc.wav" $p --centre)
  awk -v p=$p -v c="$clean" -v d="$shifted" -v e="$centred" 'BEGIN {
    printf "PITCH %d: without DC %.2f dB; with it %.2f (%+.2f); with it and --centre %.2f (%+.2f, target >= -0.2) %s\n",
      p, c, d, d - c, e, e - c, (e - c >= -0.2 ? "met" : "NOT MET") }'
done

echo
echo "== tuning: a table rate as played, from the stream's length (a minute of tone; 8 samples of it are 0.007 cents)"
for src in 22050 44100 48000 32000; do
  made "tone-$src" || s -n -r $src -b 16 -c 1 "$dir/tone-$src.wav" synth 60 sine 440 vol 0.5
done
playedCents() { # FILE SOURCE_RATE TABLE_HZ [options]: cents from the table's rate
  local file=$1 src=$2 hz=$3
  shift 3
  local out="$dir/pack-out"
  rm -rf "$out"
  "$pack" -q "$@" -o "$out" --json "$out/m.json" "$file"
  local bytes
  bytes=$(sed -n 's/.*"bytes": \([0-9]*\).*/\1/p' "$out/m.json")
  awk -v b="$bytes" -v s="$src" -v h="$hz" 'BEGIN { printf "%.3f", 1200 * log(b * 8 / 60 / h) / log(2) }'
}
worst=0
for src in 22050 44100 48000 32000; do
  for entry in ntsc:15 pal:15 pal:14 ntsc:10 ntsc:3; do
    table=${entry%%:*}; index=${entry##*:}
    hz=$(awk -v t="$table" -v i="$index" 'BEGIN {
      split("428 380 340 320 286 254 226 214 190 160 142 128 106 84 72 54", n); split("398 354 316 298 276 236 210 198 176 148 132 118 98 78 66 50", p)
      printf "%.6f", t == "ntsc" ? 1789773 / n[i + 1] : 1662607 / p[i + 1] }')
    whole=$(playedCents "$dir/tone-$src.wav" $src "$hz" --rate "$entry")
    exact=$(playedCents "$dir/tone-$src.wav" $src "$hz" --rate "$entry" --exact-rate)
    printf '%6d Hz at %-8s the whole PITCH %+8.3f cents; --exact-rate %+7.3f cents\n' $src "$entry" "$whole" "$exact"
    worst=$(awk -v w="$worst" -v e="$exact" 'BEGIN { e = e < 0 ? -e : e; print (e > w ? e : w) }')
  done
done
awk -v w="$worst" 'BEGIN { printf "exact rate: the largest pitch error %.3f cents (target <= 0.1) %s\n", w, (w <= 0.1 ? "met" : "NOT MET") }'
