#!/usr/bin/env bash
# The encoders on a varied set of sounds: speech (espeak-ng), drums, a bass
# line, chords, noise hits (sox) and the example, at 22050 and 44100 Hz;
# prints the table of bench/encoders.
#
#   bench/quality.sh [DIR] [encoders options]   (files in /tmp/sonbit-quality)
#
# Needs the test preset built (it builds bench/encoders), sox and espeak-ng.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-/tmp/sonbit-quality}
shift || true
bin=build/test/bench/encoders
[ -x "$bin" ] || { echo "build the test preset first"; exit 1; }
mkdir -p "$dir"
s() { sox -V1 "$@"; }
for rate in 22050 44100; do
  out=$dir/$rate
  mkdir -p "$out"
  [ -f "$out/speech.wav" ] || {
    espeak-ng -w "$out/speech-raw.wav" "The quick brown fox jumps over the lazy dog. Sound from one bit a sample."
    s "$out/speech-raw.wav" -r "$rate" -b 16 -c 1 "$out/speech.wav" norm -1
  }
  [ -f "$out/drums.wav" ] || {
    s -n -r "$rate" -b 16 -c 1 "$out/kick.wav" synth 0.25 sine 160-45 fade q 0 0.25 0.2
    s -n -r "$rate" -b 16 -c 1 "$out/snare.wav" synth 0.25 whitenoise fade q 0 0.25 0.22 vol 0.6
    s -n -r "$rate" -b 16 -c 1 "$out/hat.wav" synth 0.25 whitenoise highpass 6000 fade q 0 0.25 0.2 vol 0.4
    s "$out/kick.wav" "$out/hat.wav" "$out/snare.wav" "$out/hat.wav" "$out/kick.wav" "$out/kick.wav" \
      "$out/snare.wav" "$out/hat.wav" "$out/drums.wav" norm -1
  }
  [ -f "$out/bass.wav" ] || {
    for note in 55 55 82.41 73.42 65.41 55 98 82.41; do
      s -n -r "$rate" -b 16 -c 1 "$out/bass-$note-$RANDOM.wav" synth 0.3 sawtooth "$note" lowpass 900 fade q 0.005 0.3 0.05
    done
    s "$out"/bass-*.wav "$out/bass.wav" norm -1
    rm -f "$out"/bass-*.wav
  }
  [ -f "$out/chords.wav" ] || {
    s -n -r "$rate" -b 16 -c 3 "$out/c.wav" synth 1 pluck C4 pluck E4 pluck G4
    s -n -r "$rate" -b 16 -c 3 "$out/f.wav" synth 1 pluck F3 pluck A3 pluck C4
    s "$out/c.wav" "$out/f.wav" -c 1 "$out/chords.wav" remix - norm -1
  }
  [ -f "$out/hits.wav" ] || {
    s -n -r "$rate" -b 16 -c 1 "$out/hit.wav" synth 0.2 pinknoise fade q 0 0.2 0.19 pad 0 0.2
    s "$out/hit.wav" "$out/hit.wav" "$out/hit.wav" "$out/hits.wav" norm -1
  }
  [ -f "$out/example.wav" ] || s examples/example.wav -r "$rate" "$out/example.wav"
done
"$bin" "$@" "$dir"/22050/{speech,drums,bass,chords,hits,example}.wav "$dir"/44100/{speech,drums,bass,chords,hits,example}.wav
