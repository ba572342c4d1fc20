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
import os
import sys
from array import array

__all__ = ["Refused", "Header", "convert", "decode", "preview_wav", "prepare", "header", "version"]

_OUTCOMES = {
    0: "converted",
    1: "cannot open",
    2: "read error",
    3: "not a WAV file",
    4: "format error",
    5: "write error",
    6: "no memory",
    7: "too large",
    8: "rate error",
    9: "bad argument",
}


class Refused(Exception):
    """A call the library refused: outcome (its number), name, line, reason."""

    def __init__(self, outcome, line, reason):
        self.outcome = outcome
        self.name = _OUTCOMES.get(outcome, "unknown")
        self.line = line
        self.reason = reason
        super().__init__(line if not reason else f"{line} {reason}")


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
_lib.sonbit_prepare.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32, ctypes.c_int, ctypes.POINTER(_Buffer), ctypes.POINTER(_Report)]
_lib.sonbit_read_header.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_HeaderFields), ctypes.POINTER(_Report)]
_lib.sonbit_pitch_from_text.argtypes = [ctypes.c_char_p]
_lib.sonbit_pitch_from_text.restype = ctypes.c_int32
_lib.sonbit_offset_from_text.argtypes = [ctypes.c_char_p]
_lib.sonbit_offset_from_text.restype = ctypes.c_int32


def version():
    """The loaded library's version, "1.2.0"."""
    return _lib.sonbit_version_string().decode()


def _line(outcome):
    return _lib.sonbit_outcome_line(outcome).decode()


def _check(outcome, report):
    if outcome != 0:
        raise Refused(outcome, _line(outcome), report.reason.decode("utf-8", "replace"))


def _taken(buffer):
    try:
        return ctypes.string_at(buffer.data, buffer.size) if buffer.size else b""
    finally:
        _lib.sonbit_buffer_free(ctypes.byref(buffer))


def _number(value, parse):
    if isinstance(value, str):
        return parse(value.encode())
    return int(value)


def convert(wav, pitch=100, offset=0, name=None):
    """The stream sonbit writes for a WAV file's bytes. pitch and offset are
    numbers, or texts read as the command line reads them ("x96", "-300")."""
    wav = bytes(wav)
    settings = _Settings(
        _number(pitch, _lib.sonbit_pitch_from_text),
        _number(offset, _lib.sonbit_offset_from_text),
        name.encode() if name else None,
    )
    buffer, report = _Buffer(), _Report()
    outcome = _lib.sonbit_convert_to_buffer(wav, len(wav), ctypes.byref(settings), ctypes.byref(buffer),
                                            ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return data


def decode(stream):
    """The level (512 + 1024 x index, 0 to 65535) after each bit, as an array('H')."""
    stream = bytes(stream)
    levels = (ctypes.c_uint16 * (8 * len(stream)))()
    _lib.sonbit_decode(stream, len(stream), levels)
    return array("H", bytes(levels))


def preview_wav(stream, rate):
    """The WAV file sonbit-preview writes for a stream at rate samples a second."""
    stream = bytes(stream)
    buffer, report = _Buffer(), _Report()
    outcome = _lib.sonbit_preview_wav_to_buffer(stream, len(stream), int(rate), ctypes.byref(buffer),
                                                ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return data


def prepare(wav, channel=None, normalise=False):
    """A canonical 16-bit mono copy of a WAV file the tool refuses: channel
    picks one (0 the first), None mixes them all."""
    wav = bytes(wav)
    buffer, report = _Buffer(), _Report()
    outcome = _lib.sonbit_prepare(wav, len(wav), -1 if channel is None else int(channel), 1 if normalise else 0,
                                  ctypes.byref(buffer), ctypes.byref(report))
    data = _taken(buffer)
    _check(outcome, report)
    return data


def header(wav):
    """The header fields at their fixed offsets, and whether the tool converts the file."""
    wav = bytes(wav)
    fields, report = _HeaderFields(), _Report()
    outcome = _lib.sonbit_read_header(wav, len(wav), ctypes.byref(fields), ctypes.byref(report))
    return Header(fields, outcome, _line(outcome), report.reason.decode("utf-8", "replace"))
