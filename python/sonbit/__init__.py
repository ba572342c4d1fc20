"""sonbit: WAV files into packed 1-bit delta-modulation streams, and back.

A thin layer over the shared library libsonbit (its C API, sonbit/sonbit.h),
through ctypes. Every call maps to one of the library's; a file the library
refuses raises Refused, which carries the outcome, the tool's line and the
reason.

The library is found, in this order, at the path in the environment
variable SONBIT_LIBRARY, beside this module, or where the system keeps its
libraries.
"""

import ctypes
import ctypes.util
import operator
import os
import sys
from array import array

__all__ = ["Refused", "BadArgument", "Header", "Encoded", "convert", "encode", "quality", "decode", "preview_wav", "prepare", "header",
           "version"]



class Refused(Exception):
    """A call the library refused: outcome (its number), name, line, reason."""

    def __init__(self, outcome, line, reason):
        self.outcome = outcome
        self.name = _outcome_name(outcome)
        self.line = line
        self.reason = reason
        super().__init__(line if not reason else f"{line} {reason}")


class BadArgument(Refused, ValueError):
    """A setting out of its range (a gain, an index, an end index no stream
    of the file reaches): a Refused, and a ValueError, whose text is the
    reason alone."""

    def __init__(self, outcome, line, reason):
        super().__init__(outcome, line, reason)
        self.args = (reason,)

    def __str__(self):
        return self.reason


class _Report(ctypes.Structure):
    _fields_ = [("outcome", ctypes.c_int), ("error_number", ctypes.c_int32), ("reason", ctypes.c_char * 512)]


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_size_t), ("capacity", ctypes.c_size_t)]


class _Settings(ctypes.Structure):
    _fields_ = [("pitch", ctypes.c_int32), ("offset", ctypes.c_int32), ("name", ctypes.c_char_p)]


class _HeaderFields(ctypes.Structure):
    _fields_ = [
        ("format_tag", ctypes.c_uint16),
        ("channels", ctypes.c_uint16),
        ("sample_rate", ctypes.c_uint32),
        ("bits_per_sample", ctypes.c_uint16),
        ("format_size", ctypes.c_uint32),
    ]


class _Encoding(ctypes.Structure):
    _fields_ = [
        ("pitch", ctypes.c_int32),
        ("offset", ctypes.c_int32),
        ("name", ctypes.c_char_p),
        ("encoder", ctypes.c_int32),
        ("gain_auto", ctypes.c_int32),
        ("gain_db", ctypes.c_double),
        ("lowpass_hz", ctypes.c_uint32),
        ("start_index", ctypes.c_int32),
        ("end_index", ctypes.c_int32),
        ("loop", ctypes.c_int32),
        ("trim", ctypes.c_int32),
    ]


class _Hearing(ctypes.Structure):
    _fields_ = [
        ("output", ctypes.c_int32),
        ("centre", ctypes.c_int32),
        ("source_middle", ctypes.c_int32),
        ("final_index", ctypes.c_int32),
        ("rate_hz", ctypes.c_double),
    ]


class _EncodedFields(ctypes.Structure):
    _fields_ = [
        ("gain_db", ctypes.c_double),
        ("quality_db", ctypes.c_double),
        ("output_rate", ctypes.c_double),
        ("clipped", ctypes.c_uint64),
        ("trimmed_start", ctypes.c_uint64),
        ("trimmed_end", ctypes.c_uint64),
        ("final_index", ctypes.c_int32),
        ("encoder_used", ctypes.c_int32),
    ]


class Encoded:
    """An encoded stream and what the encoding did: the gain used (the one
    found, for gain="auto"), the measure in dB, the output rate, the target
    samples clipped, the output samples trimmed at either end, the final index."""

    def __init__(self, stream, fields, source_middle=32768):
        self.stream = stream
        self.gain_db = fields.gain_db
        self.quality_db = fields.quality_db
        self.output_rate = fields.output_rate
        self.clipped = fields.clipped
        self.trimmed_start = fields.trimmed_start
        self.trimmed_end = fields.trimmed_end
        self.final_index = fields.final_index
        # "greedy" where the optimal search measured below the greedy stream
        # at the same gain, which is then the one given.
        self.encoder_used = ("greedy", "optimal")[fields.encoder_used]
        # The source level the gain was taken around: its mean with centre.
        self.source_middle = source_middle

    def __repr__(self):
        return (f"Encoded({len(self.stream)} bytes, gain_db={self.gain_db:.2f}, quality_db={self.quality_db:.2f}, "
                f"clipped={self.clipped}, final_index={self.final_index})")


class Header:
    """The header fields at their fixed offsets, and whether the tool takes the file."""

    def __init__(self, fields, outcome, line, reason):
        self.format_tag = fields.format_tag
        self.channels = fields.channels
        self.sample_rate = fields.sample_rate
        self.bits_per_sample = fields.bits_per_sample
        self.format_size = fields.format_size
        self.convertible = outcome == 0
        self.line = line
        self.reason = reason

    def __repr__(self):
        return (
            f"Header(format_tag={self.format_tag}, channels={self.channels}, sample_rate={self.sample_rate}, "
            f"bits_per_sample={self.bits_per_sample}, format_size={self.format_size}, convertible={self.convertible})"
        )


def _load():
    names = []
    if os.environ.get("SONBIT_LIBRARY"):
        names.append(os.environ["SONBIT_LIBRARY"])
    here = os.path.dirname(os.path.abspath(__file__))
    for local in ("libsonbit.so.1", "libsonbit.dylib", "libsonbit.dll", "sonbit.dll"):
        names.append(os.path.join(here, local))
    found = ctypes.util.find_library("sonbit")
    if found:
        names.append(found)
    for name in names:
        if os.path.isabs(name) and not os.path.exists(name):
            continue
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise ImportError("libsonbit not found: install it, or set SONBIT_LIBRARY to its path")


_lib = _load()
_lib.sonbit_version_string.restype = ctypes.c_char_p
_lib.sonbit_outcome_line.restype = ctypes.c_char_p
_lib.sonbit_outcome_line.argtypes = [ctypes.c_int]
_lib.sonbit_convert_to_buffer.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Settings), ctypes.POINTER(_Buffer), ctypes.POINTER(_Report)]
_lib.sonbit_buffer_free.argtypes = [ctypes.POINTER(_Buffer)]
_lib.sonbit_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint16)]
_lib.sonbit_decode.restype = ctypes.c_int32
_lib.sonbit_preview_wav_to_buffer.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.POINTER(_Buffer), ctypes.POINTER(_Report)]
_lib.sonbit_field_offset.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_lib.sonbit_field_offset.restype = ctypes.c_int32
_lib.sonbit_decode_from.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint16)]
_lib.sonbit_decode_from.restype = ctypes.c_int32
_lib.sonbit_preview_wav_to_buffer_from.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_int32, ctypes.POINTER(_Buffer), ctypes.POINTER(_Report)]
_lib.sonbit_prepare.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32, ctypes.c_int, ctypes.POINTER(_Buffer), ctypes.POINTER(_Report)]
_lib.sonbit_read_header.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_HeaderFields), ctypes.POINTER(_Report)]
_lib.sonbit_pitch_from_text.argtypes = [ctypes.c_char_p]
_lib.sonbit_pitch_from_text.restype = ctypes.c_int32
_lib.sonbit_offset_from_text.argtypes = [ctypes.c_char_p]
_lib.sonbit_offset_from_text.restype = ctypes.c_int32
_lib.sonbit_encoding_init.argtypes = [ctypes.POINTER(_Encoding)]
_lib.sonbit_encode.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Encoding), ctypes.POINTER(_Buffer),
    ctypes.POINTER(_EncodedFields), ctypes.POINTER(_Report)]
_lib.sonbit_quality.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Encoding), ctypes.c_char_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_double), ctypes.POINTER(_Report)]
_lib.sonbit_hearing_init.argtypes = [ctypes.POINTER(_Hearing)]
_lib.sonbit_output_from_name.argtypes = [ctypes.c_char_p]
_lib.sonbit_output_from_name.restype = ctypes.c_int32
_lib.sonbit_encode_heard.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Encoding), ctypes.POINTER(_Hearing), ctypes.POINTER(_Buffer),
    ctypes.POINTER(_EncodedFields), ctypes.POINTER(_Report)]
_lib.sonbit_quality_heard.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Encoding), ctypes.POINTER(_Hearing), ctypes.c_char_p,
    ctypes.c_size_t, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(_Report)]


def version():
    """The loaded library's version, "1.2.0"."""
    return _lib.sonbit_version_string().decode()


def _line(outcome):
    return _lib.sonbit_outcome_line(outcome).decode()


_lib.sonbit_outcome_name.restype = ctypes.c_char_p
_lib.sonbit_outcome_name.argtypes = [ctypes.c_int32]


def _outcome_name(outcome):
    """The library's name of an outcome ("read error", ...), "unknown" for
    a number that is none."""
    name = _lib.sonbit_outcome_name(outcome)
    return name.decode() if name is not None else "unknown"


# The outcomes' numbers, found by their names in the library.
_BAD_ARGUMENT = next(n for n in range(64) if _outcome_name(n) == "bad argument")


def _check(outcome, report):
    if outcome != 0:
        kind = BadArgument if outcome == _BAD_ARGUMENT else Refused
        raise kind(outcome, _line(outcome), report.reason.decode("utf-8", "replace"))


def _taken(buffer):
    try:
        return ctypes.string_at(buffer.data, buffer.size) if buffer.size else b""
    finally:
        _lib.sonbit_buffer_free(ctypes.byref(buffer))


_INT32 = (-(2**31), 2**31 - 1)
_UINT32 = (0, 2**32 - 1)


def _integer(value, what, limits):
    """value as an int within the C type's range: TypeError for what is no
    integer, ValueError outside the range (never wrapped)."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    value = operator.index(value)
    low, high = limits
    if not low <= value <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {value}")
    return value


def _flag(value, what):
    """A switch: True or False only, so that "no" or "False" is never
    taken as on; TypeError for anything else."""
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be True or False, not {type(value).__name__}")
    return 1 if value else 0


def _bytes(value, what):
    """The bytes of any bytes-like object (the buffer protocol)."""
    try:
        return memoryview(value).tobytes()
    except TypeError:
        raise TypeError(f"{what} must be bytes-like, not {type(value).__name__}") from None


def _number(value, parse, what="pitch"):
    if isinstance(value, str):
        return parse(value.encode())
    return _integer(value, what, _INT32)


def convert(wav, pitch=100, offset=0, name=None):
    """The stream sonbit writes for a WAV file's bytes. pitch and offset are
    numbers, or texts read as the command line reads them ("x96", "-300")."""
    wav = _bytes(wav, "wav")
    settings = _Settings(
        _number(pitch, _lib.sonbit_pitch_from_text),
        _number(offset, _lib.sonbit_offset_from_text, "offset"),
        name.encode() if name else None,
    )
    buffer, report = _Buffer(), _Report()
    outcome = _lib.sonbit_convert_to_buffer(wav, len(wav), ctypes.byref(settings), ctypes.byref(buffer),
                                            ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return data


def decode(stream, start_index=32):
    """The level (512 + 1024 x index, 0 to 65535) after each bit, as an
    array('H'), for a stream that starts at start_index (0 to 63)."""
    stream = _bytes(stream, "stream")
    start_index = _integer(start_index, "start_index", (0, 63))
    levels = (ctypes.c_uint16 * (8 * len(stream)))()
    _lib.sonbit_decode_from(stream, len(stream), start_index, levels)
    return array("H", bytes(levels))


def preview_wav(stream, rate, start_index=32):
    """The WAV file sonbit-preview writes for a stream at rate samples a
    second, played from start_index (0 to 63)."""
    stream = _bytes(stream, "stream")
    buffer, report = _Buffer(), _Report()
    outcome = _lib.sonbit_preview_wav_to_buffer_from(stream, len(stream), _integer(rate, "rate", _UINT32),
                                                     _integer(start_index, "start_index", (0, 63)),
                                                     ctypes.byref(buffer), ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return data


def prepare(wav, channel=None, normalise=False):
    """A canonical 16-bit mono copy of a WAV file the tool refuses: channel
    picks one (0 the first), None (or -1) mixes them all."""
    wav = _bytes(wav, "wav")
    channel = -1 if channel is None else _integer(channel, "channel", (-1, _INT32[1]))
    buffer, report = _Buffer(), _Report()
    outcome = _lib.sonbit_prepare(wav, len(wav), channel, _flag(normalise, "normalise"),
                                  ctypes.byref(buffer), ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return data


def header(wav):
    """The header fields at their fixed offsets, and whether the tool converts the file."""
    wav = _bytes(wav, "wav")
    fields, report = _HeaderFields(), _Report()
    outcome = _lib.sonbit_read_header(wav, len(wav), ctypes.byref(fields), ctypes.byref(report))
    return Header(fields, outcome, _line(outcome), report.reason.decode("utf-8", "replace"))


def _encoding(pitch, offset, name, encoder, gain, lowpass, start_index, end_index, loop, trim):
    encoding = _Encoding()
    _lib.sonbit_encoding_init(ctypes.byref(encoding))
    encoding.pitch = _number(pitch, _lib.sonbit_pitch_from_text)
    encoding.offset = _number(offset, _lib.sonbit_offset_from_text, "offset")
    encoding.name = name.encode() if name else None
    if encoder not in ("greedy", "optimal"):
        raise ValueError("encoder is 'greedy' or 'optimal'")
    encoding.encoder = 1 if encoder == "optimal" else 0
    encoding.gain_auto = 1 if gain == "auto" else 0
    encoding.gain_db = 0.0 if gain == "auto" else float(gain)
    encoding.lowpass_hz = 0 if lowpass is None else _integer(lowpass, "lowpass", _UINT32)
    encoding.start_index = _integer(start_index, "start_index", _INT32)
    encoding.end_index = -1 if end_index is None else _integer(end_index, "end_index", _INT32)
    encoding.loop = _flag(loop, "loop")
    encoding.trim = _flag(trim, "trim")
    return encoding


def _hearing(output, centre, rate_hz=None):
    hearing = _Hearing()
    _lib.sonbit_hearing_init(ctypes.byref(hearing))
    hearing.output = _lib.sonbit_output_from_name(output.encode()) if isinstance(output, str) else -1
    if hearing.output < 0:
        raise ValueError("output is 'linear' or 'chip'")
    hearing.centre = _flag(centre, "centre")
    if rate_hz is not None:
        if isinstance(rate_hz, bool) or not isinstance(rate_hz, (int, float)):
            raise TypeError("rate_hz is a number of Hz, or None for the PITCH's")
        hearing.rate_hz = float(rate_hz)
    return hearing


def encode(wav, pitch=100, offset=0, encoder="greedy", gain=0.0, lowpass=None, start_index=32, end_index=None,
           loop=False, trim=False, name=None, output="linear", centre=False, rate_hz=None):
    """A stream with the encoder and controls asked for, as an Encoded.
    encoder "greedy" (sonbit's rule: with every control at rest, sonbit's
    bytes) or "optimal" (the least error over the whole sample); gain in dB
    or "auto"; lowpass in Hz or None; end_index None for free; loop ends on
    start_index; trim leaves out leading and trailing silence; output
    "linear" or "chip" (the chip's curve, which the target follows and the
    measure hears); centre takes the gain around the source's mean level;
    rate_hz an exact output rate the source is resampled to at the exact
    ratio of the two rates, in place of the PITCH's (None)."""
    wav = _bytes(wav, "wav")
    encoding = _encoding(pitch, offset, name, encoder, gain, lowpass, start_index, end_index, loop, trim)
    hearing = _hearing(output, centre, rate_hz)
    buffer, fields, report = _Buffer(), _EncodedFields(), _Report()
    outcome = _lib.sonbit_encode_heard(wav, len(wav), ctypes.byref(encoding), ctypes.byref(hearing),
                                       ctypes.byref(buffer), ctypes.byref(fields), ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return Encoded(data, fields, hearing.source_middle)


def quality(wav, stream, pitch=100, start_index=32, trim=False, output="linear", rate_hz=None):
    """How well a stream reproduces the WAV file it was made from, in dB
    (both low-passed at a quarter of the output rate, the decoded, heard on
    the output given, fitted by gain and offset): 0 for a silent source, at
    most 120."""
    wav, stream = _bytes(wav, "wav"), _bytes(stream, "stream")
    encoding = _encoding(pitch, 0, None, "greedy", 0.0, None, start_index, None, False, trim)
    hearing = _hearing(output, False, rate_hz)
    figure, report = ctypes.c_double(), _Report()
    outcome = _lib.sonbit_quality_heard(wav, len(wav), ctypes.byref(encoding), ctypes.byref(hearing), stream,
                                        len(stream), ctypes.byref(figure), ctypes.byref(report))
    _check(outcome, report)
    return figure.value
