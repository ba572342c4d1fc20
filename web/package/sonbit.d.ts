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
export declare function convert(wav: Uint8Array | ArrayBuffer, pitch?: number | string, offset?: number | string): Uint8Array;
/** The level (512 + 1024 x index) after each bit of a stream. */
export declare function decode(stream: Uint8Array | ArrayBuffer): Uint16Array;
/** The WAV file sonbit-preview writes for a stream at rate samples a second (1 to 1000000). */
export declare function previewWav(stream: Uint8Array | ArrayBuffer, rate: number): Uint8Array;
/** A canonical 16-bit mono copy of a WAV file the tool refuses; channel null mixes all channels. */
export declare function prepare(wav: Uint8Array | ArrayBuffer, options?: { channel?: number | null; normalise?: boolean }): Uint8Array;
/** The header fields at their fixed offsets, and whether the tool takes the file. */
export declare function header(wav: Uint8Array | ArrayBuffer): Header;
