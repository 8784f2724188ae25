// telvaro service console: one screen per task over the console's JSON API.
'use strict';

const TOKEN_KEY = 'telvaro.token';
const PORT_KEY = 'telvaro.port';

// The access token comes once in the address (#token=...) and is kept for the tab.
(function takeToken() {
  const match = /token=([0-9A-Za-z_-]+)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(null, '', location.pathname);
  }
})();

const $ = (selector, root = document) => root.querySelector(selector);

class ApiError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

function headers(extra = {}) {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return Object.assign(token ? { 'X-Telvaro-Token': token } : {}, extra);
}

// --- the connection to the console -------------------------------------------------
const connection = {
  lost: false,
  Lost() {
    if (this.lost) return;
    this.lost = true;
    const banner = $('#connection');
    banner.textContent = 'The connection to the console is lost; reconnecting…';
    banner.hidden = false;
    this.Retry();
  },
  async Retry() {
    while (this.lost) {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      try {
        const res = await fetch('/api/config', { headers: headers() });
        if (res.ok) {
          this.lost = false;
          const banner = $('#connection');
          banner.textContent = 'Reconnected to the console.';
          setTimeout(() => { if (!this.lost) banner.hidden = true; }, 3000);
        }
      } catch (e) { /* still away */ }
    }
  },
};

async function api(method, path, body, contentType = 'application/json') {
  let res;
  try {
    const init = { method, headers: headers(body === undefined ? {} : { 'Content-Type': contentType }) };
    if (body !== undefined) init.body = contentType === 'application/json' ? JSON.stringify(body) : body;
    res = await fetch(path, init);
  } catch (e) {
    connection.Lost();
    throw new ApiError('connectionLost', 'the connection to the console is lost (' + e.message + ')');
  }
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
  if (!res.ok) {
    if (data && data.error) throw new ApiError(data.error, data.message);
    throw new ApiError('http' + res.status, 'HTTP ' + res.status + ' ' + res.statusText);
  }
  return data;
}

// Shows an error as the tool names it: kind and message.
function showError(section, error) {
  const box = $('.error', section);
  if (!error) { box.hidden = true; box.textContent = ''; return; }
  box.textContent = (error.kind ? error.kind + ': ' : '') + error.message;
  box.hidden = false;
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === undefined || text === null ? '' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function parseVia(text) {
  const hops = text.split(',').map((s) => s.trim()).filter((s) => s !== '');
  return hops.map((hop) => {
    const n = Number(hop);
    if (!Number.isInteger(n) || n < 0 || n > 253) throw new ApiError('usage', 'relay hop "' + hop + '" is not an address from 0 to 253');
    return n;
  });
}

function intValue(input) {
  return input.value === '' ? undefined : Number(input.value);
}

// --- job events: Server-Sent Events read through fetch, so the token goes as a header;
// a dropped stream is taken up again where it stopped (Last-Event-ID).
async function followJob(id, handlers) {
  let lastId = '';
  for (;;) {
    try {
      const res = await fetch('/api/jobs/' + id + '/events', { headers: headers(lastId ? { 'Last-Event-ID': lastId } : {}) });
      if (!res.ok) {
        const data = await res.json().catch(() => ({}));
        throw new ApiError(data.error || 'http' + res.status, data.message || 'HTTP ' + res.status);
      }
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = 'message', data = '', eventId = '';
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) name = line.slice(7);
            else if (line.startsWith('data: ')) data += line.slice(6);
            else if (line.startsWith('id: ')) eventId = line.slice(4);
          }
          if (eventId) lastId = eventId;
          if (!data) continue;
          const payload = JSON.parse(data);
          if (handlers[name]) handlers[name](payload);
          if (name === 'end') return payload;
        }
      }
    } catch (e) {
      if (e instanceof ApiError) throw e;
    }
    connection.Lost();
    await new Promise((resolve) => setTimeout(resolve, 1500));
  }
}

// --- screens ----------------------------------------------------------------------
const screens = ['ports', 'bus', 'program', 'production'];
let config = { ports: [], imageDir: false };
let servedPorts = [];

function show(name) {
  for (const screen of screens) {
    const tab = $('#tab-' + screen);
    const selected = screen === name;
    $('#' + screen).hidden = !selected;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  location.hash = name;
  if (name === 'production') refreshTally();
}

function chosenPort() {
  return localStorage.getItem(PORT_KEY) || servedPorts[0] || '';
}

// Ports -----------------------------------------------------------------------------
async function loadPorts() {
  const section = $('#ports');
  showError(section, null);
  try {
    const ports = await api('GET', '/api/ports');
    servedPorts = ports.filter((p) => p.served).map((p) => p.path);
    const body = $('#ports-table tbody');
    body.textContent = '';
    for (const port of ports) {
      const row = document.createElement('tr');
      const use = cell(row, '');
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'port';
      radio.value = port.path;
      radio.disabled = !port.served;
      radio.checked = port.path === chosenPort();
      radio.setAttribute('aria-label', 'use ' + port.path);
      radio.addEventListener('change', () => { localStorage.setItem(PORT_KEY, port.path); fillPortChoices(); });
      use.appendChild(radio);
      cell(row, port.path, 'mono');
      cell(row, port.driver || '?');
      const usb = port.usb ? port.usb.vendorId + ':' + port.usb.productId + ' ' + [port.usb.manufacturer, port.usb.product].filter(Boolean).join(' ') + (port.usb.serial ? ' serial ' + port.usb.serial : '') : '';
      cell(row, usb);
      cell(row, port.byId, 'mono');
      cell(row, port.served ? 'yes' : 'no');
      body.appendChild(row);
    }
    if (ports.length === 0) {
      const row = document.createElement('tr');
      cell(row, 'no serial ports found').colSpan = 6;
      body.appendChild(row);
    }
    fillPortChoices();
  } catch (e) { showError(section, e); }
}

function fillPortChoices() {
  const select = $('#bus-port');
  select.textContent = '';
  for (const port of servedPorts) {
    const option = document.createElement('option');
    option.value = option.textContent = port;
    option.selected = port === chosenPort();
    select.appendChild(option);
  }
  const group = $('#program-ports');
  const checked = new Set([...group.querySelectorAll('input:checked')].map((i) => i.value));
  group.textContent = '';
  servedPorts.forEach((port, index) => {
    const label = document.createElement('label');
    label.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = port;
    box.checked = checked.size ? checked.has(port) : index === 0 || port === chosenPort();
    label.appendChild(box);
    label.appendChild(document.createTextNode(' ' + port));
    group.appendChild(label);
  });
}

// Bus -------------------------------------------------------------------------------
let scanJob = null;
// Settles when the running scan ends: a device chosen while the scan still holds the
// line is asked once the line is free, not refused as busy.
let scanEnded = Promise.resolve();

function busTarget() {
  return { port: $('#bus-port').value, via: parseVia($('#bus-via').value) };
}

async function startScan(event) {
  event.preventDefault();
  const section = $('#bus');
  showError(section, null);
  $('#devices-table tbody').textContent = '';
  $('#device-detail').hidden = true;
  let ended;
  scanEnded = new Promise((resolve) => { ended = resolve; });
  try {
    const target = busTarget();
    localStorage.setItem(PORT_KEY, target.port);
    const from = intValue($('#scan-from')), to = intValue($('#scan-to'));
    const started = await api('POST', '/api/scan', Object.assign(target, { from, to, timeoutMs: intValue($('#scan-timeout')) }));
    scanJob = started.job;
    $('#scan-stop').disabled = false;
    $('#scan-start').disabled = true;
    const end = await followJob(scanJob, {
      progress: (p) => {
        $('#scan-progress').value = p.to > p.from ? (100 * (p.at - p.from)) / (p.to - p.from) : 100;
        $('#scan-status').textContent = 'scanning ' + p.from + '..' + p.to + ': at ' + p.at + ', ' + p.found + ' found';
      },
      found: (f) => addDevice(target, f.address),
      log: (l) => { $('#scan-status').textContent = l.message; },
    });
    const result = end.result || {};
    $('#scan-progress').value = 100;
    if (result.error) showError(section, new ApiError(result.error, result.message));
    // Addresses the scan could not list as one device each, in words.
    const odd = [['twice', 'answered twice (more than one device at one address?)'],
      ['spoiled', 'answered with a spoiled reply'],
      ['unconfirmed', 'answered once, not again (a late reply of another device?)']]
      .filter(([key]) => result[key] && result[key].length)
      .map(([key, words]) => ' Address ' + result[key].join(', ') + ': ' + words + '.');
    $('#scan-status').textContent = (result.devices ? result.devices.length : 0) + ' device(s) answered between ' + result.from + ' and ' + result.to + (result.complete ? '' : ' (stopped)') + '.' + odd.join('');
  } catch (e) { showError(section, e); }
  scanJob = null;
  ended();
  $('#scan-stop').disabled = true;
  $('#scan-start').disabled = false;
}

function addDevice(target, address) {
  const row = document.createElement('tr');
  row.dataset.address = address;
  cell(row, address, 'mono');
  cell(row, target.port + (target.via.length ? ' via ' + target.via.join(',') : ''), 'mono');
  const actions = cell(row, '');
  const button = (text, fn) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.addEventListener('click', fn);
    actions.appendChild(b);
    actions.appendChild(document.createTextNode(' '));
  };
  button('Information and state', () => showDevice(target, address));
  $('#devices-table tbody').appendChild(row);
}

function hexDump(hex) {
  const bytes = hex.match(/../g) || [];
  const lines = [];
  for (let row = 0; row < bytes.length; row += 16) {
    const slice = bytes.slice(row, row + 16);
    const text = slice.map((b) => { const c = parseInt(b, 16); return c >= 32 && c < 127 ? String.fromCharCode(c) : '.'; }).join('');
    lines.push(row.toString(16).padStart(2, '0') + '  ' + slice.join(' ').padEnd(47) + ' |' + text + '|');
  }
  return lines.join('\n');
}

let detailTarget = null;

async function showDevice(target, address) {
  const section = $('#bus');
  showError(section, null);
  detailTarget = { target, address };
  $('#device-detail').hidden = false;
  $('#detail-title').textContent = 'Device ' + address + ' on ' + target.port + (target.via.length ? ' (via ' + target.via.join(',') + ')' : '');
  const info = $('#detail-info'), state = $('#detail-state');
  state.textContent = '';
  if (scanJob !== null) {
    info.textContent = 'waiting for the scan to end…';
    await scanEnded;
    if (detailTarget.target !== target || detailTarget.address !== address) return;
  }
  info.textContent = 'asking…';
  try {
    const record = await api('POST', '/api/info', Object.assign({}, target, { address }));
    info.textContent = '';
    const title = document.createElement('h4');
    title.textContent = 'Information record (' + record.length + ' bytes' + (record.short ? ', short' : '') + ')';
    const pre = document.createElement('pre');
    pre.textContent = hexDump(record.record);
    const status = document.createElement('p');
    status.textContent = record.status === null ? 'status (byte 36): not sent' : 'status (byte 36): 0x' + record.status.toString(16).padStart(2, '0') + ' (' + record.status + ')';
    info.append(title, pre, status);
    const chips = await api('POST', '/api/state', Object.assign({}, target, { address }));
    const table = document.createElement('table');
    table.innerHTML = '<thead><tr><th>#</th><th>Chip</th><th>Attr</th><th>Port entries</th></tr></thead><tbody></tbody>';
    for (const chip of chips.chips) {
      const row = document.createElement('tr');
      cell(row, chip.index);
      cell(row, chip.name, 'mono');
      cell(row, '0x' + chip.attr.toString(16).padStart(2, '0'), 'mono');
      cell(row, chip.ports.map((p) => p[0] + '/' + p[1]).join(' ') || '–', 'mono');
      $('tbody', table).appendChild(row);
    }
    const heading = document.createElement('h4');
    heading.textContent = 'State: ' + chips.chips.length + ' chip(s)';
    state.append(heading, table);
  } catch (e) {
    if (info.textContent === 'asking…') info.textContent = '';
    showError(section, e);
  }
}

async function setAddress(event) {
  event.preventDefault();
  const section = $('#bus');
  showError(section, null);
  if (!detailTarget) return;
  const { target, address } = detailTarget;
  const next = Number($('#new-address').value);
  if (!window.confirm('Give device ' + address + ' on ' + target.port + ' the new address ' + next + '?\n(old address ' + address + ', new address ' + next + ')')) return;
  try {
    await api('POST', '/api/set-address', Object.assign({}, target, { oldAddress: address, newAddress: next }));
    const row = $('#devices-table tbody tr[data-address="' + address + '"]');
    if (row) row.remove();
    addDevice(target, next);
    showDevice(target, next);
  } catch (e) { showError(section, e); }
}

// Program ---------------------------------------------------------------------------
const images = { flash: null, eeprom: null };

async function loadImageDir() {
  try {
    const list = await api('GET', '/api/images');
    for (const id of ['#flash-file', '#eeprom-file']) {
      const select = $(id);
      select.disabled = !list.imageDir;
      for (const name of list.files) {
        const option = document.createElement('option');
        option.value = option.textContent = name;
        select.appendChild(option);
      }
    }
  } catch (e) { showError($('#program'), e); }
}

function summaryText(s) {
  const ranges = s.ranges.map((r) => '0x' + r[0].toString(16).toUpperCase().padStart(6, '0') + '–0x' + r[1].toString(16).toUpperCase().padStart(6, '0')).join(', ');
  return [
    ['Image', s.image], ['Format', s.format], ['Data bytes', s.dataBytes + ' (file ' + s.fileBytes + ' bytes)'],
    ['Ranges', ranges], ['Pages touched', s.pages ? s.pages.length + ' of ' + s.pageSize + ' bytes' : '–'],
    ['SHA-256', s.sha256], ['CRC-32', s.crc32],
  ];
}

function showSummary(which, summary) {
  const box = $('#' + which + '-summary');
  box.textContent = '';
  if (!summary) return;
  const table = document.createElement('table');
  table.className = 'kv';
  const caption = document.createElement('caption');
  caption.textContent = which === 'flash' ? 'Flash image' : 'EEPROM image';
  table.appendChild(caption);
  for (const [key, value] of summaryText(summary)) {
    const row = document.createElement('tr');
    const th = document.createElement('th');
    th.textContent = key;
    row.appendChild(th);
    cell(row, value, 'mono');
    table.appendChild(row);
  }
  box.appendChild(table);
}

async function refreshSummary(which) {
  const source = images[which];
  if (!source) return showSummary(which, null);
  const query = (source.file ? 'file=' + encodeURIComponent(source.file) : 'upload=' + encodeURIComponent(source.upload)) +
    '&format=' + $('#format').value + '&pageSize=' + ($('#summary-page-size').value || 256);
  try {
    showSummary(which, await api('GET', '/api/image?' + query));
  } catch (e) { showSummary(which, null); showError($('#program'), e); }
}

async function uploadImage(which, input) {
  showError($('#program'), null);
  const file = input.files[0];
  if (!file) return;
  if (file.size > config.maxUpload) {
    return showError($('#program'), new ApiError('tooLarge', file.name + ' (' + file.size + ' bytes) is larger than the console takes (' + config.maxUpload + ' bytes)'));
  }
  try {
    const result = await api('POST', '/api/uploads?name=' + encodeURIComponent(file.name), await file.arrayBuffer(), 'application/octet-stream');
    images[which] = { upload: result.upload };
    $('#' + which + '-file').value = '';
    refreshSummary(which);
  } catch (e) { images[which] = null; showSummary(which, null); showError($('#program'), e); }
}

function chooseFile(which, select) {
  showError($('#program'), null);
  images[which] = select.value ? { file: select.value } : null;
  if (select.value) $('#' + which + '-upload').value = '';
  refreshSummary(which);
}

// Serial numbers come from the console, one authority for the whole station: the field
// shows the next number; left as it is, the request asks for "the next" (true).
let nextSerial = null;

async function refreshSerial() {
  try {
    const serial = await api('GET', '/api/serial');
    nextSerial = serial.next;
    if (nextSerial !== null) $('#serial').value = nextSerial;
  } catch (e) { /* the field keeps what it shows */ }
}

function serialOfField() {
  const value = intValue($('#serial'));
  if (value === undefined) return undefined;
  return value === nextSerial ? true : value;
}

// Starts a program job; a first number handed out already is sent again only after the
// operator confirms restarting the sequence there.
async function runNumbered(request, bars, stop, onJob) {
  try {
    return await runProgram(request, bars, stop, onJob);
  } catch (e) {
    if (e.kind !== 'serialUsed' || typeof request.serial !== 'number') throw e;
    if (!confirm(e.message + '\n\nRestart the serial sequence at ' + request.serial + '? Numbers from there may repeat.')) throw e;
    request.restartSerial = true;
    return runProgram(request, bars, stop, onJob);
  }
}

function programRequest(serial) {
  const ports = [...$('#program-ports').querySelectorAll('input:checked')].map((i) => i.value);
  const request = {
    ports,
    flash: images.flash,
    eeprom: images.eeprom,
    format: $('#format').value,
    entry: $('#entry').value,
    via: parseVia($('#program-via').value),
    retries: intValue($('#retries')),
    leave: $('#leave').value,
    eraseRest: $('#erase-rest').checked,
    dryRun: $('#dry-run').checked,
    requireInfo: $('#require-info').value.split(',').map((s) => s.trim()).filter(Boolean),
  };
  if (request.entry === 'address') request.address = intValue($('#program-address'));
  if (serial !== undefined) { request.serial = serial; request.serialAt = $('#serial-at').value; }
  return request;
}

function makeBars(container, ports) {
  container.textContent = '';
  const bars = {};
  for (const port of ports) {
    const row = document.createElement('div');
    row.className = 'bar';
    const label = document.createElement('span');
    label.className = 'mono port';
    label.textContent = port;
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.setAttribute('aria-label', 'progress on ' + port);
    const text = document.createElement('span');
    text.className = 'bar-text';
    text.textContent = 'waiting';
    row.append(label, bar, text);
    container.appendChild(row);
    bars[port] = { bar, text, row };
  }
  return bars;
}

function resultWord(device) {
  if (!device.error) return device.dryRun ? 'checked' : 'ok';
  return device.error === 'wrongDevice' ? 'refused' : 'failed';
}

// Runs one program job; returns its end summary.
async function runProgram(request, barsBox, stopButton, onJob) {
  const bars = makeBars(barsBox, request.ports);
  const started = await api('POST', '/api/program', request);
  onJob(started.job);
  stopButton.disabled = false;
  try {
    return await followJob(started.job, {
      progress: (p) => {
        const b = bars[p.port];
        if (!b || b.ended) return;
        b.bar.value = p.percent;
        b.text.textContent = p.step + ' ' + Math.round(p.percent) + ' %' + (p.retries ? ', ' + p.retries + ' retries' : '');
      },
      device: (d) => {
        const b = bars[d.port];
        if (!b) return;
        b.ended = true;
        if (!d.error) b.bar.value = 100;
        b.text.textContent = resultWord(d) + (d.error ? ' — ' + d.error + ': ' + d.message : ' 100 %');
        b.row.classList.add(d.error ? 'failed' : 'ok');
      },
    });
  } finally {
    stopButton.disabled = true;
    onJob(null);
  }
}

function addResults(body, devices) {
  for (const d of devices.slice().reverse()) {
    const row = document.createElement('tr');
    cell(row, d.port, 'mono');
    cell(row, resultWord(d), d.error ? 'bad' : 'good');
    cell(row, d.serial);
    cell(row, d.flash.bytes + d.eeprom.bytes);
    cell(row, d.seconds.toFixed(2));
    cell(row, d.left);
    cell(row, d.error ? d.error + ': ' + d.message : '');
    body.prepend(row);
  }
}

let programJob = null;

async function startProgram(event) {
  event.preventDefault();
  const section = $('#program');
  showError(section, null);
  $('#program-start').disabled = true;
  try {
    const end = await runNumbered(programRequest(serialOfField()), $('#program-bars'), $('#program-stop'), (id) => { programJob = id; });
    const result = end.result || {};
    if (result.devices) addResults($('#results-table tbody'), result.devices);
    else if (result.error) showError(section, new ApiError(result.error, result.message));
  } catch (e) { showError(section, e); }
  await refreshSerial();
  $('#program-start').disabled = false;
}

// Production ------------------------------------------------------------------------
let productionJob = null;

async function refreshTally() {
  try {
    const tally = await api('GET', '/api/production');
    $('#tally-good').textContent = tally.good;
    $('#tally-failed').textContent = tally.failed;
    $('#tally-yield').textContent = tally.yield === null ? '–' : (100 * tally.yield).toFixed(1) + ' %';
    const body = $('#record-table tbody');
    body.textContent = '';
    for (const entry of tally.record.slice().reverse()) {
      const row = document.createElement('tr');
      cell(row, entry.time);
      cell(row, entry.port, 'mono');
      cell(row, entry.serial);
      cell(row, entry.result, entry.result === 'ok' ? 'good' : 'bad');
      cell(row, entry.error ? entry.error + ': ' + entry.message : '');
      cell(row, entry.bytes);
      cell(row, entry.seconds.toFixed(2));
      cell(row, entry.left);
      body.appendChild(row);
    }
  } catch (e) { showError($('#production'), e); }
}

async function nextSet() {
  const section = $('#production');
  showError(section, null);
  const button = $('#production-next');
  button.disabled = true;
  try {
    const request = programRequest(serialOfField());
    if (!request.ports.length) throw new ApiError('usage', 'choose the ports on the Program screen');
    $('#production-status').textContent = 'programming ' + request.ports.length + ' device(s)…';
    const end = await runNumbered(request, $('#production-bars'), $('#production-stop'), (id) => { productionJob = id; });
    const result = end.result || {};
    if (result.error) showError(section, new ApiError(result.error, result.message));
    const devices = result.devices || [];
    const good = devices.filter((d) => !d.error).length;
    $('#production-status').textContent = good + ' of ' + devices.length + ' good. Put the next set of devices on the lines, then press "Program the next set".';
  } catch (e) { showError(section, e); $('#production-status').textContent = ''; }
  await refreshSerial();
  await refreshTally();
  button.disabled = false;
  button.focus();
}

async function downloadRecord() {
  try {
    const res = await fetch('/api/production/record', { headers: headers() });
    if (!res.ok) throw new ApiError('http' + res.status, 'the record could not be read');
    const url = URL.createObjectURL(await res.blob());
    const link = document.createElement('a');
    link.href = url;
    link.download = 'production-record.jsonl';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (e) { showError($('#production'), e); }
}

async function cancel(job) {
  if (job) await api('DELETE', '/api/jobs/' + job).catch((e) => showError($('#' + currentScreen()), e));
}

function currentScreen() {
  return screens.find((s) => !$('#' + s).hidden) || 'ports';
}

// --- wiring ------------------------------------------------------------------------
function wire() {
  for (const screen of screens) $('#tab-' + screen).addEventListener('click', () => show(screen));
  $('nav').addEventListener('keydown', (event) => {
    const index = screens.indexOf(currentScreen());
    let next = null;
    if (event.key === 'ArrowRight') next = screens[(index + 1) % screens.length];
    if (event.key === 'ArrowLeft') next = screens[(index + screens.length - 1) % screens.length];
    if (next) { show(next); $('#tab-' + next).focus(); event.preventDefault(); }
  });
  document.addEventListener('keydown', (event) => {
    const typing = ['INPUT', 'SELECT', 'TEXTAREA'].includes(document.activeElement.tagName);
    if (!typing && !event.ctrlKey && !event.altKey && !event.metaKey && /^[1-4]$/.test(event.key)) {
      show(screens[Number(event.key) - 1]);
      $('#tab-' + currentScreen()).focus();
    }
    if (event.key === 'Escape') {
      cancel(scanJob);
      cancel(programJob);
      cancel(productionJob);
    }
  });
  $('#ports-refresh').addEventListener('click', loadPorts);
  $('#scan-form').addEventListener('submit', startScan);
  $('#scan-stop').addEventListener('click', () => cancel(scanJob));
  $('#address-form').addEventListener('submit', setAddress);
  $('#flash-upload').addEventListener('change', (e) => uploadImage('flash', e.target));
  $('#eeprom-upload').addEventListener('change', (e) => uploadImage('eeprom', e.target));
  $('#flash-file').addEventListener('change', (e) => chooseFile('flash', e.target));
  $('#eeprom-file').addEventListener('change', (e) => chooseFile('eeprom', e.target));
  $('#format').addEventListener('change', () => { refreshSummary('flash'); refreshSummary('eeprom'); });
  $('#summary-page-size').addEventListener('change', () => { refreshSummary('flash'); refreshSummary('eeprom'); });
  $('#entry').addEventListener('change', (e) => { $('#program-address').disabled = e.target.value !== 'address'; });
  $('#program-form').addEventListener('submit', startProgram);
  $('#program-stop').addEventListener('click', () => cancel(programJob));
  $('#production-next').addEventListener('click', nextSet);
  $('#production-stop').addEventListener('click', () => cancel(productionJob));
  $('#production-download').addEventListener('click', downloadRecord);
  $('#production-reset').addEventListener('click', async () => {
    if (!window.confirm('Clear the tally and the record of this session? (a --record file keeps its lines)')) return;
    await api('DELETE', '/api/production').catch((e) => showError($('#production'), e));
    refreshTally();
  });
}

async function start() {
  wire();
  const first = screens.includes(location.hash.slice(1)) ? location.hash.slice(1) : 'ports';
  show(first);
  try {
    config = await api('GET', '/api/config');
    $('#version').textContent = 'telvaro ' + config.version;
  } catch (e) { showError($('#' + first), e); }
  await loadPorts();
  await loadImageDir();
  await refreshSerial();
}

start();
