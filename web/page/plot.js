  // --- plot --------------------------------------------------------------

  const canvas = $('plot');
  const context = canvas.getContext('2d');

  // The series as the tool numbers them, and their colours.
  const SOURCE = 0, RESAMPLED = 1, DECODED = 2, DRIFT = 3, ERROR = 4, GREEDY = 5;
  const traces = [[SOURCE, '#9ab'], [RESAMPLED, '#d80'], [ERROR, '#5a5'], [DECODED, '#06c'], [DRIFT, '#c03']];

  // Where a span's copy converts, the plot's time is the whole file's, and
  // the copy's series start at the span's first frame.
  const wholeMode = () => Boolean(state.spanned && state.whole && state.fileRate);
  // The file's frame at the plot's time 0: on the whole file's time axis,
  // or the span's own first frame where only its copy is plotted.
  const plotBase = () => (wholeMode() || !state.spanned ? 0 : state.spanned.from);
  const spanShift = () => (wholeMode() ? state.spanned.from / state.fileRate : 0);
  function duration() {
    const r = state.result;
    if (!(r && r.converted && state.opened.sampleRate)) return 0;
    return wholeMode() ? state.whole.frames / state.fileRate : r.frames / state.opened.sampleRate;
  }

  // One draw at a time; asked for again meanwhile, it runs once more after.
  let drawing = null;
  let drawAgain = false;
  function draw() {
    if (drawing) {
      drawAgain = true;
      return;
    }
    // A draw asked for meanwhile runs inside the same tracked work, so that
    // the page is never idle with a draw still owed.
    drawing = track((async () => {
      do {
        drawAgain = false;
        const started = performance.now();
        await paint();
        state.drawMs = performance.now() - started; // for the page's benchmark
      } while (drawAgain);
    })()).finally(() => {
      drawing = null;
    });
  }

  // The play cursor over every lane, where what plays is now, each frame
  // while it plays (a line over the canvas: the plot is not redrawn).
  const cursor = $('play-cursor');
  let following = 0;
  function placeCursor() {
    const playing = state.playing, view = state.view;
    const t = playing && view && state.audio ? playing.timeAt(state.audio.currentTime) : NaN;
    const inView = Number.isFinite(t) && t >= view[0] && t <= view[1];
    cursor.hidden = !inView;
    if (inView) cursor.style.left = `${(t - view[0]) / (view[1] - view[0]) * canvas.clientWidth}px`;
    state.cursorTime = inView ? t : null; // for the browser test
    return Boolean(playing);
  }
  function followCursor() {
    if (following) return;
    const step = () => {
      following = placeCursor() ? requestAnimationFrame(step) : 0;
    };
    following = requestAnimationFrame(step);
  }

  // The lanes, top to bottom, each a series or two on the level axis of its
  // own, all on one time axis; a lane can be hidden.
  const lanes = [['lane-source', [0]], ['lane-resampled', [1]], ['lane-decoded', [3, 4]], ['lane-error', [2]]];
  for (const [id] of lanes) $(id).addEventListener('input', () => draw());

  async function paint() {
    // The drawing is the box's own size in device pixels, so the plot is
    // sharp and unstretched at any width and pixel ratio. The canvas takes
    // that size only once the columns are had (a new size clears it), so
    // the last picture stays until the next is drawn.
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    const total = duration();
    if (total > 0 && !state.view) state.view = [0, total];
    const view = state.view;
    const shown = lanes.filter(([id]) => $(id).checked);
    const wanted = new Set(shown.flatMap(([, indices]) => indices));
    // Every shown trace's columns first, so that a frame is drawn whole.
    const shift = spanShift();
    const columns = total > 0
      ? await Promise.all(traces.map(([series], i) => (!wanted.has(i) ? null
        : series === SOURCE && wholeMode() ? tool.wholeColumns(view[0], view[1], w)
          : tool.columns(series, view[0] - shift, view[1] - shift, w))))
      : [];
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    context.fillStyle = '#fff';
    context.fillRect(0, 0, w, h);
    if (total <= 0 || duration() !== total) return;
    const [t0, t1] = view;
    context.font = `${Math.round(11 * ratio)}px system-ui, sans-serif`;
    const laneHeight = Math.floor(h / Math.max(1, shown.length));
    const levels = [0, 32768, 65535];
    for (const [lane, [, indices]] of shown.entries()) {
      const top = lane * laneHeight, bottom = top + laneHeight - 1;
      const levelY = (level) => bottom - 2 - (level / 65535) * (laneHeight - 5);
      context.strokeStyle = '#eee';
      for (const level of levels) {
        context.beginPath(); context.moveTo(0, levelY(level)); context.lineTo(w, levelY(level)); context.stroke();
      }
      if (lane > 0) {
        context.strokeStyle = '#bbb';
        context.beginPath(); context.moveTo(0, top + 0.5); context.lineTo(w, top + 0.5); context.stroke();
      }
      for (const i of indices) {
        // The lowest and highest value under each pixel column, from the
        // tool: the whole file at every zoom.
        const column = columns[i];
        if (!column) continue;
        context.strokeStyle = traces[i][1];
        context.beginPath();
        for (let x = 0; x < w; ++x) {
          const low = column[2 * x], high = column[2 * x + 1];
          if (low < 0) continue;
          context.moveTo(x + 0.5, levelY(low));
          context.lineTo(x + 0.5, Math.min(levelY(high), levelY(low) - 1));
        }
        context.stroke();
      }
      // The lane's level axis in the chip's own units: its 7-bit output
      // level, 0 to 127, for the levels 0 to 65535.
      for (const level of levels) {
        const y = Math.min(bottom - 1, Math.max(top + (lane === 0 ? 26 : 12), levelY(level) + 4));
        const text = String(Math.round(level / 65535 * 127)) + (lane === 0 && level === 65535 ? ' (7-bit output)' : '');
        context.fillStyle = 'rgba(255, 255, 255, 0.85)';
        context.fillRect(2, y - 10 * ratio, context.measureText(text).width + 4, 13 * ratio);
        context.fillStyle = '#555';
        context.fillText(text, 4, y);
      }
    }
    // A looped stream's end, where it joins its start again: marked on
    // every lane.
    const r = state.result;
    if (wholeMode()) drawMarkers(shown, laneHeight);
    if (state.selection && state.opened.sampleRate) {
      const x = (frame) => ((frame - plotBase()) / state.opened.sampleRate - t0) / (t1 - t0) * (w - 1);
      const left = Math.max(0, x(state.selection.from)), right = Math.min(w, x(state.selection.to));
      if (right > left) {
        context.fillStyle = 'rgba(0, 102, 204, 0.15)';
        context.fillRect(left, 0, right - left, h);
      }
    }
    // The file's smpl loop, where it has one: its start and end, in the
    // file's frames, on every lane.
    state.smplMarks = [];
    const rate = state.fileRate || (state.opened && state.opened.sampleRate);
    if (state.smpl && rate) {
      context.strokeStyle = context.fillStyle = '#080';
      context.setLineDash([2, 2]);
      for (const [frame, text] of [[state.smpl.start, 'smpl loop'], [state.smpl.end, 'smpl loop end']]) {
        const x = Math.round(((frame - plotBase()) / rate - t0) / (t1 - t0) * (w - 1)) + 0.5;
        if (x < 0 || x > w) continue;
        context.beginPath(); context.moveTo(x, 0); context.lineTo(x, h); context.stroke();
        context.fillText(text, x + 3, Math.round(26 * ratio));
        state.smplMarks.push({ text, x: x / (canvas.width / canvas.clientWidth) });
      }
      context.setLineDash([]);
    }
    if ($('loop').checked && r && r.converted && r.outputRate > 0) {
      const end = spanShift() + r.samples / r.outputRate;
      if (end >= t0 && end <= t1) {
        const x = Math.round((end - t0) / (t1 - t0) * (w - 1)) + 0.5;
        context.strokeStyle = '#000';
        context.setLineDash([4, 3]);
        context.beginPath(); context.moveTo(x, 0); context.lineTo(x, h); context.stroke();
        context.setLineDash([]);
        context.fillStyle = '#000';
        context.textAlign = 'right';
        // A line above the span's end label, which may stand at the same place.
        context.fillText('loop', x - 3, h - 4 - Math.round(13 * ratio));
        context.textAlign = 'left';
      }
    }
    // As many decimals as the span needs for the two ends to differ.
    const digits = Math.min(9, Math.max(3, Math.ceil(-Math.log10(t1 - t0)) + 2));
    state.labels = [`${t0.toFixed(digits)} s`, `${t1.toFixed(digits)} s`];
    context.fillStyle = '#444';
    const textY = Math.round(12 * ratio);
    context.fillText(state.labels[0], 4, textY);
    context.textAlign = 'right';
    context.fillText(state.labels[1], w - 4, textY);
    // Along the axis: a tick and its time at each round step (1, 2 or 5
    // times a power of ten) about every 120 CSS pixels, clear of the ends.
    const spacing = (t1 - t0) / Math.max(1, canvas.clientWidth / 120);
    const power = 10 ** Math.floor(Math.log10(spacing));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= spacing);
    const stepDigits = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    const ends = [context.measureText(state.labels[0]).width + 12, w - context.measureText(state.labels[1]).width - 12];
    context.textAlign = 'center';
    state.ticks = [];
    for (let k = Math.ceil(t0 / step); k * step <= t1; ++k) {
      const x = Math.round((k * step - t0) / (t1 - t0) * (w - 1)) + 0.5;
      const text = `${(k * step).toFixed(stepDigits)} s`;
      const half = context.measureText(text).width / 2;
      context.strokeStyle = '#999';
      context.beginPath(); context.moveTo(x, 0); context.lineTo(x, 4 * ratio); context.stroke();
      if (x - half < ends[0] || x + half > ends[1]) continue;
      context.fillText(text, x, textY);
      state.ticks.push(text);
    }
    context.textAlign = 'left';
  }


  // The span's ends and fades, in the file's frames: as set, or as a drag
  // moves them.
  function markerFrames() {
    const span = state.spanned;
    const to = span.to === null ? state.whole.frames : Math.min(span.to, state.whole.frames);
    const marks = { from: span.from, to, fadeIn: span.from + span.fadeIn, fadeOut: to - span.fadeOut };
    return dragging ? { ...marks, [dragging.mark]: dragging.frame } : marks;
  }
  const frameX = (frame) => {
    const [t0, t1] = state.view;
    return (frame / state.fileRate - t0) / (t1 - t0) * (canvas.width - 1);
  };
  // The trim markers on every lane, the outside shaded; the fades' ramps
  // and handles on the source lane.
  function drawMarkers(shown, laneHeight) {
    const w = canvas.width, h = canvas.height;
    const m = markerFrames();
    const left = frameX(m.from), right = frameX(m.to);
    context.fillStyle = 'rgba(0, 0, 0, 0.08)';
    if (left > 0) context.fillRect(0, 0, Math.min(w, left), h);
    if (right < w) context.fillRect(Math.max(0, right), 0, w - Math.max(0, right), h);
    context.strokeStyle = '#222';
    context.lineWidth = 2;
    for (const x of [left, right]) {
      if (x < -1 || x > w + 1) continue;
      context.beginPath(); context.moveTo(x, 0); context.lineTo(x, h); context.stroke();
    }
    context.lineWidth = 1;
    context.fillStyle = '#222';
    if (left >= 0 && left <= w) context.fillText('start', left + 4, h - 4);
    if (right >= 0 && right <= w) { context.textAlign = 'right'; context.fillText('end', right - 4, h - 4); context.textAlign = 'left'; }
    const lane = shown.findIndex(([id]) => id === 'lane-source');
    if (lane < 0) return;
    const top = lane * laneHeight + 16, bottom = (lane + 1) * laneHeight - 3;
    const xs = [left, frameX(m.fadeIn), frameX(m.fadeOut), right];
    context.strokeStyle = '#a0a';
    context.beginPath();
    context.moveTo(xs[0], bottom); context.lineTo(xs[1], top); context.lineTo(xs[2], top); context.lineTo(xs[3], bottom);
    context.stroke();
    context.fillStyle = '#a0a';
    for (const x of [xs[1], xs[2]]) context.fillRect(x - 4, top - 4, 8, 8);
  }
  // A new box size (the window, the layout) is drawn again at its size.
  new ResizeObserver(() => draw()).observe(canvas);
  // Which marker lies under a point of the canvas, in CSS pixels.
  function markerAt(x, y) {
    if (!wholeMode() || !state.view) return null;
    const scale = canvas.width / canvas.clientWidth;
    const m = markerFrames();
    const near = (frame) => Math.abs(frameX(frame) / scale - x) <= 6;
    const shown = lanes.filter(([id]) => $(id).checked);
    const lane = shown.findIndex(([id]) => id === 'lane-source');
    const laneHeight = canvas.clientHeight / Math.max(1, shown.length);
    const handles = lane >= 0 && Math.abs(y - (lane * laneHeight + 16 / (canvas.height / canvas.clientHeight))) <= 8;
    if (handles && near(m.fadeIn)) return 'fadeIn';
    if (handles && near(m.fadeOut)) return 'fadeOut';
    if (near(m.from)) return 'from';
    if (near(m.to)) return 'to';
    return null;
  }
  const frameAtX = (x) => {
    const [t0, t1] = state.view;
    const t = t0 + (t1 - t0) * Math.min(Math.max(x, 0), canvas.clientWidth) / canvas.clientWidth;
    return Math.round(t * state.fileRate);
  };
  // Whole output bytes: eight samples of PITCH hundredths of a frame each.
  const wholeBytes = (length) => {
    const pitch = Number($('pitch').value) || 100;
    return Math.floor(Math.floor(length * 100 / pitch / 8) * 8 * pitch / 100);
  };
  // A dragged marker's place given to its field, which makes the span again.
  function dropMarker(mark, frame) {
    const m = markerFrames();
    const end = state.whole.frames;
    const field = { from: 'span-from', to: 'span-to', fadeIn: 'fade-in', fadeOut: 'fade-out' }[mark];
    if (mark === 'from') {
      const from = Math.min(Math.max(0, frame), m.to - 1);
      $('span-from').value = String(from);
      if ($('span-to').value.trim() !== '') $('span-to').value = String(from + Math.max(1, wholeBytes(m.to - from)));
    } else if (mark === 'to') {
      const length = wholeBytes(Math.min(end, Math.max(frame, m.from + 1)) - m.from);
      if (length <= 0) return;
      $('span-to').value = String(m.from + length);
    } else if (mark === 'fadeIn') {
      $('fade-in').value = String(Math.min(Math.max(0, frame - m.from), m.to - m.from));
    } else {
      $('fade-out').value = String(Math.min(Math.max(0, m.to - frame), m.to - m.from));
    }
    syncSeconds();
    $(field).dispatchEvent(new Event('input'));
  }
  let dragging = null; // a marker being dragged: which, and its frame

  function zoom(factor, centre) {
    const total = duration();
    if (!state.view || total <= 0) return;
    const [t0, t1] = state.view;
    const c = centre ?? (t0 + t1) / 2;
    const span = Math.min(total, Math.max(1e-4, (t1 - t0) * factor));
    const start = Math.min(Math.max(0, c - span / 2), total - span);
    state.view = [start, start + span];
    draw();
  }

  function pan(fraction) {
    const total = duration();
    if (!state.view) return;
    const [t0, t1] = state.view;
    const shift = (t1 - t0) * fraction;
    const start = Math.min(Math.max(0, t0 + shift), total - (t1 - t0));
    state.view = [start, start + (t1 - t0)];
    draw();
  }

  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('pan-left').addEventListener('click', () => pan(-0.25));
  $('pan-right').addEventListener('click', () => pan(0.25));
  $('zoom-all').addEventListener('click', () => { state.view = null; draw(); });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const [t0, t1] = state.view || [0, 0];
    zoom(e.deltaY < 0 ? 0.8 : 1.25, t0 + (t1 - t0) * e.offsetX / canvas.clientWidth);
  }, { passive: false });
  let dragFrom = null;
  let selectFrom = null; // a drag selects; with Shift, or the middle button, it pans
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    const panning = e.shiftKey || e.button === 1;
    const mark = panning ? null : markerAt(e.offsetX, e.offsetY);
    if (mark) dragging = { mark, frame: markerFrames()[mark] };
    else if (panning) dragFrom = e.offsetX;
    else selectFrom = e.offsetX;
  });
  canvas.addEventListener('pointermove', (e) => {
    if (dragging) {
      dragging.frame = frameAtX(e.offsetX);
      draw();
      return;
    }
    // Over a marker, the pointer says it can be moved.
    canvas.style.cursor = markerAt(e.offsetX, e.offsetY) ? 'ew-resize' : '';
    if (dragFrom === null) return;
    pan((dragFrom - e.offsetX) / canvas.clientWidth);
    dragFrom = e.offsetX;
  });
  canvas.addEventListener('pointerup', (e) => {
    dragFrom = null;
    if (dragging) {
      const { mark } = dragging;
      dragging = null;
      dropMarker(mark, frameAtX(e.offsetX));
      return;
    }
    if (selectFrom === null || !state.view || !state.opened) return;
    const [t0, t1] = state.view;
    const at = (x) => t0 + (t1 - t0) * Math.min(Math.max(x, 0), canvas.clientWidth) / canvas.clientWidth;
    const rate = state.opened.sampleRate;
    const first = plotBase() + Math.round(Math.min(at(selectFrom), at(e.offsetX)) * rate);
    const length = wholeBytes(Math.round(Math.abs(at(e.offsetX) - at(selectFrom)) * rate));
    selectFrom = null;
    select(length > 0 ? { from: first, to: first + length } : null);
  });
  // The selection: frames of the file, in whole output bytes; it plays
  // (A, B or C) and can become the sample's span.
  function select(selection) {
    state.selection = selection;
    const rate = state.opened && state.opened.sampleRate;
    $('selection-info').textContent = selection && rate
      ? `selected: frames ${selection.from} to ${selection.to} (${((selection.to - selection.from) / rate).toFixed(3)} s)` : '';
    $('trim-selection').disabled = !selection;
    draw();
  }
  function trimToSelection() {
    const selection = state.selection;
    if (!selection) return;
    select(null);
    $('span-from').value = String(selection.from);
    $('span-to').value = String(selection.to);
    syncSeconds();
    $('span-to').dispatchEvent(new Event('input'));
  }
  $('trim-selection').addEventListener('click', trimToSelection);
  // The sample's start or end where the view starts or ends, in whole
  // output bytes from its start.
  function markView(end) {
    if (!state.view || !state.opened || !state.fileRate) return;
    const rate = state.opened.sampleRate;
    const at = plotBase() + Math.round(state.view[end] * rate);
    if (end === 0) {
      $('span-from').value = String(at);
    } else {
      const from = frameOf($('span-from').value) || 0;
      const length = wholeBytes(at - from);
      if (length <= 0) return;
      $('span-to').value = String(from + length);
    }
    syncSeconds();
    $(end === 0 ? 'span-from' : 'span-to').dispatchEvent(new Event('input'));
  }
