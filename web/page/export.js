  // --- export: the set through sonbit-pack -------------------------------

  const LIST_NAME = 'samples.list';
  // The chip's length register reaches this many bytes.
  const LENGTH_MAX = 4081;
  // The --max-bytes asked on the page: a whole number of bytes, or 0 for
  // none.
  function maxBytesAsked() {
    const text = $('export-max-bytes').value.trim();
    return /^[0-9]{1,10}$/.test(text) && Number(text) > 0 ? Number(text) : 0;
  }
  // Why a row's stream is longer than the chip's registers can name, where
  // they are asked for and no limit of at most 4081 splits it; '' otherwise.
  function overLength(bytes) {
    const most = maxBytesAsked();
    if (!$('export-registers').checked || bytes <= LENGTH_MAX || (most && most <= LENGTH_MAX)) return '';
    return `${bytes} B: over the ${LENGTH_MAX} the length register reaches; give at most ${LENGTH_MAX} bytes a part`;
  }
  for (const id of ['export-registers', 'export-max-bytes']) $(id).addEventListener('input', () => renderSet());
  const EXPORT_NAMES = [LIST_NAME, 'samples.bin', 'samples.inc', 'samples.h', 'samples.json'];
  // Where the samples lie: each field's option and the texts it takes
  // (sonbit-pack checks the values; the page keeps the command a command).
  const placeFields = [
    { id: 'export-base', option: '--base', text: /^(\$|0x)?[0-9A-Fa-f]{1,8}$/, takes: 'an address: $C000, 0xC000 or 49152' },
    { id: 'export-bank-size', option: '--bank-size', text: /^[0-9]{1,10}$/, takes: 'a number of bytes' },
    { id: 'export-banks', option: '--banks', text: /^[0-9]{1,10}$/, takes: 'a number of banks' },
    { id: 'export-reserve-end', option: '--reserve-end', text: /^[0-9]{1,10}$/, takes: 'a number of bytes' },
  ];
  // The command that writes the set's outputs from its list file; throws
  // where a field holds what no option takes.
  function packArguments() {
    const args = ['--list', LIST_NAME, '--blob', 'samples.bin', '--asm', 'samples.inc', '--c-header', 'samples.h',
      '--json', 'samples.json'];
    if ($('export-chip').checked) args.push('--align', '64', '--length-unit', '16', '--length-extra', '1');
    if ($('export-registers').checked) args.push('--registers', '--table');
    const most = maxBytesAsked();
    if (most) args.push('--max-bytes', String(most));
    for (const field of placeFields) {
      const text = $(field.id).value.trim();
      if (text === '') continue;
      if (!field.text.test(text)) throw new Error(`${field.option} takes ${field.takes}, not '${text}'`);
      args.push(field.option, text);
    }
    if ($('export-pack-tight').checked) args.push('--pack-tight');
    return args;
  }
  function listText(samples = state.samples) {
    keepCurrent();
    return `# The set, for sonbit-pack in the folder of its WAV files:\n#   sonbit-pack ${packArguments().join(' ')}\n` +
      samples.map((sample) => listLineOf(sample.name, sample.values,
        (sample === currentSample() ? state.result : sample.summary)?.pitch)).join('\n') + '\n';
  }
  // Why a row is left out of the export: the line the page showed for it
  // (a file it refused), or '' for a row that converted.
  function refusalOf(sample, i) {
    const r = i === state.current ? state.result : sample.summary;
    if (!r) return 'not converted yet';
    if (r.error) return r.error;
    return r.converted ? '' : (r.line || String(r.lines || '').trim().split('\n').pop() || 'refused').trim();
  }
  // The rows to export, as the page shows them: a row it refused is left
  // out, and said, so that the export holds only what was seen and heard.
  async function rowsToExport() {
    keepCurrent();
    await refreshSummaries();
    await converting;
    const kept = [];
    const left = [];
    for (const [i, sample] of state.samples.entries()) {
      const why = refusalOf(sample, i);
      if (why) left.push(`${sample.name} (${why})`);
      else kept.push(sample);
    }
    const leftOut = left.length ? `\nLeft out, as the page refused them: ${left.join(', ')}.` : '';
    return { kept, left, leftOut };
  }
  // sonbit-pack on the rows kept, with extra arguments after the set's
  // own: what it made, or why it did not run (status 2).
  async function packRows(kept, left, extra) {
    let text, args;
    try {
      text = listText(kept);
      args = [...packArguments(), ...extra];
    } catch (error) {
      return { status: 2, printed: [error.message], written: [], zip: new Uint8Array(0), left, refused: error.message };
    }
    const files = await Promise.all(kept.map(async (sample) =>
      ({ name: sample.name, bytes: new Uint8Array(await sample.file.arrayBuffer()) })));
    const made = await tool.packSet(files, LIST_NAME, text, args);
    made.left = left;
    return made;
  }
  // What each bank (or the window) holds, as sonbit-pack -v says it, or what
  // does not fit: the set laid out without a download.
  async function layOut() {
    const { kept, left, leftOut } = await rowsToExport();
    if (!kept.length) {
      $('export-layout-status').textContent = 'Nothing to lay out: the page converts no row of the set.' + leftOut;
      state.laidOut = { status: 2, lines: [] };
      return state.laidOut;
    }
    $('export-layout-status').textContent = 'Running sonbit-pack on the set...';
    const made = await packRows(kept, left, ['--verbose', '--jobs', '1']);
    // The banks (or the window) first, then each part, as sonbit-pack says them.
    const lines = made.printed.filter((line) => /^(bank [0-9]+ |window: |sonbit-pack: )/.test(line));
    const parts = made.printed.filter((line) => !lines.includes(line));
    $('export-layout-status').textContent = made.refused ? `The set cannot be laid out: ${made.refused}.`
      : (made.status === 0 ? '' : `sonbit-pack ended with status ${made.status}:\n`) +
        [...lines, ...parts].join('\n') + leftOut;
    state.laidOut = { status: made.status, lines, printed: made.printed, said: $('export-layout-status').textContent }; // for the browser test
    return state.laidOut;
  }
  $('export-layout').addEventListener('click', () => track(layOut()));
  async function exportSet() {
    const { kept, left, leftOut } = await rowsToExport();
    if (!kept.length) {
      $('export-status').textContent = 'Nothing to export: the page converts no row of the set.' + leftOut;
      return { status: 2, printed: [], written: [], zip: new Uint8Array(0), left };
    }
    $('export-status').textContent = 'Running sonbit-pack on the set...';
    $('export-progress').hidden = false;
    const made = await packRows(kept, left, ['--quiet', '--jobs', '1'])
      .finally(() => { $('export-progress').hidden = true; });
    if (made.refused) {
      $('export-status').textContent = `The set cannot be exported: ${made.refused}.`;
      state.exported = made;
      return made;
    }
    state.exported = made; // for the browser test
    $('export-status').textContent = (made.status === 0 ? `sonbit-pack wrote ${made.written.length} files.`
      : `sonbit-pack ended with status ${made.status}: nothing is downloaded.`) +
      (made.printed.length ? '\n' + made.printed.join('\n') : '') + leftOut;
    if (made.status === 0) download(made.zip, 'samples.zip', 'application/zip');
    return made;
  }
  $('export-set').addEventListener('click', () => track(exportSet()));
