// sonbit: libsonbit's C API as WebAssembly, for Node and browsers. The same
// calls as the Python module: convert, decode, previewWav, prepare, header.
// A file the library refuses throws Refused, with the outcome, the tool's
// line and the reason.
import createModule from './sonbit-wasm.js';

const lib = await createModule();

const OUTCOMES = ['converted', 'cannot open', 'read error', 'not a WAV file', 'format error', 'write error',
  'no memory', 'too large', 'rate error', 'bad argument'];

// Sizes of the C records in wasm32.
const BUFFER_BYTES = 12; // data, size, capacity
const REPORT_BYTES = 520; // outcome, error_number, reason[512]
const SETTINGS_BYTES = 12; // pitch, offset, name
const HEADER_BYTES = 16;

export class Refused extends Error {
  constructor(outcome, line, reason) {
    super(reason ? `${line} ${reason}` : line);
    this.name = 'Refused';
    this.outcome = outcome;
    this.outcomeName = OUTCOMES[outcome] ?? 'unknown';
    this.line = line;
    this.reason = reason;
  }
}

const view = () => new DataView(lib.HEAPU8.buffer);

// Runs body with the bytes copied into wasm memory and the records it
// needs, freeing everything afterwards.
function withMemory(bytes, sizes, body) {
  const input = lib._malloc(Math.max(bytes.length, 1));
  const records = sizes.map((size) => lib._malloc(size));
  try {
    if (input === 0 || records.includes(0)) throw new Refused(6, 'FILE READ ERROR!', 'no memory');
    lib.HEAPU8.set(bytes, input);
    for (const [i, record] of records.entries()) lib.HEAPU8.fill(0, record, record + sizes[i]);
    return body(input, ...records);
  } finally {
    records.forEach((record) => lib._free(record));
    lib._free(input);
  }
}

function check(outcome, report) {
  if (outcome === 0) return;
  const line = lib.UTF8ToString(lib._sonbit_outcome_line(outcome));
  throw new Refused(outcome, line, lib.UTF8ToString(report + 8));
}

// The buffer's bytes, copied out, and the buffer freed.
function taken(buffer) {
  const v = view();
  const data = v.getUint32(buffer, true);
  const size = v.getUint32(buffer + 4, true);
  const bytes = lib.HEAPU8.slice(data, data + size);
  lib._sonbit_buffer_free(buffer);
  return bytes;
}

function number(value, parse) {
  if (typeof value !== 'string') return Number(value) | 0;
  const bytes = lib.lengthBytesUTF8(value) + 1;
  const text = lib._malloc(bytes);
  if (text === 0) throw new Refused(6, 'FILE READ ERROR!', 'no memory');
  lib.stringToUTF8(value, text, bytes);
  try {
    return parse(text);
  } finally {
    lib._free(text);
  }
}

const asBytes = (data) => (data instanceof Uint8Array ? data : new Uint8Array(data));

/** The library's version, "1.2.0". */
export function version() {
  return lib.UTF8ToString(lib._sonbit_version_string());
}

/** The stream sonbit writes for a WAV file. pitch and offset are numbers,
 * or texts read as the command line reads them ("x96", "-300"). */
export function convert(wav, pitch = 100, offset = 0) {
  wav = asBytes(wav);
  const p = number(pitch, lib._sonbit_pitch_from_text);
  const o = number(offset, lib._sonbit_offset_from_text);
  return withMemory(wav, [SETTINGS_BYTES, BUFFER_BYTES, REPORT_BYTES], (input, settings, buffer, report) => {
    const v = view();
    v.setInt32(settings, p, true);
    v.setInt32(settings + 4, o, true);
    const outcome = lib._sonbit_convert_to_buffer(input, wav.length, settings, buffer, report);
    const stream = taken(buffer);
    check(outcome, report);
    return stream;
  });
}

/** The level (512 + 1024 x index) after each bit of a stream. */
export function decode(stream) {
  stream = asBytes(stream);
  const levels = new Uint16Array(stream.length * 8);
  withMemory(stream, [Math.max(levels.byteLength, 2)], (input, out) => {
    lib._sonbit_decode(input, stream.length, out);
    levels.set(new Uint16Array(lib.HEAPU8.buffer, out, levels.length));
  });
  return levels;
}

/** The WAV file sonbit-preview writes for a stream at rate samples a second. */
export function previewWav(stream, rate) {
  stream = asBytes(stream);
  return withMemory(stream, [BUFFER_BYTES, REPORT_BYTES], (input, buffer, report) => {
    const outcome = lib._sonbit_preview_wav_to_buffer(input, stream.length, rate >>> 0, buffer, report);
    const wav = taken(buffer);
    check(outcome, report);
    return wav;
  });
}

/** A canonical 16-bit mono copy of a WAV file the tool refuses: channel
 * picks one (0 the first), null mixes them all. */
export function prepare(wav, { channel = null, normalise = false } = {}) {
  wav = asBytes(wav);
  return withMemory(wav, [BUFFER_BYTES, REPORT_BYTES], (input, buffer, report) => {
    const outcome = lib._sonbit_prepare(input, wav.length, channel === null ? -1 : channel | 0, normalise ? 1 : 0,
      buffer, report);
    const copy = taken(buffer);
    check(outcome, report);
    return copy;
  });
}

/** The header fields at their fixed offsets, and whether the tool takes the file. */
export function header(wav) {
  wav = asBytes(wav);
  return withMemory(wav, [HEADER_BYTES, REPORT_BYTES], (input, fields, report) => {
    const outcome = lib._sonbit_read_header(input, wav.length, fields, report);
    const v = view();
    return {
      formatTag: v.getUint16(fields, true),
      channels: v.getUint16(fields + 2, true),
      sampleRate: v.getUint32(fields + 4, true),
      bitsPerSample: v.getUint16(fields + 8, true),
      formatSize: v.getUint32(fields + 12, true),
      convertible: outcome === 0,
      line: lib.UTF8ToString(lib._sonbit_outcome_line(outcome)),
      reason: lib.UTF8ToString(report + 8),
    };
  });
}
