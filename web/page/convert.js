  // --- conversion --------------------------------------------------------

  let timer = 0;
  const later = () => { clearTimeout(timer); timer = setTimeout(convert, 150); };
  $('pitch').addEventListener('input', () => {
    // A PITCH typed by hand is no longer the wanted rate's.
    $('playback').value = '';
    $('table-rate').value = '';
    later();
  });
  // The chip's rates as presets (ntsc:N, as sonbit-pack's rate= takes
  // them): one sets the wanted rate, and so the PITCH.
  const tableHz = new Map();
  tool.tableRates().then((rates) => {
    for (const rate of rates) {
      const option = document.createElement('option');
      option.value = `${rate.table}:${rate.index}`;
      tableHz.set(option.value, rate.hz);
      option.textContent = `${rate.table.toUpperCase()} ${rate.index}: ${rate.hz.toFixed(1)} Hz (${rate.name})`;
      $('table-rate').append(option);
    }
    // A sample shown before the table came keeps its entry.
    const sample = currentSample();
    if (sample && sample.values['table-rate']) $('table-rate').value = sample.values['table-rate'];
  });
  // The rate a row asks for in Hz: its chip's rate or its wanted rate, or
  // null for a PITCH typed as a PITCH. A row's PITCH comes from it and the
  // row's own file's rate, as sonbit-pack's rate= makes it.
  function wantedHzOf(values) {
    if (values['table-rate']) return tableHz.get(values['table-rate']) ?? null;
    const hz = Number(values.playback);
    return String(values.playback ?? '').trim() !== '' && hz > 0 ? hz : null;
  }
  // A row's prepared copy, where it has one: the channel (-1 the mix) and
  // whether it is normalised, as channel= and normalise= give it.
  function preparedOf(values) {
    const channel = String(values['prepared-channel'] ?? '');
    return channel === '' ? null : { channel: Number(channel), normalise: Boolean(values['prepared-normalise']) };
  }
  $('table-rate').addEventListener('input', () => {
    if ($('table-rate').value === '') return;
    // Shown to the hundredth; the PITCH comes from the table's own rate.
    $('playback').value = String(Number(tableHz.get($('table-rate').value).toFixed(2)));
    $('playback').dispatchEvent(new Event('input'));
  });
  $('offset').addEventListener('input', later);
  $('sample-label').addEventListener('input', () => { $('list-line').textContent = state.name ? listLine() : ''; });
