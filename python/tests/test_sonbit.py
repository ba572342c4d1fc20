"""The Python module against the committed digests of the command line's
streams, and its refusals. Run with SONBIT_LIBRARY naming the built library
and SONBIT_SOURCE the source tree."""

import contextlib
import ctypes
import hashlib
import io
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import sonbit  # noqa: E402

SOURCE = os.environ.get("SONBIT_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def canonical(channels, bits, samples, rate=22050):
    block = channels * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, bits) +
            b"data" + struct.pack("<I", len(samples)) + bytes(samples))


def generated(channels, bits):
    """The digest list's generated files: a triangle with a little noise."""
    samples = bytearray()
    noise = 12345
    for frame in range(1500):
        for channel in range(channels):
            phase = (frame + 37 * channel) % 400
            triangle = (phase if phase < 200 else 400 - phase) * 300 - 30000
            noise = (noise * 1664525 + 1013904223) & 0xFFFFFFFF
            level = triangle + (noise >> 24) * 8 - 1024
            word = level & 0xFFFF
            if bits == 8:
                samples.append((word >> 8) ^ 0x80)
                continue
            if bits == 24:
                samples.append((noise >> 16) & 0xFF)
            samples += bytes((word & 0xFF, word >> 8))
    return canonical(channels, bits, samples)


def inputs():
    with open(os.path.join(SOURCE, "examples", "example.wav"), "rb") as f:
        files = {"example.wav": f.read()}
    for channels, layout in ((1, "mono"), (2, "stereo")):
        for bits in (8, 16, 24):
            files[f"{layout}{bits}.wav"] = generated(channels, bits)
    return files


class Digests(unittest.TestCase):
    def test_streams_and_previews_equal_the_command_lines(self):
        files = inputs()
        checked = 0
        with open(os.path.join(SOURCE, "tests", "digests.txt")) as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                digest, run = line.rstrip("\n").split("  ", 1)
                words = run.split()
                # PITCH and OFFSET as the command line's texts, and as numbers.
                stream = sonbit.convert(files[words[0]], words[1], words[2])
                self.assertEqual(stream, sonbit.convert(files[words[0]], int(words[1]), int(words[2])))
                got = stream if len(words) == 3 else sonbit.preview_wav(stream, int(words[4]))
                self.assertEqual(hashlib.sha256(got).hexdigest(), digest, run)
                checked += 1
        self.assertGreater(checked, 0)


    def test_encoded_streams_equal_the_committed_ones(self):
        # tests/encoded-digests.txt: INPUT PITCH OFFSET KEY=VALUE... = QUALITY GAIN
        files = inputs()
        checked = 0
        with open(os.path.join(SOURCE, "tests", "encoded-digests.txt")) as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                digest, run = line.rstrip("\n").split("  ", 1)
                what, figures = run.split(" = ")
                words = what.split()
                keys = dict(word.split("=", 1) for word in words[3:])
                gain = keys.get("gain", "0")
                made = sonbit.encode(
                    files[words[0]], words[1], words[2], encoder=keys.get("encoder", "greedy"),
                    gain=gain if gain == "auto" else float(gain),
                    lowpass=int(keys["lowpass"]) if "lowpass" in keys else None,
                    start_index=int(keys.get("start-index", 32)),
                    end_index=int(keys["end-index"]) if "end-index" in keys else None,
                    loop=keys.get("loop") == "yes", trim=keys.get("trim") == "yes",
                    output=keys.get("output", "linear"), centre=keys.get("centre") == "yes",
                    rate_hz=float(keys["rate"]) if keys.get("exact-rate") == "yes" else None)
                self.assertEqual(hashlib.sha256(made.stream).hexdigest(), digest, run)
                self.assertEqual(f"{made.quality_db:.2f} {made.gain_db:.2f}", figures, run)
                checked += 1
        self.assertGreater(checked, 0)


class Encoders(unittest.TestCase):
    def test_greedy_at_rest_is_sonbits_own_and_the_measure_agrees(self):
        wav = inputs()["example.wav"]
        made = sonbit.encode(wav, 150, -3)
        self.assertEqual(made.stream, sonbit.convert(wav, 150, -3))
        self.assertEqual(sonbit.quality(wav, made.stream, pitch=150), made.quality_db)
        optimal = sonbit.encode(wav, encoder="optimal", gain="auto")
        self.assertGreater(optimal.quality_db, sonbit.encode(wav, gain="auto").quality_db)
        looped = sonbit.encode(wav, encoder="optimal", loop=True, start_index=20)
        self.assertEqual(looped.final_index, 20)
        with self.assertRaises(sonbit.Refused) as caught:
            sonbit.encode(wav, end_index=33)
        self.assertEqual(caught.exception.name, "bad argument")
        self.assertIn("same parity", caught.exception.reason)
        with self.assertRaises(ValueError):
            sonbit.encode(wav, encoder="best")


class Calls(unittest.TestCase):
    def test_decode_follows_the_index(self):
        # 0x0F: four steps up from 32, then four down.
        levels = sonbit.decode(b"\x0f")
        self.assertEqual(list(levels), [512 + 1024 * i for i in (33, 34, 35, 36, 35, 34, 33, 32)])
        self.assertEqual(len(sonbit.decode(b"")), 0)

    def test_a_refused_file_says_why(self):
        with self.assertRaises(sonbit.Refused) as caught:
            sonbit.convert(b"ID3\x03" + bytes(100))
        self.assertEqual(caught.exception.line, "THIS IS NOT A .WAV FILE!")
        self.assertEqual(caught.exception.name, "not a WAV file")
        self.assertIn('bytes 0-3 are "ID3\\x03"', caught.exception.reason)
        floating = bytearray(canonical(1, 32, bytes(400)))
        floating[20] = 3
        with self.assertRaises(sonbit.Refused) as caught:
            sonbit.convert(bytes(floating), name="f.wav")
        self.assertEqual(caught.exception.line, "FILE FORMAT ERROR!")
        self.assertIn("sox f.wav", caught.exception.reason)
        with self.assertRaises(sonbit.Refused) as caught:
            sonbit.preview_wav(b"\x00", 0)
        self.assertEqual(caught.exception.line, "RATE ERROR!")

    def test_prepare_makes_a_file_that_converts(self):
        # A float file, refused as it is, converts once prepared.
        floating = bytearray(b"RIFF" + struct.pack("<I", 36 + 400) + b"WAVEfmt " +
                             struct.pack("<IHHIIHH", 16, 3, 1, 8000, 32000, 4, 32) + b"data" + struct.pack("<I", 400))
        floating += b"".join(struct.pack("<f", (i % 50) / 50.0 - 0.5) for i in range(100))
        header = sonbit.header(bytes(floating))
        self.assertEqual((header.format_tag, header.channels, header.sample_rate, header.bits_per_sample),
                         (3, 1, 8000, 32))
        self.assertFalse(header.convertible)
        copy = sonbit.prepare(bytes(floating))
        self.assertTrue(sonbit.header(copy).convertible)
        self.assertEqual(len(sonbit.convert(copy)), 100 // 8)
        with self.assertRaises(sonbit.Refused):
            sonbit.prepare(b"not a wav file at all")

    def test_the_readme_example(self):
        # The Python example of docs/library.md, as the page shows it, in a folder
        # with the example file: its stream and preview are the committed ones.
        with open(os.path.join(SOURCE, "docs", "library.md")) as f:
            readme = f.read()
        start = readme.index("```python\n") + len("```python\n")
        program = readme[start:readme.index("\n```", start)]
        digests = {}
        with open(os.path.join(SOURCE, "tests", "digests.txt")) as f:
            for line in f:
                if not line.startswith("#") and "  " in line:
                    digest, run = line.rstrip("\n").split("  ", 1)
                    digests[run] = digest
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(SOURCE, "examples", "example.wav"), folder)
            here = os.getcwd()
            os.chdir(folder)
            try:
                with contextlib.redirect_stdout(io.StringIO()) as printed:
                    exec(compile(program, "docs/library.md", "exec"), {})
                with open("example.pcm", "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digests["example.wav 150 -3"])
                with open("example-preview.wav", "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                                     digests["example.wav 150 -3 preview 14700"])
            finally:
                os.chdir(here)
        self.assertIn("FILE READ ERROR! file of 14 bytes", printed.getvalue())

    def test_hostile_arguments_are_refused_not_wrapped(self):
        wav = canonical(1, 16, bytes(400))
        cases = [
            (lambda: sonbit.convert(wav, pitch=2**32 + 100), ValueError),
            (lambda: sonbit.convert(wav, offset=-(2**31) - 1), ValueError),
            (lambda: sonbit.convert(wav, pitch=1.5), TypeError),
            (lambda: sonbit.convert(5), TypeError),
            # Switches take True or False: "no" is no False.
            (lambda: sonbit.encode(wav, loop="no"), TypeError),
            (lambda: sonbit.encode(wav, trim="False"), TypeError),
            (lambda: sonbit.encode(wav, loop=1), TypeError),
            (lambda: sonbit.prepare(wav, normalise="yes"), TypeError),
            (lambda: sonbit.convert("x.wav"), TypeError),
            (lambda: sonbit.prepare(wav, channel=2**32), ValueError),
            (lambda: sonbit.prepare(wav, channel=-2), ValueError),
            (lambda: sonbit.preview_wav(b"\xaa", -1), ValueError),
            (lambda: sonbit.encode(wav, start_index=2**40), ValueError),
            (lambda: sonbit.encode(wav, lowpass=-1), ValueError),
            (lambda: sonbit.decode(None), TypeError),
        ]
        for call, error in cases:
            with self.assertRaises(error):
                call()
        # The library's own refusals: NaN and out-of-range gains.
        for gain in (float("nan"), float("inf"), 99):
            with self.assertRaises(ValueError) as caught:
                sonbit.encode(wav, gain=gain)
            self.assertIsInstance(caught.exception, sonbit.Refused)
            self.assertEqual(caught.exception.outcome, 9)
            self.assertEqual(str(caught.exception), "a gain from -60 to 60 dB")
        for settings in ({"start_index": 99}, {"end_index": 33}, {"end_index": 0, "trim": True}):
            with self.assertRaises(ValueError) as caught:
                sonbit.encode(wav, **settings)
            self.assertNotIn("FILE READ ERROR", str(caught.exception))
        # Any bytes-like object is its bytes.
        self.assertEqual(sonbit.convert(memoryview(bytearray(wav))), sonbit.convert(wav))
        self.assertEqual(sonbit.prepare(wav, channel=-1), sonbit.prepare(wav))

    def test_the_mirrored_records_lie_as_the_librarys(self):
        records = {"sonbit_buffer": sonbit._Buffer, "sonbit_report": sonbit._Report,
                   "sonbit_settings": sonbit._Settings, "sonbit_header": sonbit._HeaderFields,
                   "sonbit_encoding": sonbit._Encoding, "sonbit_encoded": sonbit._EncodedFields,
                   "sonbit_hearing": sonbit._Hearing}
        offset = sonbit._lib.sonbit_field_offset
        for record, mirror in records.items():
            self.assertEqual(offset(record.encode(), None), ctypes.sizeof(mirror), record)
            for field, _ in mirror._fields_:
                self.assertEqual(offset(record.encode(), field.encode()), getattr(mirror, field).offset,
                                 f"{record}.{field}")
        self.assertEqual(offset(b"sonbit_encoding", b"no_such_field"), -1)

    def test_version(self):
        self.assertEqual(sonbit.version(), "1.2.0")


if __name__ == "__main__":
    unittest.main()
