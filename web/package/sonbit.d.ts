/** A call the library refused. */
export declare class Refused extends Error {
  /** The outcome's number, as in sonbit/sonbit.h (3: not a WAV file, ...). */
  readonly outcome: number;
  readonly outcomeName: string;
  /** The tool's fixed line, "THIS IS NOT A .WAV FILE!". */
  readonly line: string;
  /** Why, for a person; empty where there is nothing more to say. */
  readonly reason: string;
}

export interface Header {
  formatTag: number;
  channels: number;
  sampleRate: number;
  bitsPerSample: number;
  formatSize: number;
  /** Whether sonbit converts the file as it is. */
  convertible: boolean;
  line: string;
  reason: string;
}

/** The library's version, "1.2.0". */
export declare function version(): string;
/** The stream sonbit writes for a WAV file; PITCH and OFFSET as numbers or the command line's texts. */
export declare function convert(wav: ArrayBuffer | ArrayBufferView, pitch?: number | string, offset?: number | string): Uint8Array;
/** The level (512 + 1024 x index) after each bit of a stream that starts at startIndex (0 to 63, default 32). */
export interface TableRate {
  readonly table: 'ntsc' | 'pal';
  readonly index: number;
  readonly name: string;
  readonly hz: number;
}
export declare function tableRates(): readonly TableRate[];
export declare function pitchForRate(sourceRate: number, hz: number): number;
export declare function decode(stream: ArrayBuffer | ArrayBufferView, startIndex?: number): Uint16Array;
/** The WAV file sonbit-preview writes for a stream at rate samples a second (1 to 1000000), from startIndex. */
export declare function previewWav(stream: ArrayBuffer | ArrayBufferView, rate: number, startIndex?: number): Uint8Array;
/** A canonical 16-bit mono copy of a WAV file the tool refuses; channel null mixes all channels. */
export declare function prepare(wav: ArrayBuffer | ArrayBufferView, options?: { channel?: number | null; normalise?: boolean;
  from?: number; to?: number | null; fadeIn?: number; fadeOut?: number }): Uint8Array;
/** The header fields at their fixed offsets, and whether the tool takes the file. */
export declare function header(wav: ArrayBuffer | ArrayBufferView): Header;
/** The first loop of the file's smpl chunk, in frames (end not included), where it has one within its frames. */
export declare function smplLoop(wav: ArrayBuffer | ArrayBufferView): { start: number; end: number } | null;

/** The series a View plots and plays. */
export declare const Series: {
  readonly source: 0; readonly resampled: 1; readonly decoded: 2; readonly drift: 3; readonly error: 4; readonly greedy: 5;
};

export interface ViewFile extends Omit<Header, 'convertible' | 'line' | 'reason'> {
  /** Begins as a RIFF/WAVE file: the header fields mean something. */
  isWav: boolean;
  /** prepare() reads it. */
  preparable: boolean;
  /** Why prepare() cannot, where it cannot. */
  prepareError: string;
}

export interface ViewResult {
  outcome: number;
  outcomeName: string;
  converted: boolean;
  /** Not a file sonbit takes as it is: prepare() may make one. */
  refused: boolean;
  line: string;
  /** What `sonbit FILE PITCH OFFSET` prints: "Read...\nConvert...\nFINISH\n". */
  lines: string;
  reason: string;
  pitch: number;
  offset: number;
  outputRate: number;
  /** The rate of previewWav(): outputRate rounded, at most 1000000. */
  previewRate: number;
  finalIndex: number;
  /** Every frame has one level. */
  flatSource: boolean;
  frames: number;
  samples: number;
  /** The gain used (the one found, for gain 'auto'), in dB. */
  gainDb: number;
  /** The measure of the stream, in dB. */
  qualityDb: number;
  clipped: number;
  /** Output samples of silence left out at the start: where the stream's series begin. */
  trimmedStart: number;
  trimmedEnd: number;
  /** The greedy encoder's measure at the same settings and gain. */
  greedyQualityDb: number;
}

/** A file opened once (its bytes copied in) and converted at each setting. */
export declare class View {
  constructor(wav: ArrayBuffer | ArrayBufferView);
  readonly file: ViewFile;
  convert(pitch?: number | string, offset?: number | string, options?: { memoryMax?: number }): ViewResult;
  /** convert() with an encoding; beside an optimal stream the greedy one at the same settings and gain.
   * With output 'chip', the decoded series, the sound and the preview hear each index through the curve. */
  encode(encoding?: HeardEncodeOptions, options?: { memoryMax?: number }): ViewResult;
  /** The last conversion's stream. */
  stream(): Uint8Array;
  /** The last stream's preview WAV at previewRate. */
  previewWav(): Uint8Array;
  /** Lowest and highest value under each of count parts of [t0, t1) seconds; -1 where there is none. */
  columns(series: number, t0: number, t1: number, count: number): Int32Array;
  /** count values of a series from value from, as sound in -1 to 1. */
  sound(series: number, from: number, count: number): Float32Array;
  free(): void;
}

export interface EncodeOptions {
  pitch?: number | string;
  offset?: number | string;
  /** 'greedy': sonbit's rule (the default); 'optimal': the least error over the whole sample. */
  encoder?: 'greedy' | 'optimal';
  /** dB around the middle level (-60 to 60), or 'auto': the gain with the best measure. */
  gain?: number | 'auto';
  /** A low-pass on the level before encoding, in Hz; null for none. */
  lowpass?: number | null;
  startIndex?: number;
  /** The index after the last bit (the start's parity); null for free. */
  endIndex?: number | null;
  /** End on startIndex. */
  loop?: boolean;
  /** Leave out leading and trailing silence. */
  trim?: boolean;
}

/** What encode() takes beside: how the stream is heard. */
export interface HeardEncodeOptions extends EncodeOptions {
  /** 'linear' (the default), or 'chip': the chip's output curve (its other channels silent), which the
   * target follows and the measure hears. */
  output?: 'linear' | 'chip';
  /** Take the gain around the source's mean level, so that its DC puts no silence on an index. */
  centre?: boolean;
  /** An exact output rate in Hz: the source resampled at the exact ratio of the two rates rather than in the
   * PITCH's whole hundredths of a frame (null, the default). Not for View.encode. */
  rateHz?: number | null;
}

export interface Encoded {
  stream: Uint8Array;
  gainDb: number;
  qualityDb: number;
  outputRate: number;
  clipped: number;
  trimmedStart: number;
  trimmedEnd: number;
  finalIndex: number;
}

/** A stream with the encoder and controls asked for. */
export declare function encode(wav: ArrayBuffer | ArrayBufferView, options?: HeardEncodeOptions): Encoded & {
  /** The source level the gain was taken around: 32768, or the source's mean with centre. */
  sourceMiddle: number;
};
/** How well a stream reproduces the WAV file it was made from, in dB. */
export declare function quality(wav: ArrayBuffer | ArrayBufferView, stream: ArrayBuffer | ArrayBufferView,
  options?: { pitch?: number | string; startIndex?: number; trim?: boolean; output?: 'linear' | 'chip';
    rateHz?: number | null }): number;
