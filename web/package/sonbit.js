// sonbit: libsonbit's C API as WebAssembly, for Node and browsers. The same
// calls as the Python module: convert, decode, previewWav, prepare, header;
// and View, a file opened once and converted at each setting, read back as
// a front end shows it.
// A file the library refuses throws Refused, with the outcome, the tool's
// line and the reason.
import createModule from './sonbit-wasm.js';

const lib = await createModule();

// The outcomes' names, as the library gives them (sonbit_outcome_name).
const OUTCOMES = [];
for (let n = 0; lib._sonbit_outcome_name(n) !== 0; ++n) OUTCOMES.push(lib.UTF8ToString(lib._sonbit_outcome_name(n)));

// The C records as wasm32 lays them out: each field's offset and the
// record's size ($size), checked against the library's own layout
// (sonbit_field_offset) when the module loads.
const LAYOUT = {
  sonbit_buffer: { $size: 12, data: 0, size: 4, capacity: 8 },
  sonbit_report: { $size: 520, outcome: 0, error_number: 4, reason: 8 },
  sonbit_settings: { $size: 12, pitch: 0, offset: 4, name: 8 },
  sonbit_header: { $size: 16, format_tag: 0, channels: 2, sample_rate: 4, bits_per_sample: 8, format_size: 12 },
  sonbit_encoding: { $size: 56, pitch: 0, offset: 4, name: 8, encoder: 12, gain_auto: 16, gain_db: 24, lowpass_hz: 32,
    start_index: 36, end_index: 40, loop: 44, trim: 48 },
  sonbit_encoded: { $size: 56, gain_db: 0, quality_db: 8, output_rate: 16, clipped: 24, trimmed_start: 32,
    trimmed_end: 40, final_index: 48, encoder_used: 52 },
  sonbit_view_file: { $size: 24, header: 0, is_wav: 16, preparable: 20 },
  sonbit_view_result: { $size: 104, output_rate: 0, preview_rate: 8, final_index: 12, flat_source: 16, frames: 24,
    samples: 32, encoded: 40, greedy_quality_db: 96 },
  sonbit_span: { $size: 40, channel: 0, normalise: 4, from: 8, to: 16, fade_in: 24, fade_out: 32 },
  sonbit_hearing: { $size: 24, output: 0, centre: 4, source_middle: 8, final_index: 12, rate_hz: 16 },
};
for (const [record, fields] of Object.entries(LAYOUT)) {
  for (const [field, offset] of Object.entries(fields)) {
    const text = (value) => {
      const at = lib._malloc(value.length + 1);
      lib.stringToUTF8(value, at, value.length + 1);
      return at;
    };
    const r = text(record);
    const f = field === '$size' ? 0 : text(field);
    const theirs = lib._sonbit_field_offset(r, f);
    lib._free(r);
    lib._free(f);
    if (theirs !== offset) {
      throw new Error(`sonbit: the package has ${record}.${field} at ${offset}, the library at ${theirs}`);
    }
  }
}
const BUFFER = LAYOUT.sonbit_buffer, REPORT = LAYOUT.sonbit_report, SETTINGS = LAYOUT.sonbit_settings;
const HEADER = LAYOUT.sonbit_header, ENCODING = LAYOUT.sonbit_encoding, ENCODED = LAYOUT.sonbit_encoded;
const VIEW_FILE = LAYOUT.sonbit_view_file, VIEW_RESULT = LAYOUT.sonbit_view_result, SPAN = LAYOUT.sonbit_span;
const HEARING = LAYOUT.sonbit_hearing;
const BUFFER_BYTES = BUFFER.$size;
const REPORT_BYTES = REPORT.$size;
const SETTINGS_BYTES = SETTINGS.$size;
const HEADER_BYTES = HEADER.$size;
const VIEW_FILE_BYTES = VIEW_FILE.$size;
const VIEW_RESULT_BYTES = VIEW_RESULT.$size;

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

const BAD_ARGUMENT = 9;

// For a call given settings, one the library finds out of range (a gain,
// an index, an end index no stream of the file reaches) is a RangeError of
// its reason, carrying the outcome, line and reason as a Refused does;
// anything else a Refused.
function check(outcome, report, given = false) {
  if (outcome === 0) return;
  const line = lib.UTF8ToString(lib._sonbit_outcome_line(outcome));
  const reason = lib.UTF8ToString(report + REPORT.reason);
  if (given && outcome === BAD_ARGUMENT) {
    throw Object.assign(new RangeError(reason), { outcome, outcomeName: OUTCOMES[outcome], line, reason });
  }
  throw new Refused(outcome, line, reason);
}

// The buffer's bytes, copied out, and the buffer freed.
function taken(buffer) {
  const v = view();
  const data = v.getUint32(buffer + BUFFER.data, true);
  const size = v.getUint32(buffer + BUFFER.size, true);
  const bytes = lib.HEAPU8.slice(data, data + size);
  lib._sonbit_buffer_free(buffer);
  return bytes;
}

const INT32 = [-(2 ** 31), 2 ** 31 - 1];
const UINT32 = [0, 2 ** 32 - 1];

// A number given to a call: an integer within the C type's range, never
// A switch: true or false only, so that 'no' or 'false' is never taken as
// on; a TypeError for anything else.
function flag(value, what) {
  if (typeof value !== 'boolean') throw new TypeError(`${what} must be true or false, not ${typeof value}`);
  return value ? 1 : 0;
}

// wrapped or rounded. TypeError for what is no number, RangeError for a
// number that is not a safe integer in range.
function integer(value, what, [low, high]) {
  if (typeof value !== 'number') throw new TypeError(`${what} must be a number, not ${typeof value}`);
  if (!Number.isSafeInteger(value) || value < low || value > high) {
    throw new RangeError(`${what} must be a whole number from ${low} to ${high}, not ${value}`);
  }
  return value;
}

function finite(value, what) {
  if (typeof value !== 'number') throw new TypeError(`${what} must be a number, not ${typeof value}`);
  if (!Number.isFinite(value)) throw new RangeError(`${what} must be a finite number, not ${value}`);
  return value;
}

function series(value) {
  return integer(value, 'series', [0, Object.keys(Series).length - 1]);
}

function number(value, parse, what = 'pitch') {
  if (typeof value !== 'string') return integer(value, what, INT32);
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

// The bytes of any ArrayBuffer or view of one (a Uint8Array, a Node Buffer,
// a DataView, an Int16Array's bytes as they lie); a TypeError for anything
// else.
function asBytes(data, what = 'the file') {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  const kind = Object.prototype.toString.call(data);
  if (kind === '[object ArrayBuffer]' || kind === '[object SharedArrayBuffer]') return new Uint8Array(data);
  throw new TypeError(`${what} must be an ArrayBuffer or a view of one, not ${data === null ? 'null' : typeof data}`);
}

// Options given by name: a name the call does not take is a mistake, not a
// setting to leave out.
function options(given, names, what) {
  if (given === undefined || given === null) return {};
  if (typeof given !== 'object') throw new TypeError(`${what} takes its options as an object`);
  for (const key of Object.keys(given)) {
    if (!names.includes(key)) throw new TypeError(`${what} takes no option '${key}' (${names.join(', ')})`);
  }
  return given;
}
const ENCODING_KEYS = ['pitch', 'offset', 'encoder', 'gain', 'lowpass', 'startIndex', 'endIndex', 'loop', 'trim',
  'name'];
// What encode and quality take beside: the output heard, the centre and
// an exact rate.
const HEARING_KEYS = ['output', 'centre', 'rateHz'];
const OUTPUTS = ['linear', 'chip'];

/** The library's version, "1.2.0". */
export function version() {
  return lib.UTF8ToString(lib._sonbit_version_string());
}

/** The stream sonbit writes for a WAV file. pitch and offset are numbers,
 * or texts read as the command line reads them ("x96", "-300"). */
export function convert(wav, pitch = 100, offset = 0) {
  wav = asBytes(wav);
  const p = number(pitch, lib._sonbit_pitch_from_text);
  const o = number(offset, lib._sonbit_offset_from_text, 'offset');
  return withMemory(wav, [SETTINGS_BYTES, BUFFER_BYTES, REPORT_BYTES], (input, settings, buffer, report) => {
    const v = view();
    v.setInt32(settings + SETTINGS.pitch, p, true);
    v.setInt32(settings + SETTINGS.offset, o, true);
    const outcome = lib._sonbit_convert_to_buffer(input, wav.length, settings, buffer, report);
    const stream = taken(buffer);
    check(outcome, report);
    return stream;
  });
}

/** The sound chip's 32 rates, its clock divided by each period of its
 * table: { table: 'ntsc' | 'pal', index: 0-15, name: 'ntsc:15', hz }, NTSC
 * first, as sonbit-pack's --rate ntsc:N and pal:N name them. */
export function tableRates() {
  const rates = [];
  for (let table = 0; table < 2; ++table) {
    const name = table === 0 ? 'ntsc' : 'pal';
    for (let index = 0; index < 16; ++index)
      rates.push(Object.freeze({ table: name, index, name: `${name}:${index}`, hz: lib._sonbit_table_rate(table, index) }));
  }
  return Object.freeze(rates);
}

/** The PITCH that plays a source of sourceRate frames a second at hz, as
 * sonbit-pack's --rate works it out (0 for a source rate of 0). */
export function pitchForRate(sourceRate, hz) {
  integer(sourceRate, 'sourceRate', [0, 2 ** 32 - 1]);
  finite(hz, 'hz');
  return lib._sonbit_pitch_for_rate(sourceRate, hz);
}

/** The level (512 + 1024 x index) after each bit of a stream that starts
 * at index startIndex (0 to 63). */
export function decode(stream, startIndex = 32) {
  stream = asBytes(stream, 'the stream');
  integer(startIndex, 'startIndex', [0, 63]);
  const levels = new Uint16Array(stream.length * 8);
  withMemory(stream, [Math.max(levels.byteLength, 2)], (input, out) => {
    lib._sonbit_decode_from(input, stream.length, startIndex, out);
    levels.set(new Uint16Array(lib.HEAPU8.buffer, out, levels.length));
  });
  return levels;
}

/** The WAV file sonbit-preview writes for a stream at rate samples a
 * second, played from index startIndex (0 to 63). */
export function previewWav(stream, rate, startIndex = 32) {
  stream = asBytes(stream, 'the stream');
  const r = integer(rate, 'rate', UINT32);
  const start = integer(startIndex, 'startIndex', [0, 63]);
  return withMemory(stream, [BUFFER_BYTES, REPORT_BYTES], (input, buffer, report) => {
    const outcome = lib._sonbit_preview_wav_to_buffer_from(input, stream.length, r, start, buffer, report);
    const wav = taken(buffer);
    check(outcome, report);
    return wav;
  });
}

/** A canonical 16-bit mono copy of a WAV file the tool refuses: channel
 * picks one (0 the first), null mixes them all. An editor's span of it:
 * frames from (0 the first) up to to (not included; null for the end),
 * faded in from and out to silence over fadeIn and fadeOut frames, as
 * sonbit-pack's from=, to=, fade-in=, fade-out= and normalise= make it. */
export function prepare(wav, settings = {}) {
  wav = asBytes(wav);
  const { channel = null, normalise = false, from = 0, to = null, fadeIn = 0, fadeOut = 0 } =
    options(settings, ['channel', 'normalise', 'from', 'to', 'fadeIn', 'fadeOut'], 'prepare');
  flag(normalise, 'normalise');
  const c = channel === null ? -1 : integer(channel, 'channel', [-1, INT32[1]]);
  const frames = [0, 2 ** 32 - 1];
  const span = [integer(from, 'from', frames), to === null ? null : integer(to, 'to', frames),
    integer(fadeIn, 'fadeIn', frames), integer(fadeOut, 'fadeOut', frames)];
  if (span[0] === 0 && span[1] === null && span[2] === 0 && span[3] === 0) {
    return withMemory(wav, [BUFFER_BYTES, REPORT_BYTES], (input, buffer, report) => {
      const outcome = lib._sonbit_prepare(input, wav.length, c, normalise ? 1 : 0, buffer, report);
      const copy = taken(buffer);
      check(outcome, report, true);
      return copy;
    });
  }
  return withMemory(wav, [SPAN.$size, BUFFER_BYTES, REPORT_BYTES], (input, record, buffer, report) => {
    const v = view();
    v.setInt32(record + SPAN.channel, c, true);
    v.setInt32(record + SPAN.normalise, normalise ? 1 : 0, true);
    v.setBigUint64(record + SPAN.from, BigInt(span[0]), true);
    v.setBigUint64(record + SPAN.to, span[1] === null ? 2n ** 64n - 1n : BigInt(span[1]), true);
    v.setBigUint64(record + SPAN.fade_in, BigInt(span[2]), true);
    v.setBigUint64(record + SPAN.fade_out, BigInt(span[3]), true);
    const outcome = lib._sonbit_prepare_span(input, wav.length, record, buffer, report);
    const copy = taken(buffer);
    check(outcome, report, true);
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
      ...header16(v, fields),
      convertible: outcome === 0,
      line: lib.UTF8ToString(lib._sonbit_outcome_line(outcome)),
      reason: lib.UTF8ToString(report + REPORT.reason),
    };
  });
}

/** The first loop of the file's smpl chunk, { start, end } in frames (end
 * not included), where it has one within its frames; null otherwise. */
export function smplLoop(wav) {
  wav = asBytes(wav);
  return withMemory(wav, [16], (input, loop) => {
    if (lib._sonbit_read_loop(input, wav.length, loop) !== 1) return null;
    const v = view();
    return { start: Number(v.getBigUint64(loop, true)), end: Number(v.getBigUint64(loop + 8, true)) };
  });
}

const ENCODING_BYTES = ENCODING.$size;
const ENCODED_BYTES = ENCODED.$size;

// Writes the encoding at at; returns the name's text in wasm memory (0 for
// none), which the caller frees once the call is done.
function encodingRecord(at, settings, what = 'encode') {
  const { pitch = 100, offset = 0, encoder = 'greedy', gain = 0, lowpass = null, startIndex = 32, endIndex = null,
    loop = false, trim = false, name = null } = options(settings, ENCODING_KEYS, what);
  if (encoder !== 'greedy' && encoder !== 'optimal') throw new RangeError("encoder is 'greedy' or 'optimal'");
  if (name !== null && typeof name !== 'string') throw new TypeError('name must be a text');
  // Every value first: reading a text may grow the memory, which a view
  // taken before would no longer see.
  const values = [number(pitch, lib._sonbit_pitch_from_text), number(offset, lib._sonbit_offset_from_text, 'offset'),
    gain === 'auto' ? 0 : finite(gain, 'gain'), lowpass === null ? 0 : integer(lowpass, 'lowpass', UINT32),
    integer(startIndex, 'startIndex', INT32), endIndex === null ? -1 : integer(endIndex, 'endIndex', INT32),
    flag(loop, 'loop'), flag(trim, 'trim')];
  let text = 0;
  if (name) {
    const bytes = lib.lengthBytesUTF8(name) + 1;
    text = lib._malloc(bytes);
    if (text === 0) throw new Refused(6, 'FILE READ ERROR!', 'no memory');
    lib.stringToUTF8(name, text, bytes);
  }
  const v = view();
  v.setInt32(at + ENCODING.pitch, values[0], true);
  v.setInt32(at + ENCODING.offset, values[1], true);
  v.setUint32(at + ENCODING.name, text, true);
  v.setInt32(at + ENCODING.encoder, encoder === 'optimal' ? 1 : 0, true);
  v.setInt32(at + ENCODING.gain_auto, gain === 'auto' ? 1 : 0, true);
  v.setFloat64(at + ENCODING.gain_db, values[2], true);
  v.setUint32(at + ENCODING.lowpass_hz, values[3], true);
  v.setInt32(at + ENCODING.start_index, values[4], true);
  v.setInt32(at + ENCODING.end_index, values[5], true);
  v.setInt32(at + ENCODING.loop, values[6], true);
  v.setInt32(at + ENCODING.trim, values[7], true);
  return text;
}

// A sonbit_hearing record at at from settings' output and centre; the
// settings without them, for the encoding's record.
function hearingRecord(at, settings, what) {
  const given = options(settings, [...ENCODING_KEYS, ...HEARING_KEYS], what);
  const { output = 'linear', centre = false, rateHz = null, ...rest } = given;
  if (!OUTPUTS.includes(output)) throw new RangeError("output is 'linear' or 'chip'");
  if (rateHz !== null && typeof rateHz !== 'number') throw new TypeError('rateHz is a number of Hz, or null');
  const v = view();
  v.setInt32(at + HEARING.output, OUTPUTS.indexOf(output), true);
  v.setInt32(at + HEARING.centre, flag(centre, 'centre'), true);
  v.setInt32(at + HEARING.source_middle, 32768, true);
  v.setInt32(at + HEARING.final_index, 32, true);
  v.setFloat64(at + HEARING.rate_hz, rateHz ?? 0, true);
  return rest;
}

/** A stream with the encoder and controls asked for: encoder 'greedy'
 * (sonbit's rule: with every control at rest, sonbit's bytes) or 'optimal'
 * (the least error over the whole sample); gain in dB or 'auto'; lowpass in
 * Hz or null; endIndex null for free; loop ends on startIndex; trim leaves
 * out leading and trailing silence; output 'linear' or 'chip' (the chip's
 * curve, which the target follows and the measure hears); centre takes the
 * gain around the source's mean level; rateHz an exact output rate the
 * source is resampled to at the exact ratio of the two rates, in place of
 * the PITCH's (null). Returns the stream and what was done, with
 * sourceMiddle, the level the gain was taken around. */
export function encode(wav, options = {}) {
  wav = asBytes(wav);
  return withMemory(wav, [ENCODING_BYTES, HEARING.$size, BUFFER_BYTES, ENCODED_BYTES, REPORT_BYTES],
    (input, encoding, hearing, buffer, encoded, report) => {
      const rest = hearingRecord(hearing, options, 'encode');
      const name = encodingRecord(encoding, rest);
      let outcome;
      try {
        outcome = lib._sonbit_encode_heard(input, wav.length, encoding, hearing, buffer, encoded, report);
      } finally {
        lib._free(name);
      }
      const stream = taken(buffer);
      check(outcome, report, true);
      const v = view();
      return {
        stream,
        ...encodedFields(v, encoded),
        sourceMiddle: v.getInt32(hearing + HEARING.source_middle, true),
      };
    });
}

/** How well a stream reproduces the WAV file it was made from, in dB (0 for
 * a silent source, at most 120); pitch, startIndex and trim as it was made. */
export function quality(wav, stream, settings = {}) {
  wav = asBytes(wav);
  stream = asBytes(stream, 'the stream');
  const { pitch = 100, startIndex = 32, trim = false, output = 'linear', rateHz = null } =
    options(settings, ['pitch', 'startIndex', 'trim', 'output', 'rateHz'], 'quality');
  const both = new Uint8Array(wav.length + stream.length);
  both.set(wav);
  both.set(stream, wav.length);
  return withMemory(both, [ENCODING_BYTES, HEARING.$size, 8, REPORT_BYTES], (input, encoding, hearing, figure, report) => {
    hearingRecord(hearing, { output, rateHz }, 'quality');
    encodingRecord(encoding, { pitch, startIndex, trim });
    const outcome = lib._sonbit_quality_heard(input, wav.length, encoding, hearing, input + wav.length, stream.length,
      figure, report);
    check(outcome, report, true);
    return view().getFloat64(figure, true);
  });
}

// A sonbit_encoded record's fields.
function encodedFields(v, at) {
  return {
    gainDb: v.getFloat64(at + ENCODED.gain_db, true),
    qualityDb: v.getFloat64(at + ENCODED.quality_db, true),
    outputRate: v.getFloat64(at + ENCODED.output_rate, true),
    clipped: Number(v.getBigUint64(at + ENCODED.clipped, true)),
    trimmedStart: Number(v.getBigUint64(at + ENCODED.trimmed_start, true)),
    trimmedEnd: Number(v.getBigUint64(at + ENCODED.trimmed_end, true)),
    finalIndex: v.getInt32(at + ENCODED.final_index, true),
    // 'greedy' where the optimal search measured below the greedy stream at
    // the same gain, which is then the one given.
    encoderUsed: v.getInt32(at + ENCODED.encoder_used, true) === 1 ? 'optimal' : 'greedy',
  };
}

/** The series a View plots and plays. */
export const Series = Object.freeze({ source: 0, resampled: 1, decoded: 2, drift: 3, error: 4, greedy: 5 });

function header16(v, at) {
  return {
    formatTag: v.getUint16(at + HEADER.format_tag, true),
    channels: v.getUint16(at + HEADER.channels, true),
    sampleRate: v.getUint32(at + HEADER.sample_rate, true),
    bitsPerSample: v.getUint16(at + HEADER.bits_per_sample, true),
    formatSize: v.getUint32(at + HEADER.format_size, true),
  };
}

/** A file opened once (its bytes copied in), converted again at each
 * setting; free() gives its memory back. */
export class View {
  #view = 0;

  constructor(wav) {
    wav = asBytes(wav);
    // The bytes go straight into the view's image, with no copy between.
    this.#view = withMemory(new Uint8Array(0), [4, 4], (input, out, bytes) => {
      const outcome = lib._sonbit_view_open_unfilled(wav.length, out, bytes);
      if (outcome !== 0) throw new Refused(outcome, lib.UTF8ToString(lib._sonbit_outcome_line(outcome)), 'no memory for the file');
      const at = view().getUint32(bytes, true);
      if (at !== 0) lib.HEAPU8.set(wav, at);
      return view().getUint32(out, true);
    });
    /** The header fields, whether the file begins as RIFF/WAVE, whether
     * prepare() reads it and why not. */
    this.file = withMemory(new Uint8Array(0), [VIEW_FILE_BYTES, REPORT_BYTES], (input, file, report) => {
      lib._sonbit_view_describe(this.#view, file, report);
      const v = view();
      return {
        ...header16(v, file + VIEW_FILE.header),
        isWav: v.getInt32(file + VIEW_FILE.is_wav, true) !== 0,
        preparable: v.getInt32(file + VIEW_FILE.preparable, true) !== 0,
        prepareError: lib.UTF8ToString(report + REPORT.reason),
      };
    });
  }

  #open() {
    if (this.#view === 0) throw new Error('the view was freed');
    return this.#view;
  }

  /** Converts at pitch and offset (numbers, or the command line's texts);
   * memoryMax, when not 0, refuses a stream too large to hold with its
   * preview and sound. Never throws for a refused file: the result says. */
  convert(pitch = 100, offset = 0, limits = {}) {
    const { memoryMax = 0 } = options(limits, ['memoryMax'], 'View.convert');
    return this.#run(pitch, (handle, settings, result, report) => {
      // The values first: reading a text may grow the memory under a view.
      const p = number(pitch, lib._sonbit_pitch_from_text);
      const o = number(offset, lib._sonbit_offset_from_text, 'offset');
      const limit = BigInt(integer(memoryMax, 'memoryMax', [0, Number.MAX_SAFE_INTEGER]));
      const v = view();
      v.setInt32(settings + SETTINGS.pitch, p, true);
      v.setInt32(settings + SETTINGS.offset, o, true);
      return lib._sonbit_view_convert(handle, settings, limit, result, report);
    }, offset);
  }

  /** convert() with an encoding (encode()'s options, pitch and offset
   * among them): the stream is the encoded one; beside an optimal stream
   * the greedy one at the same settings and gain is made (Series.greedy,
   * greedyQualityDb). */
  encode(settings = {}, limits = {}) {
    const { memoryMax = 0 } = options(limits, ['memoryMax'], 'View.encode');
    options(settings, [...ENCODING_KEYS, ...HEARING_KEYS], 'View.encode');
    return this.#run(settings.pitch ?? 100, (handle, encoding, result, report, hearing) => {
      const limit = BigInt(integer(memoryMax, 'memoryMax', [0, Number.MAX_SAFE_INTEGER]));
      const rest = hearingRecord(hearing, settings, 'View.encode');
      const name = encodingRecord(encoding, rest, 'View.encode');
      try {
        return lib._sonbit_view_encode_heard(handle, encoding, hearing, limit, result, report);
      } finally {
        lib._free(name);
      }
    }, settings.offset ?? 0);
  }

  #run(pitch, call, offset) {
    const handle = this.#open();
    const p = number(pitch, lib._sonbit_pitch_from_text);
    const o = number(offset, lib._sonbit_offset_from_text, 'offset');
    return withMemory(new Uint8Array(0), [ENCODING_BYTES, VIEW_RESULT_BYTES, REPORT_BYTES, HEARING.$size],
      (input, settings, result, report, hearing) => {
      const outcome = call(handle, settings, result, report, hearing);
      const v = view();
      const encoded = encodedFields(v, result + VIEW_RESULT.encoded);
      return {
        outcome,
        outcomeName: OUTCOMES[outcome] ?? 'unknown',
        converted: outcome === 0,
        refused: outcome === 3 || outcome === 4,
        line: lib.UTF8ToString(lib._sonbit_outcome_line(outcome)),
        lines: lib.UTF8ToString(lib._sonbit_view_lines(handle)),
        reason: lib.UTF8ToString(report + REPORT.reason),
        pitch: p === 0 ? 100 : p,
        offset: o,
        outputRate: v.getFloat64(result + VIEW_RESULT.output_rate, true),
        previewRate: v.getUint32(result + VIEW_RESULT.preview_rate, true),
        finalIndex: v.getInt32(result + VIEW_RESULT.final_index, true),
        flatSource: v.getInt32(result + VIEW_RESULT.flat_source, true) !== 0,
        frames: Number(v.getBigUint64(result + VIEW_RESULT.frames, true)),
        samples: Number(v.getBigUint64(result + VIEW_RESULT.samples, true)),
        gainDb: encoded.gainDb,
        qualityDb: encoded.qualityDb,
        clipped: encoded.clipped,
        trimmedStart: encoded.trimmedStart,
        trimmedEnd: encoded.trimmedEnd,
        encoderUsed: encoded.encoderUsed,
        greedyQualityDb: v.getFloat64(result + VIEW_RESULT.greedy_quality_db, true),
      };
    });
  }

  /** The last conversion's stream (a copy). */
  stream() {
    const handle = this.#open();
    return withMemory(new Uint8Array(0), [4], (input, size) => {
      const data = lib._sonbit_view_stream(handle, size);
      return lib.HEAPU8.slice(data, data + view().getUint32(size, true));
    });
  }

  /** The last stream's preview WAV, as sonbit-preview writes it at its rate. */
  previewWav() {
    const handle = this.#open();
    return withMemory(new Uint8Array(0), [BUFFER_BYTES, REPORT_BYTES], (input, buffer, report) => {
      const outcome = lib._sonbit_view_preview(handle, buffer, report);
      const wav = taken(buffer);
      check(outcome, report);
      return wav;
    });
  }

  /** The lowest and highest value of a series under each of count equal
   * parts of [t0, t1) seconds (finite numbers): 2 x count values, -1 where
   * there is none; count up to 2^24. */
  columns(kind, t0, t1, count) {
    const handle = this.#open();
    const s = series(kind);
    finite(t0, 't0');
    finite(t1, 't1');
    integer(count, 'count', [0, 2 ** 24]);
    return withMemory(new Uint8Array(0), [Math.max(8 * count, 4)], (input, out) => {
      if (lib._sonbit_view_columns(handle, s, t0, t1, count, out) !== 0) throw new RangeError('times too far apart');
      return new Int32Array(lib.HEAPU8.buffer.slice(out, out + 8 * count));
    });
  }

  /** count values of a series from value from, as sound in -1 to 1 (fewer
   * at the end); count up to 2^29. */
  sound(kind, from, count) {
    const handle = this.#open();
    const s = series(kind);
    integer(from, 'from', [0, Number.MAX_SAFE_INTEGER]);
    integer(count, 'count', [0, 2 ** 29]);
    return withMemory(new Uint8Array(0), [Math.max(4 * count, 4)], (input, out) => {
      const made = Number(lib._sonbit_view_sound(handle, s, BigInt(from), BigInt(count), out));
      return new Float32Array(lib.HEAPU8.buffer.slice(out, out + 4 * made));
    });
  }

  /** Gives the view's memory back; the view cannot be used after. */
  free() {
    if (this.#view !== 0) lib._sonbit_view_free(this.#view);
    this.#view = 0;
  }
}
