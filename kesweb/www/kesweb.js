// The console's page: every view stands on kesweb's JSON API (/api/openapi.json). Texts
// from the daemon are set as text, never as markup: a room is whatever a front end stored.
'use strict';

const kesweb = (() => {
  const $ = (id) => document.getElementById(id);
  const state = {
    session: null, view: 'guests', sort: 'origRoom', order: 'asc', page: 1, pages: 1,
    timers: [], charts: {}, guest: null, chartsDrawn: 0,
  };

  // ------------------------------------------------------------------ the API

  async function api(method, path, body) {
    const opts = { method, credentials: 'same-origin', headers: {} };
    if (method !== 'GET') {
      opts.headers['Content-Type'] = 'application/json';
      if (state.session) opts.headers['X-CSRF-Token'] = state.session.csrf;
      opts.body = JSON.stringify(body || {});
    }
    const res = await fetch(path, opts);
    let data = null;
    try { data = await res.json(); } catch (e) { data = { error: 'the console sent no JSON (' + res.status + ')' }; }
    if (res.status === 401 && path !== '/api/login' && path !== '/api/session') showLogin('Your session ended: log in again.');
    return { status: res.status, ok: res.ok, data };
  }

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }

  function when(t) { return t ? new Date(t * 1000).toLocaleString() : ''; }
  function hex(n) { return '0x' + (n >>> 0).toString(16).padStart(8, '0'); }
  function bytes(n) {
    if (n < 1024) return n + ' B';
    const u = ['KB', 'MB', 'GB']; let i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < u.length - 1);
    return n.toFixed(1) + ' ' + u[i];
  }
  function say(target, text, good) {
    const m = $(target);
    m.textContent = text;
    m.className = 'message ' + (good ? 'ok' : 'bad');
  }

  // ------------------------------------------------------------- logging in

  function showLogin(message) {
    state.session = null;
    stopTimers();
    document.querySelectorAll('.view').forEach((v) => { v.hidden = true; });
    $('tabs').hidden = true;
    $('who').hidden = true;
    $('login').hidden = false;
    $('login-message').textContent = message || '';
    $('login-password').value = '';
    $('login-name').focus();
  }

  function started(session) {
    state.session = session;
    $('login').hidden = true;
    $('tabs').hidden = false;
    $('who').hidden = false;
    $('who-name').textContent = session.name;
    $('who-role').textContent = session.role;
    document.body.classList.toggle('viewer', session.role !== 'operator');
    show(state.view);
  }

  async function login(ev) {
    ev.preventDefault();
    const r = await api('POST', '/api/login', { name: $('login-name').value, password: $('login-password').value });
    if (r.ok) started(r.data);
    else $('login-message').textContent = r.data.error;
  }

  async function logout() {
    await api('POST', '/api/logout');
    showLogin('Logged out.');
  }

  // ------------------------------------------------------------------ views

  function stopTimers() { state.timers.forEach(clearInterval); state.timers = []; }

  function show(view) {
    state.view = view;
    stopTimers();
    document.querySelectorAll('nav button').forEach((b) => b.classList.toggle('active', b.dataset.view === view));
    document.querySelectorAll('.view').forEach((v) => { v.hidden = v.id !== 'view-' + view; });
    if (view === 'guests') {
      loadTable();
      // Live: the console reads the table every few seconds while someone looks at it.
      state.timers.push(setInterval(() => { if (!document.hidden && !$('guest').open) loadTable(); }, 5000));
    } else if (view === 'health') {
      loadHealth();
      state.timers.push(setInterval(() => { if (!document.hidden) loadHealth(); }, 5000));
    } else if (view === 'backups') {
      loadBackups();
    }
  }

  // ------------------------------------------------------------------ guests

  function query() {
    const p = new URLSearchParams();
    const q = $('search').value.trim();
    if (q) { p.set('q', q); p.set('field', $('search-field').value); }
    const st = [...document.querySelectorAll('#states input:checked')].map((c) => c.value);
    if (st.length) p.set('state', st.join(','));
    p.set('sort', state.sort);
    p.set('order', state.order);
    return p;
  }

  async function loadTable() {
    const p = query();
    p.set('page', state.page);
    p.set('per_page', $('per-page').value);
    $('export').href = '/api/entries.csv?' + query().toString();
    const r = await api('GET', '/api/entries?' + p.toString());
    if (!r.ok) { $('table-status').textContent = r.data.error; return; }
    const d = r.data;
    state.pages = Math.max(1, d.pages);
    if (state.page > state.pages) { state.page = state.pages; return loadTable(); }
    const body = document.querySelector('#entries tbody');
    const rows = d.entries.map((e) => {
      const tr = el('tr');
      tr.dataset.mac = e.mac;
      tr.dataset.room = e.origRoom;
      const cells = [e.origRoom, e.origPort, e.currRoom, e.mac, e.assignedIP, hex(e.flags), null, when(e.registered),
        when(e.regExpires), when(e.lastUsed), e.vlan];
      cells.forEach((c, i) => {
        const td = el('td', c === null ? undefined : c);
        if (i === 3 || i === 4 || i === 5) td.className = 'mono';
        if (c === null) e.states.forEach((s) => td.appendChild(el('span', s === 'loggedIn' ? 'logged in' : s, 'state ' + s)));
        tr.appendChild(td);
      });
      tr.addEventListener('click', () => openGuest(e.mac));
      return tr;
    });
    body.replaceChildren(...rows);
    const first = d.total ? (d.page - 1) * d.per_page + 1 : 0;
    $('page-info').textContent = `${first}–${Math.min(d.total, d.page * d.per_page)} of ${d.total} (page ${d.page} of ${state.pages})`;
    $('prev').disabled = d.page <= 1;
    $('next').disabled = d.page >= state.pages;
    $('table-status').textContent = `${d.table.entries} entries in the driver, read ${when(d.table.read)}` +
      (d.table.unreadable ? `; ${d.table.unreadable} packets were no entry` : '');
    document.querySelectorAll('#entries th[data-sort]').forEach((th) => {
      th.classList.toggle('sorted', th.dataset.sort === state.sort);
      th.classList.toggle('asc', th.dataset.sort === state.sort && state.order === 'asc');
      th.classList.toggle('desc', th.dataset.sort === state.sort && state.order === 'desc');
    });
  }

  function sortBy(column) {
    if (state.sort === column) state.order = state.order === 'asc' ? 'desc' : 'asc';
    else { state.sort = column; state.order = 'asc'; }
    state.page = 1;
    loadTable();
  }

  async function refreshNow() {
    $('table-status').textContent = 'reading the table…';
    const r = await api('POST', '/api/table/refresh');
    if (!r.ok) $('table-status').textContent = r.data.error;
    loadTable();
  }

  // ------------------------------------------------------------- one guest

  async function openGuest(mac) {
    state.guest = mac;
    $('guest-message').textContent = '';
    $('guest-message').className = 'message';
    await loadGuest();
    if (!$('guest').open) $('guest').showModal();
  }

  async function loadGuest() {
    const r = await api('GET', '/api/entries/' + encodeURIComponent(state.guest));
    const body = document.querySelector('#guest-record tbody');
    if (!r.ok) {
      $('guest-title').textContent = state.guest;
      body.replaceChildren();
      say('guest-message', r.data.error, false);
      return;
    }
    const rec = r.data.record, raw = r.data.raw || {};
    $('guest-title').textContent = `${rec.mac} — room ${rec.origRoom || '(none)'} — ${rec.assignedIP}`;
    $('a-room').value = rec.origRoom;
    $('a-port').value = rec.origPort;
    const times = new Set(['registered', 'regExpires', 'entryExpires', 'lastUsed', 'created', 'nipStart']);
    const rows = Object.entries(Object.assign({}, raw, rec)).map(([k, v]) => {
      const tr = el('tr');
      tr.appendChild(el('td', k));
      let shown = v;
      if (times.has(k)) shown = v ? `${when(v)} (${v})` : '0';
      else if (/^flags/.test(k)) shown = `${hex(v)} (${v})`;
      tr.appendChild(el('td', shown, typeof v === 'string' ? 'mono' : ''));
      return tr;
    });
    body.replaceChildren(...rows);
  }

  function confirmThen(text) {
    return new Promise((resolve) => {
      const d = $('confirm');
      $('confirm-text').textContent = text;
      const done = (yes) => { $('confirm-yes').onclick = null; $('confirm-no').onclick = null; d.close(); resolve(yes); };
      $('confirm-yes').onclick = () => done(true);
      $('confirm-no').onclick = () => done(false);
      d.showModal();
    });
  }

  const WORDS = {
    register: 'Register', unregister: 'Unregister', expiry: 'Set the expiry of', disable: 'Disable',
    block: 'Block', unblock: 'Unblock', delete: 'Delete the entry of',
  };

  async function act(action) {
    const body = {};
    let detail = '';
    if (action === 'register') {
      body.room = $('a-room').value;
      body.port = Number($('a-port').value || 0);
      body.service = $('a-service').value;
      detail = ` in room ${body.room || '(none)'}, port ${body.port}, ${body.service}`;
    } else if (action === 'expiry') {
      const v = $('a-expires').value;
      if (!v) { say('guest-message', 'Choose when the registration expires first.', false); return; }
      body.regExpires = Math.floor(new Date(v).getTime() / 1000);
      detail = ` to ${new Date(v).toLocaleString()}`;
    }
    if (!await confirmThen(`${WORDS[action]} ${state.guest}${detail}?`)) return;
    const r = await api('POST', `/api/entries/${encodeURIComponent(state.guest)}/${action}`, body);
    if (r.ok) say('guest-message', `Done: ${WORDS[action].toLowerCase()} ${state.guest}` + (r.data.reply.text ? ` (the daemon answered ${r.data.reply.text})` : '.'), true);
    else say('guest-message', r.data.error, false);
    if (action !== 'delete' || !r.ok) await loadGuest();
    loadTable();
  }

  // ----------------------------------------------------------------- health

  function chart(id, labels, datasets) {
    if (!window.Chart) return;
    const canvas = $(id);
    let c = state.charts[id];
    if (!c) {
      c = new window.Chart(canvas, {
        type: 'line',
        data: { labels, datasets },
        options: {
          animation: false, responsive: true, maintainAspectRatio: false, spanGaps: true,
          elements: { point: { radius: 0 } },
          interaction: { mode: 'index', intersect: false },
          plugins: { legend: { position: 'bottom', labels: { boxWidth: 10 } } },
          scales: { x: { ticks: { maxTicksLimit: 8 } }, y: { beginAtZero: true } },
        },
      });
      state.charts[id] = c;
    } else {
      c.data.labels = labels;
      c.data.datasets = datasets;
      c.update('none');
    }
    state.chartsDrawn++;
  }

  // The counters that count something present rather than events: shown as they are
  // even when rates are asked for.
  const LEVELS = new Set(['TOTAL ENTRIES', 'ENTRIES USED', 'REGISTERED ENTRIES', 'DHCP ENTRIES', 'HASH POOL SIZE', 'HASH POOL FREE']);
  const COLORS = ['#2459a6', '#1e7b34', '#b3261e', '#7a5a00', '#6b3fa0', '#00838f', '#c2185b', '#5d4037', '#455a64', '#ef6c00'];

  function series(times, values, rate) {
    if (!rate) return values;
    return values.map((v, i) => (i === 0 || v === null || values[i - 1] === null) ? null
      : Math.max(0, (v - values[i - 1]) / Math.max(1, times[i] - times[i - 1])));
  }

  async function loadHealth() {
    const [now, hist] = await Promise.all([
      api('GET', '/api/health'),
      api('GET', '/api/health/history?points=240&seconds=' + $('range').value),
    ]);
    if (!now.ok) { $('health-status').textContent = now.data.error; return; }
    const h = now.data;
    $('health-status').textContent = h.ok ? `sampled ${when(h.time)}, every ${h.period} s`
      : `the daemon did not answer at ${when(h.time)}`;
    $('users-text').textContent = h.maxUsers > 0 ? `${h.users} of ${h.maxUsers}` : `${h.users} (no maximum)`;
    $('users-bar').max = Math.max(1, h.maxUsers > 0 ? h.maxUsers : h.users);
    $('users-bar').value = Math.max(0, h.users);
    const opts = document.querySelector('#driver-options tbody');
    opts.replaceChildren(...Object.entries(h.driver).map(([k, v]) => {
      const tr = el('tr'); tr.appendChild(el('td', k)); tr.appendChild(el('td', v)); return tr;
    }));
    if (!hist.ok) return;
    const d = hist.data;
    const labels = d.times.map((t) => new Date(t * 1000).toLocaleTimeString());
    chart('chart-users', labels, [
      { label: 'users', data: d.users, borderColor: COLORS[0], backgroundColor: COLORS[0] },
      { label: 'maximum', data: d.maxUsers, borderColor: COLORS[2], backgroundColor: COLORS[2], borderDash: [4, 4] },
    ]);
    const box = $('sections');
    const rate = $('rates').checked;
    d.sections.forEach((sec, i) => {
      let card = $('section-' + i);
      if (!card) {
        card = el('div', undefined, 'card section');
        card.id = 'section-' + i;
        const left = el('div');
        left.appendChild(el('h3', sec.TITLE));
        left.appendChild(el('table', undefined, 'kv'));
        const right = el('div', undefined, 'chart');
        const canvas = el('canvas');
        canvas.id = 'chart-section-' + i;
        right.appendChild(canvas);
        card.appendChild(left);
        card.appendChild(right);
        box.appendChild(card);
      }
      const current = (h.sections[i] || {});
      card.querySelector('table').replaceChildren(...Object.entries(current).filter(([k]) => k !== 'TITLE').map(([k, v]) => {
        const tr = el('tr'); tr.appendChild(el('td', k)); tr.appendChild(el('td', v)); return tr;
      }));
      const sets = Object.entries(sec.counters).map(([name, values], k) => ({
        label: name, data: series(d.times, values, rate && !LEVELS.has(name)),
        borderColor: COLORS[k % COLORS.length], backgroundColor: COLORS[k % COLORS.length],
        hidden: k >= 6,
      }));
      chart('chart-section-' + i, labels, sets);
    });
  }

  // ---------------------------------------------------------------- backups

  async function loadBackups(keepMessage) {
    const r = await api('GET', '/api/backups');
    if (!r.ok) { say('backup-message', r.data.error, false); return; }
    fillBackups(r.data);
    if (!keepMessage) $('backup-message').textContent = '';
  }

  function fillBackups(d) {
    const s = d.settings;
    $('b-dir').value = s['WORKING DIR'] || '';
    $('b-name').value = s['BASE BACKUP'] || '';
    $('b-freq').value = s['BACKUP FREQUECNY'] || '';
    $('b-kept').value = s['BACKUPS KEPT'] || '';
    document.querySelector('#backup-files tbody').replaceChildren(...d.files.map((f) => {
      const tr = el('tr');
      tr.appendChild(el('td', f.path, 'mono'));
      tr.appendChild(el('td', f.exists ? bytes(f.size) : 'not written yet'));
      tr.appendChild(el('td', f.exists ? when(f.modified) : ''));
      return tr;
    }));
  }

  async function saveBackups(ev) {
    ev.preventDefault();
    const body = {
      'WORKING DIR': $('b-dir').value, 'BASE BACKUP': $('b-name').value,
      'BACKUP FREQUECNY': Number($('b-freq').value), 'BACKUPS KEPT': Number($('b-kept').value),
    };
    if (!await confirmThen(`Change the backups to ${body['WORKING DIR']}/${body['BASE BACKUP']}1..${body['BACKUPS KEPT']}, one every ${body['BACKUP FREQUECNY']} s?`)) return;
    const r = await api('PUT', '/api/backups', body);
    if (!r.ok) { say('backup-message', r.data.error, false); return; }
    fillBackups(r.data);
    say('backup-message', r.data.held ? 'The daemon took the new settings.' : r.data.note, r.data.held);
  }

  // ------------------------------------------------------------------ start

  async function start() {
    $('login-form').addEventListener('submit', login);
    $('logout').addEventListener('click', logout);
    document.querySelectorAll('nav button').forEach((b) => b.addEventListener('click', () => show(b.dataset.view)));
    let typing = null;
    const again = () => { state.page = 1; loadTable(); };
    $('search').addEventListener('input', () => { clearTimeout(typing); typing = setTimeout(again, 250); });
    $('search-form').addEventListener('submit', (ev) => { ev.preventDefault(); again(); });
    $('search-field').addEventListener('change', again);
    $('per-page').addEventListener('change', again);
    document.querySelectorAll('#states input').forEach((c) => c.addEventListener('change', again));
    document.querySelectorAll('#entries th[data-sort]').forEach((th) => th.addEventListener('click', () => sortBy(th.dataset.sort)));
    $('prev').addEventListener('click', () => { state.page = Math.max(1, state.page - 1); loadTable(); });
    $('next').addEventListener('click', () => { state.page = Math.min(state.pages, state.page + 1); loadTable(); });
    $('refresh').addEventListener('click', refreshNow);
    document.querySelectorAll('#guest-actions button[data-action]').forEach((b) => b.addEventListener('click', () => act(b.dataset.action)));
    $('range').addEventListener('change', loadHealth);
    $('rates').addEventListener('change', loadHealth);
    $('backup-form').addEventListener('submit', saveBackups);
    const r = await api('GET', '/api/session');
    if (r.ok) started(r.data); else showLogin();
  }

  document.addEventListener('DOMContentLoaded', start);
  return { state };
})();
window.kesweb = kesweb;
