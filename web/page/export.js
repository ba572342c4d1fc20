  // --- export: the set through sonbit-pack -------------------------------

  const LIST_NAME = 'samples.list';
  const EXPORT_NAMES = [LIST_NAME, 'samples.bin', 'samples.inc', 'samples.h', 'samples.json'];
  // The command that writes the set's outputs from its list file.
  function packArguments() {
    const args = ['--list', LIST_NAME, '--blob', 'samples.bin', '--asm', 'samples.inc', '--c-header', 'samples.h',
      '--json', 'samples.json'];
    if ($('export-chip').checked) args.push('--align', '64', '--length-unit', '16', '--length-extra', '1');
    if ($('export-registers').checked) args.push('--registers', '--table');
    return args;
  }
  function listText() {
    keepCurrent();
    return `# The set, for sonbit-pack in the folder of its WAV files:\n#   sonbit-pack ${packArguments().join(' ')}\n` +
      state.samples.map((sample) => listLineOf(sample.name, sample.values)).join('\n') + '\n';
  }
  async function exportSet() {
    keepCurrent();
    const files = await Promise.all(state.samples.map(async (sample) =>
      ({ name: sample.name, bytes: new Uint8Array(await sample.file.arrayBuffer()) })));
    let text;
    try {
      text = listText();
    } catch (error) {
      $('export-status').textContent = `The set cannot be exported: ${error.message}.`;
      return { status: 2, printed: [error.message], written: [], zip: new Uint8Array(0) };
    }
    $('export-status').textContent = 'Running sonbit-pack on the set...';
    $('export-progress').hidden = false;
    const made = await tool.packSet(files, LIST_NAME, text, [...packArguments(), '--quiet', '--jobs', '1'])
      .finally(() => { $('export-progress').hidden = true; });
    state.exported = made; // for the browser test
    $('export-status').textContent = (made.status === 0 ? `sonbit-pack wrote ${made.written.length} files.`
      : `sonbit-pack ended with status ${made.status}: nothing is downloaded.`) +
      (made.printed.length ? '\n' + made.printed.join('\n') : '');
    if (made.status === 0) download(made.zip, 'samples.zip', 'application/zip');
    return made;
  }
  $('export-set').addEventListener('click', () => track(exportSet()));
