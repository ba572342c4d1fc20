  // What the page holds: the sample on screen, its plot's view and its
  // sound (state), and the file handed to the tool.

  const state = {
    name: '',        // the file's name
    file: null,      // the file as chosen (its bytes are read again to prepare it)
    opened: null,    // the header of what is converted, the file or its copy: its bytes live in the tool
    size: 0,         // their length
    prepared: null,  // the canonical copy, once made (and converted)
    spanned: null,   // the sample's span (frames, fades), where one is taken
    spanBytes: null, // its copy, which converts
    result: null,    // the tool's answer for the current settings
    view: null,      // [start, end] of the plot, in seconds
    audio: null,
    playing: null,
    labels: [],      // the plot's time labels, as drawn
    selection: null, // {from, to}: frames of the file, selected on the plot
    fileRate: 0,     // the file's own frames a second (0: no WAV file)
    smpl: null,      // the file's smpl loop, {start, end} in its frames, where it has one
    split: null,     // where the row is split at it: its pieces, as the worker made them
    piece: null,     // the piece of it on screen (its frames and settings)
  };
  let history = null; // the undo history of the sample on screen
  window.sonbitPage = state; // for the browser test
  state.tool = tool;
  state.onPageThread = () => onPageThread;
  state.idle = () => (busy === 0 && timer === 0 ? Promise.resolve() : new Promise((resolve) => quiet.push(resolve)))
    .then(() => (timer !== 0 || busy !== 0 ? state.idle() : undefined));

  // --- files -------------------------------------------------------------

  // Hands the bytes to the tool, which keeps them; the page keeps none.
  async function openBytes(bytes) {
    stop();
    state.result = null;
    state.size = bytes.length;
    state.opened = await track(tool.openFile(bytes));
  }
