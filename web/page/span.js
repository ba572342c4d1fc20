  // --- the sample's span: frames, fades, normalising ---------------------

  // The span on screen, as sonbit-pack's keys take it; null where it is
  // the whole file as it is.
  const frameOf = (text) => (String(text).trim() === '' ? null : Math.max(0, Math.floor(Number(text))));
  function spanOf(values) {
    const span = { from: frameOf(values['span-from']) || 0, to: frameOf(values['span-to']),
      fadeIn: frameOf(values['fade-in']) || 0, fadeOut: frameOf(values['fade-out']) || 0,
      normalise: Boolean(values['span-normalise']) };
    const whole = span.from === 0 && span.to === null && span.fadeIn === 0 && span.fadeOut === 0 && !span.normalise;
    return whole ? null : span;
  }
  const spanOnScreen = () => spanOf(valuesOnScreen());
  // The span's copy of the row's channel (its prepared one, or the first),
  // normalised where the span or the prepared copy asks, converts, as
  // sonbit-pack makes it from one channel= and one normalise=; the whole
  // file (or its prepared copy) again once the span is cleared.
  let spanTimer = 0;
  async function applySpan() {
    spanTimer = 0;
    if (!state.file) return;
    const span = spanOnScreen();
    const bytes = new Uint8Array(await state.file.arrayBuffer());
    if (span === null) {
      $('span-info').textContent = '';
      if (state.spanned) {
        state.spanned = state.spanBytes = state.whole = null;
        await tool.closeWhole();
        await openBytes(state.prepared ? state.prepared.slice() : bytes);
        convert();
      }
      return;
    }
    const prepared = preparedOf(valuesOnScreen());
    const made = await tool.prepareSpan(bytes.slice(), { ...span, channel: prepared ? prepared.channel : 0,
      normalise: Boolean(span.normalise || prepared && prepared.normalise) });
    if (made.error) {
      $('span-info').textContent = 'No such span: ' + made.error + '.';
      return;
    }
    // The plot's time axis is the whole file's, with the span's markers on
    // it; the view stays where it was.
    if (!state.whole) {
      const frames = await tool.openWhole(bytes);
      state.whole = frames > 0 ? { frames } : null;
    }
    state.spanned = span;
    state.spanBytes = made.wav.slice(); // kept, to open again after an abort
    const frames = (made.wav.length - 44) / 2;
    await openBytes(made.wav);
    $('span-info').textContent = `${frames} frames`;
    convert();
  }
  const spanSoon = () => { clearTimeout(spanTimer); spanTimer = setTimeout(() => track(applySpan()), 150); };
  for (const id of ['span-from', 'span-to', 'fade-in', 'fade-out', 'span-normalise']) $(id).addEventListener('input', spanSoon);
  // The span's ends in seconds too, of the file's own frames.
  function syncSeconds() {
    for (const [frames, seconds] of [['span-from', 'span-from-s'], ['span-to', 'span-to-s']]) {
      const n = frameOf($(frames).value);
      $(seconds).value = n === null || !state.fileRate ? '' : String(Number((n / state.fileRate).toFixed(6)));
    }
  }
  for (const id of ['span-from', 'span-to']) $(id).addEventListener('input', syncSeconds);
  for (const [seconds, frames] of [['span-from-s', 'span-from'], ['span-to-s', 'span-to']]) {
    $(seconds).addEventListener('input', () => {
      const t = $(seconds).value.trim();
      if (!state.fileRate || (t !== '' && !(Number(t) >= 0))) return;
      $(frames).value = t === '' ? '' : String(Math.round(Number(t) * state.fileRate));
      $(frames).dispatchEvent(new Event('input'));
    });
  }

  // One KEY=VALUE of a list line, the value a word of its own whatever was
  // typed: quoted where it holds a space, # or =; a quote or a line end,
  // which the format cannot hold, is refused with the reason.
  function listWord(key, value) {
    const text = String(value);
    if (/[\u0000-\u001f\u007f"]/.test(text))
      throw new Error(`${key} ${JSON.stringify(text)} holds a quote or a control character, which the list file cannot hold`);
    return /[\s#=]/.test(text) ? `${key}="${text}"` : `${key}=${text}`;
  }
  // The sonbit-pack list line of a sample's settings.
  // settled is the PITCH the row's conversion took from its text, where it
  // is known: a text in the command line's other notations (x96) goes into
  // the list as that number, which pitch= takes.
  function listLineOf(name, values, settled = null) {
    if (sampleNameProblem(name)) throw new Error(`${name} ${sampleNameProblem(name)}`);
    const keys = [/[\s#"=]/.test(name) ? `"${name}"` : name];
    const label = String(values['sample-label'] ?? '').trim();
    if (label) keys.push(listWord('name', label));
    const span = spanOf(values);
    if (span) {
      if (span.from) keys.push(`from=${span.from}`);
      if (span.to !== null) keys.push(`to=${span.to}`);
      if (span.fadeIn) keys.push(`fade-in=${span.fadeIn}`);
      if (span.fadeOut) keys.push(`fade-out=${span.fadeOut}`);
      if (span.normalise) keys.push('normalise=yes');
    }
    const e = encodingOf(values, name);
    // A rate of the chip's table by its entry, which the registers name.
    const prepared = preparedOf(values);
    if (prepared) {
      keys.push(listWord('channel', prepared.channel < 0 ? 'mix' : prepared.channel + 1));
      if (prepared.normalise && !(span && span.normalise)) keys.push('normalise=yes');
    }
    // A chip's rate by its entry, which the registers name; a wanted rate in
    // Hz, which gives each file the PITCH of its own rate; else the PITCH.
    if (values['table-rate']) keys.push(listWord('rate', values['table-rate']));
    else if (wantedHzOf(values)) keys.push(listWord('rate', values.playback));
    else if (!/^[0-9]+$/.test(String(e.pitch).trim()) && settled > 0) keys.push(listWord('pitch', settled));
    else keys.push(listWord('pitch', e.pitch));
    if (String(e.offset).trim() !== '0') keys.push(listWord('offset', e.offset));
    if (e.encoder !== 'greedy') keys.push(listWord('encoder', e.encoder));
    if (e.gain !== 0) keys.push(listWord('gain', e.gain));
    if (e.lowpass !== null) keys.push(listWord('lowpass', e.lowpass));
    if (e.startIndex !== 32) keys.push(listWord('start-index', e.startIndex));
    if (e.endIndex !== null) keys.push(listWord('end-index', e.endIndex));
    if (e.loop) keys.push('loop=yes');
    if (e.trim) keys.push('trim=yes');
    if (e.output === 'chip') keys.push('output=chip');
    if (e.centre) keys.push('centre=yes');
    if (values['smpl-split']) keys.push('smpl-loop=split');
    if (e.rateHz) keys.push('exact-rate=yes');
    return keys.join(' ');
  }
  for (const id of ['encoder', 'gain', 'gain-auto', 'lowpass', 'start-index', 'end-index', 'loop', 'trim', 'output', 'centre',
    'exact-rate'])
    $(id).addEventListener('input', later);
  $('gain').addEventListener('input', () => { $('gain-value').textContent = `${$('gain').value} dB`; });

  // A sample's encoding, as the tool takes it.
  function encodingOf(values, name) {
    const whole = (id, empty) => (String(values[id]).trim() === '' ? empty : Number(values[id]));
    return {
      pitch: values.pitch,
      offset: values.offset,
      encoder: values.encoder,
      gain: values['gain-auto'] ? 'auto' : Number(values.gain),
      lowpass: whole('lowpass', null),
      startIndex: whole('start-index', 32),
      endIndex: values.loop ? null : whole('end-index', null),
      loop: Boolean(values.loop),
      trim: Boolean(values.trim),
      output: values.output === 'chip' ? 'chip' : 'linear', // an older record has none: linear
      centre: Boolean(values.centre),
      // Exactly the rate wanted, where one is: as exact-rate=yes beside rate=.
      rateHz: values['exact-rate'] ? wantedHzOf(values) : null,
      name: name || null, // the file's own name in the advice
    };
  }
  // A split row's piece on screen converts with its own settings: the
  // loop from where the intro ended, at its gain.
  const encodingOnScreen = () => ({ ...encodingOf(valuesOnScreen(), state.name), ...(state.piece ? state.piece.settings : {}) });
  const listLine = () => {
    try {
      return listLineOf(state.name, valuesOnScreen(), state.result && state.result.pitch);
    } catch (error) {
      return error.message;
    }
  };
  // The nearest PITCH for the wanted rate.
  function pitchForWanted() {
    const wanted = wantedHzOf(valuesOnScreen()) ?? 0; // the chip's rate exactly, where one is chosen
    const rate = state.opened ? state.opened.sampleRate : 0;
    if (!(wanted > 0 && rate > 0)) return false;
    $('pitch').value = String(Math.max(1, Math.round(rate * 100 / wanted)));
    return true;
  }
  $('playback').addEventListener('input', (event) => {
    if (event.isTrusted) $('table-rate').value = '';
    if (pitchForWanted()) later();
  });

  // The answer of a run that aborted the module, as the tool would say it.
  // The file is opened again in the new module.
  const aborted = (error) => ({ lines: 'Read...\nFILE READ ERROR!\n',
    reason: `no memory for the conversion here (${error.message})`, converted: false, refused: false, frames: 0,
    samples: 0 });

  // The conversion in flight; a newer one makes its answer stale.
  let converting = Promise.resolve();
  let generation = 0;

  function convert() {
    clearTimeout(timer);
    timer = 0;
    if (!state.opened) return converting;
    const mine = ++generation;
    // Nothing of the last result stays on offer while this one is made.
    stop();
    state.result = null;
    for (const id of ['save-stream', 'save-preview', 'play']) $(id).disabled = true;
    const started = performance.now();
    // A conversion that takes a while says so.
    const slow = setTimeout(() => { if (mine === generation) $('converting').hidden = false; }, 250);
    converting = track((async () => {
      let r;
      if (!(await pieceOnScreen(mine))) return;
      const asked = encodingOnScreen();
      try {
        r = await tool.convertOpened(asked);
        // A setting out of its range is that field's error: marked there,
        // and the last good conversion made again, so the plot stays.
        if (r.outcome === BAD_ARGUMENT && fieldOf(r.reason)) {
          markField(fieldOf(r.reason), r.reason);
          if (lastGood && mine === generation) r = await tool.convertOpened(lastGood);
        } else {
          markField(null, '');
          lastGood = r.converted ? asked : lastGood;
        }
      } catch (error) {
        // A number the package refuses (not a whole number, out of range).
        if (error.argument && fieldOf(error.message)) {
          markField(fieldOf(error.message), error.message);
          r = lastGood ? await tool.convertOpened(lastGood).catch(aborted) : aborted(error);
        } else {
          r = aborted(error);
        }
      }
      if (mine !== generation) return; // settings changed again meanwhile
      clearTimeout(slow);
      $('converting').hidden = true;
      r.milliseconds = performance.now() - started;
      show(r);
    })());
    return converting;
  }

  // Which field a setting's refusal is about, by the library's reason.
  const BAD_ARGUMENT = 9;
  let lastGood = null;
  function fieldOf(reason) {
    const fields = [[/^(a start index|startIndex)/, 'start-index'],
      [/^(an end index|end index|endIndex|a stream of whole bytes|a loop ends)/, 'end-index'],
      [/^(a gain|gain)/, 'gain'], [/^an encoder/, 'encoder'], [/^lowpass/, 'lowpass'], [/^pitch/, 'pitch'],
      [/^offset/, 'offset']];
    for (const [pattern, id] of fields) if (pattern.test(reason)) return id;
    return null;
  }
  function markField(id, reason) {
    for (const field of ['start-index', 'end-index', 'gain', 'encoder', 'lowpass', 'pitch', 'offset']) {
      if (field === id) $(field).setAttribute('aria-invalid', 'true');
      else $(field).removeAttribute('aria-invalid');
    }
    $('field-error').textContent = id ? `${$(id).labels[0]?.textContent ?? id}: ${reason}` : '';
    $('field-error').hidden = !id;
    if (id) $(id).setAttribute('aria-describedby', 'field-error');
  }

  function show(r) {
    state.result = r;
    $('lines').textContent = r.lines;
    $('reason').textContent = r.reason ? `sonbit: ${state.name}: ${r.reason}` : '';
    const h = state.opened;
    const copy = state.spanned ? ' (the span\'s copy)' : state.prepared ? ' (prepared copy)' : '';
    if (h.isWav) {
      const kind = { 1: 'integer PCM', 3: 'float', 6: 'A-law', 7: 'mu-law', 65534: 'extensible' }[h.formatTag] ||
        'tag ' + h.formatTag;
      $('info').textContent = `${state.name}${copy}: ${state.size} bytes, ${h.channels} channel(s), ` +
        `${h.bitsPerSample} bits, ${kind}, ${h.sampleRate} Hz`;
    } else {
      $('info').textContent = `${state.name}: ${state.size} bytes: not a RIFF/WAVE file`;
    }
    $('rate').textContent = r.converted ? `${Number(r.outputRate.toFixed(2))} Hz` : '-';
    // A wanted rate is met by the nearest whole PITCH: how far off that
    // plays, in cents (what a tonal sample is heard detuned by).
    const wanted = wantedHzOf(valuesOnScreen());
    const cents = r.converted && wanted ? 1200 * Math.log2(r.outputRate / wanted) : 0;
    // Exactly that rate is a choice only beside a rate wanted.
    $('exact-rate').disabled = !wanted;
    const exact = r.converted && wanted && encodingOnScreen().rateHz;
    $('detune').textContent = !r.converted || !wanted ? ''
      : exact ? `(the ${Number(wanted.toFixed(1))} Hz wanted, exactly: the source resampled to it)`
        : `(${cents >= 0 ? '+' : ''}${cents.toFixed(1)} cents from the ${Number(wanted.toFixed(1))} Hz wanted)`;
    $('preview-rate').textContent = r.converted && r.previewRate !== Math.round(r.outputRate)
      ? `(the preview plays at ${r.previewRate} Hz, the most a WAV preview here holds)` : '';
    $('final-index').textContent = r.converted ? String(r.finalIndex) : '-';
    $('list-line').textContent = state.name ? listLine() : '';
    // The row of the sample on screen says what this conversion gave.
    const sample = currentSample();
    if (sample) {
      sample.summary = state.piece ? state.split : { converted: r.converted,
        line: r.line || r.lines.trim().split('\n').pop(), outputRate: r.outputRate, qualityDb: r.qualityDb,
        bytes: Math.ceil(r.samples / 8) };
      renderSet();
    }
    syncSplit();
    // The measure, and the greedy encoder's beside an optimal stream.
    const optimal = r.converted && $('encoder').value === 'optimal';
    $('quality').textContent = r.converted ? `${r.qualityDb.toFixed(2)} dB` : '-';
    $('greedy-quality').textContent = !optimal ? ''
      : r.encoderUsed === 'greedy' ? '(the greedy stream: the search measured no better at this gain)'
        : `(greedy at the same gain: ${r.greedyQualityDb.toFixed(2)} dB)`;
    $('encoded-info').textContent = r.converted
      ? [$('gain-auto').checked ? `gain found: ${r.gainDb.toFixed(2)} dB` : '',
        r.clipped ? `${r.clipped} samples clipped` : '',
        $('trim').checked ? `trimmed: ${r.trimmedStart} samples before, ${r.trimmedEnd} after` : '']
        .filter(Boolean).join('; ') : '';
    // The gain auto found, on the slider that shows the gain.
    if (r.converted && $('gain-auto').checked) {
      $('gain').value = String(r.gainDb);
      $('gain-value').textContent = `${r.gainDb.toFixed(2)} dB (auto)`;
    }
    $('c-choice').hidden = !optimal;
    if (!optimal && chosen() === 'c') document.querySelector('input[name=ab][value=b]').checked = true;
    $('save-stream').disabled = !r.converted;
    $('save-preview').disabled = !r.converted;
    $('play').disabled = !r.converted;
    $('prepare').hidden = !(h.preparable && (r.refused || r.flatSource)) && !state.prepared;
    // The channels are the chosen file's, kept while its copy converts.
    if (!state.prepared) fillChannels(h.isWav ? h.channels : 0);
    draw();
  }

  // --- a sample split at its smpl loop -----------------------------------

  const splitOnScreen = () => $('smpl-split').checked;
  const pieceChosen = () => document.querySelector('input[name=split-piece]:checked').value;
  // Where the row is split, the piece chosen opened on screen (its copy,
  // as sonbit-pack makes it) with its settings, and the split kept for the
  // row; the whole file again once it is not. False where a newer
  // conversion has begun meanwhile, or the split fails (said).
  async function pieceOnScreen(mine) {
    if (!state.file) return true;
    const splitting = splitOnScreen() && state.smpl;
    if (!splitting) {
      if (state.piece) {
        state.piece = state.split = null;
        state.spanned = state.spanBytes = state.whole = null;
        $('split-info').textContent = '';
        await tool.closeWhole();
        await openBytes(state.prepared ? state.prepared.slice() : new Uint8Array(await state.file.arrayBuffer()));
      }
      return mine === generation;
    }
    const values = valuesOnScreen();
    const bytes = new Uint8Array(await state.file.arrayBuffer());
    const split = await tool.splitPieces(bytes.slice(), encodingOf(values, state.name), wantedHzOf(values),
      preparedOf(values));
    if (mine !== generation) return false;
    if (!split || split.error || !split.converted) {
      $('split-info').textContent = !split ? 'The smpl loop reaches past the data: it converts whole.'
        : `No split: ${split.error || split.reason || split.line}.`;
      if (!split) return true;
      // The row says why too: it exports nothing until it splits.
      state.split = { error: split.error || split.line || 'no split' };
      const sample = currentSample();
      if (sample) {
        sample.summary = state.split;
        renderSet();
      }
      return false;
    }
    const piece = split.pieces.find((p) => p.which === pieceChosen()) || split.pieces[0];
    const label = (String(values['sample-label'] ?? '').trim() || state.name.replace(/\.wav$/i, '')).replace(/[^A-Za-z0-9_]/g, '_');
    $('split-info').textContent = split.pieces.map((p) => `${label}_${p.which}: ${p.bytes} bytes`).join(', ') +
      ` (on screen: the ${piece.which})`;
    const opened = state.piece && state.piece.which === piece.which && state.piece.from === piece.from &&
      state.piece.to === piece.to;
    state.piece = piece;
    state.split = split;
    if (opened) return true;
    const channel = preparedOf(values)?.channel ?? 0;
    const made = await tool.prepareSpan(bytes.slice(), { channel, from: piece.from, to: piece.to });
    if (made.error) {
      $('split-info').textContent = `No split: ${made.error}.`;
      return false;
    }
    if (!state.whole) {
      const frames = await tool.openWhole(bytes.slice());
      state.whole = frames > 0 ? { frames } : null;
    }
    state.spanned = { from: piece.from, to: piece.to, fadeIn: 0, fadeOut: 0, normalise: false };
    state.spanBytes = made.wav.slice();
    await openBytes(made.wav);
    return mine === generation;
  }
  // The split where the file has a loop and the row no span, fade or
  // normalising, which a split does not take; the span's fields wait while
  // it is split.
  function syncSplit() {
    const values = valuesOnScreen();
    const spanned = spanOf(values) !== null || Boolean(preparedOf(values)?.normalise);
    $('smpl-split').disabled = !state.smpl || (spanned && !splitOnScreen());
    for (const id of ['span-from', 'span-to', 'span-from-s', 'span-to-s', 'fade-in', 'fade-out', 'span-normalise'])
      $(id).disabled = splitOnScreen();
    $('split-pieces').hidden = !splitOnScreen() || !state.smpl;
    const intro = document.querySelector('input[name=split-piece][value=intro]');
    intro.disabled = !state.smpl || state.smpl.start === 0;
  }
  $('smpl-split').addEventListener('input', () => { keepCurrent(); saveSoon(); syncSplit(); later(); });
  for (const radio of document.querySelectorAll('input[name=split-piece]')) radio.addEventListener('input', later);

  function fillChannels(count) {
    const select = $('channel');
    if (select.options.length === count + 1) return;
    select.length = 1;
    for (let c = 0; c < count; ++c) select.add(new Option(`channel ${c + 1}`, String(c)));
  }

  // The prepared copy of the file on screen, at the channel and normalising
  // chosen, converted in its place.
  async function makeCopy() {
    if (!state.file) return;
    const made = await tool.prepareFile(new Uint8Array(await state.file.arrayBuffer()), Number($('channel').value),
      $('normalise').checked);
    if (made.error) {
      $('prepare-status').textContent = 'Cannot prepare it: ' + made.error + '.';
      return;
    }
    state.prepared = made.wav.slice(); // kept, to download, and to open again after an abort
    // The choice is the row's setting: exported as channel= and normalise=,
    // kept in the browser and the project, made again when it is shown.
    $('prepared-channel').value = $('channel').value;
    $('prepared-normalise').checked = $('normalise').checked;
    keepCurrent();
    saveSoon();
    const bytes = made.wav.length; // before the bytes go to the tool
    await openBytes(made.wav);
    $('save-copy').disabled = false;
    $('prepare-status').textContent = `Prepared: ${bytes} bytes, converted below.`;
    state.view = null;
    // A span the row has is taken from the prepared channel, as the export takes it.
    if (spanOnScreen()) await applySpan();
    else await convert();
  }
  $('make-copy').addEventListener('click', () => track(makeCopy()));
