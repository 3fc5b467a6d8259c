// The live view: one event per poll pass from /events, drawn in place. The
// charts are plain SVG drawn here, so the page needs no file but its own.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const TREND_MS = 5 * 60 * 1000;  // what the trend keeps
const TREND_STEP_MS = 200;       // at most one sample per element this often
const TREND_ELEMENTS = 256;      // elements with a history kept
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];

let layout = null;
let history = new Map();  // "var.element" -> [[t, value], ...]
let picked = [];          // "var.element", in the order ticked
let writeCells = new Map();  // write id -> "var.element"
let lastState = null;

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

function hex4(n) { return '0x' + n.toString(16).toUpperCase().padStart(4, '0'); }
function signed16(n) { return n >= 0x8000 ? n - 0x10000 : n; }

function buildTable() {
  const table = document.getElementById('values');
  table.textContent = '';
  table.classList.toggle('writable', layout.writes);
  layout.vars.forEach((v, i) => {
    const body = el('tbody', { id: 'var-' + i, class: 'var invalid' });
    const head = el('tr');
    head.appendChild(el('th', { colspan: 2 }, v.text));
    const reason = el('td', { id: 'reason-' + i, class: 'reason', colspan: 3 }, 'never read');
    head.appendChild(reason);
    body.appendChild(head);
    if (v.kind !== 'bits') {
      // The table's own column labels: dec hex signed, or value view.
      const labels = el('tr', { class: 'labels' });
      for (const t of ['', ...(v.kind === 'registers' ? ['dec', 'hex', 'signed'] : ['value', 'view', '']), 'trend'])
        labels.appendChild(el('td', {}, t));
      body.appendChild(labels);
    }
    if (v.kind === 'bits') {
      for (let at = 0; at < v.names.length; at += 16) {
        const row = el('tr');
        const n = Math.min(16, v.names.length - at);
        row.appendChild(el('td', { class: 'name' }, n > 1 ? v.names[at] + '..' + v.names[at + n - 1] : v.names[at]));
        const cell = el('td', { class: 'value', colspan: 3 });
        for (let k = 0; k < n; ++k) {
          const lamp = el('span', { id: 'val-' + i + '-' + (at + k), class: 'lamp' + (k && k % 8 === 0 ? ' gap' : ''),
                                    title: v.names[at + k] });
          lamp.dataset.value = '';
          if (layout.writes) lamp.addEventListener('click', () => toggleBit(i, at + k));
          cell.appendChild(lamp);
        }
        row.appendChild(cell);
        row.appendChild(el('td', {}, ''));
        body.appendChild(row);
      }
    } else {
      v.names.forEach((name, e) => {
        const row = el('tr');
        row.appendChild(el('td', { class: 'name' }, name));
        const value = el('td', { id: 'val-' + i + '-' + e, class: 'value' }, '');
        if (layout.writes) value.addEventListener('click', () => edit(i, e));
        row.appendChild(value);
        if (v.kind === 'registers') {
          row.appendChild(el('td', { id: 'hex-' + i + '-' + e, class: 'value' }, ''));
          row.appendChild(el('td', { id: 'signed-' + i + '-' + e, class: 'value' }, ''));
        } else {
          row.appendChild(el('td', { class: 'value' }, v.kind));
          row.appendChild(el('td', {}, ''));
        }
        const tick = el('input', { type: 'checkbox', id: 'trend-' + i + '-' + e, title: 'trend' });
        tick.addEventListener('change', () => pick(i + '.' + e, tick.checked));
        const last = el('td');
        last.appendChild(tick);
        last.appendChild(el('span', { id: 'wstate-' + i + '-' + e, class: 'wstate' }, ''));
        row.appendChild(last);
        body.appendChild(row);
      });
    }
    table.appendChild(body);
  });
}

function pick(key, on) {
  picked = picked.filter(k => k !== key);
  if (on) picked.push(key);
  drawTrend();
}

function ageText(ms) {
  if (ms < 0) return '';
  return ms < 10000 ? ms + ' ms old' : (ms / 1000).toFixed(0) + ' s old';
}

function showValues(state) {
  const now = Date.now();
  state.vars.forEach((s, i) => {
    const v = layout.vars[i];
    const body = document.getElementById('var-' + i);
    const read = s.age >= 0;
    body.classList.toggle('invalid', !s.valid);
    body.dataset.valid = s.valid ? '1' : '0';
    document.getElementById('reason-' + i).textContent =
      (s.valid ? 'valid' : 'not valid: ' + s.reason) + (read ? ', ' + ageText(s.age) : '');
    v.names.forEach((name, e) => {
      const cell = document.getElementById('val-' + i + '-' + e);
      let number = null;
      if (!read) {
        if (v.kind === 'bits') cell.classList.remove('on'); else cell.textContent = '--';
      } else if (v.kind === 'bits') {
        const on = s.raw[e] === 1;
        cell.classList.toggle('on', on);
        cell.dataset.value = on ? '1' : '0';
        number = on ? 1 : 0;
      } else if (v.kind === 'registers') {
        const n = s.raw[e];
        if (!cell.querySelector('input')) cell.textContent = String(n);
        document.getElementById('hex-' + i + '-' + e).textContent = hex4(n);
        document.getElementById('signed-' + i + '-' + e).textContent = String(signed16(n));
        number = n;
      } else {
        if (!cell.querySelector('input')) cell.textContent = s.typed[e];
        number = parseFloat(s.typed[e]);
      }
      if (read && s.valid && number !== null && !Number.isNaN(number)) sample(i + '.' + e, now, number);
    });
  });
}

function sample(key, t, value) {
  let h = history.get(key);
  if (!h) {
    if (history.size >= TREND_ELEMENTS) return;
    h = [];
    history.set(key, h);
  }
  if (h.length && t - h[h.length - 1][0] < TREND_STEP_MS) return;
  h.push([t, value]);
  while (h.length && h[0][0] < t - TREND_MS) h.shift();
}

function nameOf(key) {
  const [i, e] = key.split('.').map(Number);
  return layout.vars[i].names[e];
}

// Each value on a scale of its own, its least and most in the legend, so
// that a counter and a small flag can be read on one chart.
function drawTrend() {
  const chart = document.getElementById('trend');
  const legend = document.getElementById('legend');
  chart.textContent = '';
  legend.textContent = '';
  const W = 600, H = 200, now = Date.now();
  for (let m = 1; m < 5; ++m) {
    const x = W * (1 - m / 5);
    chart.appendChild(svg('line', { x1: x, x2: x, y1: 0, y2: H, stroke: '#eceef1' }));
    chart.appendChild(svg('text', { x: x + 2, y: H - 3 }, '-' + m + ' min'));
  }
  if (!picked.length) {
    chart.appendChild(svg('text', { x: 8, y: 16 }, 'tick a value in the table to draw it here'));
    return;
  }
  picked.forEach((key, k) => {
    const colour = COLOURS[k % COLOURS.length];
    const h = history.get(key) || [];
    let lo = Infinity, hi = -Infinity;
    for (const [, v] of h) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    const span = hi > lo ? hi - lo : 1;
    const base = hi > lo ? lo : lo - 0.5;
    const points = h.map(([t, v]) =>
      (W * (1 - (now - t) / TREND_MS)).toFixed(1) + ',' + (H - 14 - (H - 24) * (v - base) / span).toFixed(1));
    chart.appendChild(svg('polyline', { points: points.join(' '), fill: 'none', stroke: colour, 'stroke-width': 1.5,
                                        'vector-effect': 'non-scaling-stroke' }));
    const item = el('span', {}, '\u25A0 ' + nameOf(key) + (h.length ? ' (' + lo + '..' + hi + ')' : ''));
    item.style.color = colour;
    legend.appendChild(item);
  });
}

function showHeader(state) {
  document.getElementById('pass').textContent = 'pass ' + state.pass + '  ' + state.ms.toFixed(1) + ' ms  ' +
    state.frames + ' frames  ' + state.retries + ' retries  ' + state.giveUps + ' give-ups' +
    (state.complete ? '' : '  (pass cut short)') + '  (valid up to ' + state.maxAgeMs + ' ms old)';
  const link = document.getElementById('link');
  link.textContent = state.deviceGone ? 'device gone' : state.link ? 'link up' : 'link DOWN';
  link.classList.toggle('down', !state.link);
  const stations = document.getElementById('stations');
  stations.textContent = '';
  for (const s of state.stations) {
    const b = el('span', { class: 'badge' + (s.up ? '' : ' down'), id: 'station-' + s.station },
                 'station ' + s.station + (s.up ? ' up' : ' down') + (s.silent ? ' (silent: tried now and then)' : ''));
    b.title = s.giveUps + ' requests given up, link down ' + s.outages + ' times' +
              (s.answered ? '' : '; it never answered');
    stations.appendChild(b);
    stations.appendChild(document.createTextNode(' '));
  }
}

function showCounters(c) {
  const table = document.getElementById('counters');
  table.textContent = '';
  const causes = Object.keys(c.causes).map(k => k + ' ' + c.causes[k]).join(', ');
  const rows = [
    ['frames sent', c.sent], ['replies', c.received], ['errors', c.errors + (causes ? '  (' + causes + ')' : '')],
    ['retries', c.retries], ['given up', c.giveUps], ['link down', c.outages + ' times'],
    ['late replies set aside', c.late], ['stale bytes discarded', c.stale],
    ['frames of others set aside', c.foreign], ['noise bytes dropped', c.dropped],
    ['answers that came twice', c.unexpected], ['requests skipped (silent stations)', c.skipped]];
  for (const [name, value] of rows) {
    const tr = el('tr');
    tr.appendChild(el('th', {}, name));
    tr.appendChild(el('td', {}, String(value)));
    table.appendChild(tr);
  }
}

function us(n) { return n >= 1000 ? (n / 1000).toFixed(n >= 10000 ? 0 : 1) + ' ms' : n + ' us'; }

function showBlocks(blocks) {
  const box = document.getElementById('blocks');
  box.textContent = '';
  for (const b of blocks) {
    const card = el('div', { class: 'block' });
    card.appendChild(el('div', { class: 'figures' }, b.name + ': ' + b.requests + ' requests, ' + b.retries +
      ' retries, ' + b.giveUps + ' given up; median ' + us(b.medianUs) + ', 95% ' + us(b.p95Us) + ', most ' +
      us(b.maxUs)));
    const chart = svg('svg', { viewBox: '0 0 400 90', preserveAspectRatio: 'none' });
    if (b.bins.length) {
      // A log time axis from the least bin to the most.
      const lo = Math.log2(Math.max(1, b.bins[0][0])), hi = Math.log2(Math.max(2, b.bins[b.bins.length - 1][0] * 1.25));
      const span = Math.max(hi - lo, 1), top = Math.max(...b.bins.map(x => x[1]));
      const bar = Math.max(2, 380 / Math.max(b.bins.length, 8) - 1);
      for (const [low, n] of b.bins) {
        const x = 10 + 370 * (Math.log2(Math.max(1, low)) - lo) / span;
        const h = 70 * n / top;
        chart.appendChild(svg('rect', { x: x.toFixed(1), y: (75 - h).toFixed(1), width: bar.toFixed(1),
                                        height: h.toFixed(1), fill: '#4c78a8' }));
      }
      chart.appendChild(svg('text', { x: 10, y: 87 }, us(b.bins[0][0])));
      chart.appendChild(svg('text', { x: 340, y: 87 }, us(b.bins[b.bins.length - 1][0])));
    }
    card.appendChild(chart);
    box.appendChild(card);
  }
}

function showWrites(writes) {
  const list = document.getElementById('writes');
  list.textContent = '';
  for (const w of writes) {
    list.appendChild(el('li', {}, w.text + ': ' + w.state));
    const key = writeCells.get(w.id);
    if (key) markWrite(key, w.state);
  }
}

function markWrite(key, text) {
  const [i, e] = key.split('.');
  const cell = document.getElementById('val-' + i + '-' + e);
  const state = document.getElementById('wstate-' + i + '-' + e);
  const pending = text === 'pending' || text === 'sending';
  cell.classList.toggle('pending', pending);
  if (state) {
    state.textContent = text;
    state.className = 'wstate' + (text === 'done' ? ' done' : pending ? '' : ' failed');
  }
  cell.dataset.write = text;
}

function edit(i, e) {
  const cell = document.getElementById('val-' + i + '-' + e);
  if (cell.querySelector('input')) return;
  const input = el('input', { id: 'edit-' + i + '-' + e, value: cell.textContent === '--' ? '' : cell.textContent });
  cell.textContent = '';
  cell.appendChild(input);
  input.focus();
  input.select();
  input.addEventListener('keydown', ev => {
    if (ev.key === 'Escape') { cell.textContent = ''; if (lastState) showValues(lastState); }
    if (ev.key !== 'Enter') return;
    const value = input.value.trim();
    cell.textContent = value;
    send(i, e, value);
  });
  input.addEventListener('blur', () => { if (cell.contains(input)) { cell.textContent = ''; if (lastState) showValues(lastState); } });
}

function toggleBit(i, e) {
  const lamp = document.getElementById('val-' + i + '-' + e);
  send(i, e, lamp.dataset.value === '1' ? '0' : '1');
}

function send(i, e, value) {
  const key = i + '.' + e;
  markWrite(key, 'sending');
  const token = document.getElementById('token').value.trim();
  const query = 'var=' + i + '&element=' + e + '&value=' + encodeURIComponent(value);
  fetch('write?' + query, { method: 'POST', headers: { 'X-LN-Token': token } })
    .then(r => r.ok ? r.json().then(j => { writeCells.set(j.id, key); markWrite(key, 'pending'); })
                    : r.text().then(t => markWrite(key, 'refused: ' + t.trim())))
    .catch(err => markWrite(key, 'refused: ' + err));
}

function connect() {
  const events = new EventSource('events');
  const badge = document.getElementById('connection');
  events.onopen = () => { badge.textContent = 'connected'; badge.classList.remove('down'); };
  events.onerror = () => { badge.textContent = 'reconnecting'; badge.classList.add('down'); };
  events.addEventListener('layout', ev => {
    layout = JSON.parse(ev.data);
    document.getElementById('writebar').hidden = !layout.writes;
    buildTable();
    drawTrend();
  });
  events.onmessage = ev => {
    if (!layout) return;
    const state = JSON.parse(ev.data);
    lastState = state;
    showHeader(state);
    showValues(state);
    showCounters(state.counters);
    showBlocks(state.blocks);
    showWrites(state.writes);
    drawTrend();
  };
}

window.addEventListener('DOMContentLoaded', () => {
  const m = /token=([0-9a-f]+)/.exec(location.hash);
  if (m) document.getElementById('token').value = m[1];
  connect();
});
