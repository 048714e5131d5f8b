// The console page. It talks to boat-console over one WebSocket in small JSON
// messages. While the operator holds the stick, a key or a button, it sends the
// wish (left, right) every 50 ms; boat-console obeys a wish for 250 ms only, so
// a page that freezes or loses its link stops being obeyed by itself. Letting
// go, hiding the tab or leaving it sends "release" at once. STOP (the button,
// Space or Escape) stops the boat whoever drives it.
//
// The page pings boat-console every second: an answer missing for a second is
// a lost link, shown as such with every control greyed, and the page connects
// again by itself.
'use strict';

const SEND_MS = 50;
const PING_MS = 1000;
const LOST_MS = 1000; // a ping unanswered this long: the link is lost
const CONNECT_MS = 5000; // a connect that has not opened by then is tried again
const REPORT_FRESH_S = 7; // two report cycles and a grace: the boat is silent
const MAX_FIELD = 64; // characters of a broker's text field shown
const NAME_KEY = 'boat-console-name';
const THEME_KEY = 'boat-console-theme';
const $ = (id) => document.getElementById(id);

let ws = null;
let max = 111;
let sendTimer = null;
let lastSent = null;
let reportAt = null; // performance.now() of the report's arrival at boat-console
let loggedIn = false;
let brokerUp = false;
let linkUp = false; // the socket is open and answers its pings
let pingAt = null; // performance.now() of the ping not yet answered
let pingNumber = 0; // the number the ping not yet answered carries
let nextPing = 0; // performance.now() of the next ping
let connectTimer = null;
let lastSendAt = -Infinity; // performance.now() of the last wish sent
let stopAt = null; // performance.now() of this page's STOP, until the boat says it is at 0
let word = null; // the boat's last word as boat-console passed it on, and when
let wordAt = null;
let held = false; // the boat says it is held
const RELEASE_MS = 1000; // the release button is held this long, on purpose
const ASK_GAP_MS = 2000; // boat-console takes one request every 2 s
const input = { stick: null, keys: new Set(), buttons: new Set() };

// ---- Link --------------------------------------------------------------------

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + '/ws');
  ws = socket;
  pingAt = null;
  clearTimeout(connectTimer);
  // A console that accepts and never answers (frozen, or its machine gone)
  // leaves a connect hanging: it is given up and made again.
  connectTimer = setTimeout(() => {
    if (ws === socket && socket.readyState === WebSocket.CONNECTING) lost('console: not answering');
  }, CONNECT_MS);
  socket.onopen = () => {
    clearTimeout(connectTimer);
    badge('link', 'unknown', 'console: connected');
    nextPing = 0;
    ping();
  };
  socket.onclose = () => { if (ws === socket) lost('console: disconnected'); };
  socket.onmessage = (event) => {
    if (ws !== socket) return;
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    (handlers[m.type] || (() => {}))(m);
  };
}

// The link is gone, or as good as gone: nothing shown from before is known any
// more, nothing can be sent, and a new link is made.
function lost(text) {
  const old = ws;
  ws = null;
  if (old) {
    old.onopen = old.onclose = old.onmessage = null;
    try { old.close(); } catch { /* closing already */ }
  }
  clearTimeout(connectTimer);
  linkUp = false;
  pingAt = null;
  letGo();
  loggedIn = false;
  setLink(false);
  badge('link', 'off', text);
  badge('broker', 'unknown', 'broker: ?');
  badge('online', 'unknown', 'boat: ?');
  badge('report-age', 'unknown', 'report: ?');
  reportAt = null;
  showWord({ known: false });
  boatMap.stale(true);
  setBroker(false);
  $('handoff').classList.add('empty');
  const el = $('driving');
  el.className = 'driving other';
  el.textContent = 'no link to the console: not driving';
  setTimeout(() => { if (ws === null) connect(); }, 1000);
}

function ping() {
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  const now = performance.now();
  if (pingAt !== null) {
    if (now - pingAt >= LOST_MS) lost('link lost: no answer for ' + ((now - pingAt) / 1000).toFixed(1) + ' s');
    return; // one ping at a time: the next goes once this one is answered
  }
  if (now < nextPing) return;
  pingAt = now;
  nextPing = now + PING_MS;
  send({ type: 'ping', t: ++pingNumber });
}
setInterval(ping, 100);

function send(message) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}

function badge(id, kind, text) {
  const el = $(id);
  el.className = 'badge ' + kind;
  el.textContent = text;
}

// A text from the broker, as text, cut short: a field of 60 KB must not
// stretch the page.
function field(value) {
  const text = value === undefined || value === null ? '' : String(value);
  return text.length > MAX_FIELD ? text.slice(0, MAX_FIELD) + '…' : text;
}

function say(text, error) {
  const el = $('message');
  el.textContent = text;
  el.className = error ? 'error' : '';
}

// Without a link every control is greyed and takes nothing: what it sent
// would go nowhere, or worse, arrive late.
function setLink(up) {
  document.body.classList.toggle('no-link', !up);
  for (const el of document.querySelectorAll('.controls button, .controls input')) el.disabled = !up;
}

function timeOfDay(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

const handlers = {
  hello(m) {
    if (m.login) {
      const saved = sessionStorage.getItem('boat-console-password');
      if (saved) send({ type: 'login', password: saved });
      else showLogin('');
      return;
    }
    loggedIn = true;
    max = m.max || max;
    $('topic').textContent = m.topic;
    $('speed').max = max;
    const name = localStorage.getItem(NAME_KEY);
    if (name) send({ type: 'name', name });
    boatMap.init(m);
    boatMap.stale(false);
  },
  login(m) {
    if (m.ok) {
      $('login').close();
    } else {
      sessionStorage.removeItem('boat-console-password');
      showLogin('wrong password');
    }
  },
  pong(m) {
    if (pingAt === null || m.t !== pingNumber) return;
    const rtt = performance.now() - pingAt;
    pingAt = null;
    if (!linkUp) {
      linkUp = true;
      setLink(true);
      boatMap.stale(false);
    }
    badge('link', 'on', 'console: ' + Math.round(rtt) + ' ms');
    $('link').dataset.rtt = rtt.toFixed(1);
  },
  broker(m) {
    badge('broker', m.connected ? 'on' : 'off', 'broker: ' + (m.connected ? 'connected' : 'not connected'));
    setBroker(m.connected);
  },
  status(m) {
    // No report for two cycles: whatever the retained status says, nobody hears the boat.
    if (m.no_word) badge('online', 'old', 'boat: no word for 1.5 s');
    else if (m.silent) badge('online', 'old', 'boat: silent' + (m.silenced ? ' (reports silenced)' : ''));
    else if (m.status === 'online') badge('online', 'on', 'boat: online');
    else if (m.status === 'offline') badge('online', 'off', 'boat: offline');
    else badge('online', 'unknown', 'boat: ?');
  },
  report(m) {
    reportAt = performance.now() - (m.age_ms || 0);
    $('r-ip').textContent = field(m.ip) || '(none)';
    $('r-id').textContent = field(m.ID);
    $('r-ne').textContent = (field(m.N) || '-') + ' / ' + (field(m.E) || '-');
    $('r-connectfail').textContent = m.connectfail ? 'connectfail: no command heard for 30 s' : 'ok';
    tick();
  },
  position(m) { boatMap.position(m); },
  track(m) { boatMap.track(m.points); },
  point(m) { boatMap.point(m); },
  driving(m) {
    const el = $('driving');
    el.className = 'driving ' + m.who;
    el.textContent = { you: 'you are driving', other: field(m.who_name) + ' is driving', none: 'nobody is driving' }[m.who];
    // Let go, but the boat is still the holder's until it has been quiet for a second.
    if (m.who === 'none' && m.holder === 'other') el.textContent = field(m.holder_name) + ' has the boat: free after 1 s of quiet';
    if (m.who === 'none' && m.holder === 'you') el.textContent = 'you have the boat for 1 s more';
    el.dataset.name = m.who !== 'none' ? field(m.who_name) : m.holder === 'other' ? field(m.holder_name) : '';
    showHandoff(m);
  },
  refused(m) {
    const el = $('driving');
    el.className = 'driving other';
    // Who it is says more than that it is someone.
    el.textContent = m.reason === 'someone else is driving' && el.dataset.name
      ? el.dataset.name + ' is driving' : field(m.reason);
  },
  // Someone pressed STOP: what this page held is let go, and boat-console is
  // told so, so that the next press here counts again.
  stopped(m) {
    clearInput();
    send({ type: 'release' });
    say(m.by === 'you' ? 'STOP: the boat was told to stop' : 'STOP pressed on another page (' + field(m.by_name) + ')', m.by !== 'you');
  },
  motors(m) {
    word = m;
    wordAt = performance.now() - (m.age_ms || 0);
    showWord(m);
  },
  published(m) {
    const el = $('sent');
    el.textContent = field(m.what) + ': ' + field(m.result);
    el.className = 'sent ' + (m.result === 'sent' ? 'ok' : 'error');
  },
  name(m) {
    $('operator').textContent = 'you: ' + field(m.name);
  },
  history(m) {
    const list = $('history');
    list.textContent = '';
    for (const e of (m.events || []).slice().reverse()) {
      const li = document.createElement('li');
      const time = document.createElement('time');
      time.textContent = timeOfDay(e.at);
      li.append(time, ' ', String(e.text)); // made by boat-console, of bounded names
      list.append(li);
    }
  },
  error(m) {
    say(field(m.error), true);
    // A name the console would not take (another page has it): asked again.
    if (String(m.error).startsWith('name: ')) {
      askName();
      $('name-error').textContent = field(m.error).slice(6);
      $('operator').textContent = 'you: ?';
    }
  },
  done(m) { say(field(m.what), false); },
};

// Who asks for the boat, who may give it, who was handed it. The row keeps
// its place when empty: on a phone the stick below it must not move under a
// thumb when a request comes or goes.
function showHandoff(m) {
  const box = $('handoff');
  let text = '';
  let ask = false;
  let give = false;
  const mine = m.who === 'you' || m.holder === 'you';
  const theirs = m.who === 'other' || m.holder === 'other';
  const holderName = m.who === 'other' ? m.who_name : m.holder_name;
  if (m.handed === 'you') text = 'the boat is handed to you: press to drive within 5 s';
  else if (m.handed === 'other') text = 'the boat is handed to ' + field(m.handed_name);
  else if (mine && m.request === 'other') {
    text = field(m.request_name) + ' asks for the boat';
    give = true;
  } else if (m.request === 'you') text = 'asked ' + field(holderName) + ' for the boat: waiting';
  else if (m.asking) text = 'asked for the boat: ' + field(m.request_name) + ' asked first';
  else if (theirs) ask = true;
  $('handoff-text').textContent = text;
  $('request').hidden = !ask;
  $('grant').hidden = !give;
  box.classList.toggle('empty', !text && !ask && !give);
  box.classList.toggle('asked', give);
}
// One request every 2 s is taken: the button rests meanwhile.
$('request').addEventListener('click', () => {
  send({ type: 'request' });
  $('request').disabled = true;
  setTimeout(() => { $('request').disabled = !linkUp; }, ASK_GAP_MS);
});
// Giving the boat lets go of it: the other page drives from its next press.
$('grant').addEventListener('click', () => {
  clearInput();
  lastSent = null;
  send({ type: 'grant' });
  send({ type: 'release' });
});

// ---- The boat's word -------------------------------------------------------------

function motorText(name, m) {
  return name + ' ' + m.duty + (m.duty > 0 ? ' ' + m.dir : '');
}

// What the boat says of its motors, its hold and its driver: the page shows
// this, never what it sent. STOP on this page says "boat at 0" only once the
// boat has said both motors are at 0 and held.
function showWord(m) {
  const known = m && m.known;
  held = !!(known && m.held);
  document.body.classList.toggle('held', held);
  $('boat-motors').textContent = known ? motorText('left', m.left) + ' · ' + motorText('right', m.right) : 'no word from the boat';
  const driver = !known ? '' : { you: 'you', console: field(m.driver_name) + ' (this console)',
    other: field(m.driver_name), none: 'nobody' }[m.driver] || '';
  $('boat-driver').textContent = known ? 'driven by ' + driver : '';
  $('stopped').hidden = !held;
  $('release').hidden = !held;
  if (held) {
    $('stopped-text').textContent = 'STOPPED by ' + field(m.held_by) + ' at ' + timeOfDay(m.held_at);
  }
  if (known && held && m.left.duty === 0 && m.right.duty === 0 && stopAt !== null) {
    const el = $('sent');
    el.textContent = 'stop: boat at 0 (' + Math.round(performance.now() - stopAt) + ' ms)';
    el.className = 'sent ok';
    stopAt = null;
  }
  if (held) letGo();
  tickWord();
}

function tickWord() {
  const el = $('boat-age');
  if (!word || !word.known || wordAt === null || !linkUp) {
    el.textContent = '';
    return;
  }
  el.textContent = 'word ' + ((performance.now() - wordAt) / 1000).toFixed(1) + ' s old';
}
setInterval(tickWord, 200);

// The hold ends only on purpose: the button held down for a second.
let releaseTimer = null;
function releaseDown(e) {
  e.preventDefault();
  $('release').setPointerCapture(e.pointerId);
  $('release').classList.add('pressed');
  clearTimeout(releaseTimer);
  releaseTimer = setTimeout(() => {
    releaseTimer = null;
    $('release').classList.remove('pressed');
    send({ type: 'unhold' });
  }, RELEASE_MS);
}
function releaseUp() {
  $('release').classList.remove('pressed');
  clearTimeout(releaseTimer);
  releaseTimer = null;
}
$('release').addEventListener('pointerdown', releaseDown);
for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) $('release').addEventListener(type, releaseUp);
$('release').addEventListener('contextmenu', (e) => e.preventDefault());

function showLogin(error) {
  $('login-error').textContent = error;
  if (!$('login').open) $('login').showModal();
  $('password').focus();
}

// Escape would close the dialog and leave the page with no way to log in but a reload.
$('login').addEventListener('cancel', (e) => e.preventDefault());

$('login-form').addEventListener('submit', () => {
  const password = $('password').value;
  sessionStorage.setItem('boat-console-password', password);
  send({ type: 'login', password });
  $('password').value = '';
});

// ---- The operator's name, the theme, the help -----------------------------------

// As boat-console takes it: 1 to 24 printable characters.
function goodName(text) {
  return /^[\x20-\x7e]{1,24}$/.test(text) && text.trim() === text && text !== '';
}

function askName() {
  $('name').value = localStorage.getItem(NAME_KEY) || '';
  $('name-error').textContent = '';
  $('name-form').hidden = false;
}
$('name-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const name = $('name').value.trim();
  if (!goodName(name)) {
    $('name-error').textContent = '1 to 24 letters, digits, spaces or punctuation';
    return;
  }
  localStorage.setItem(NAME_KEY, name);
  $('name-form').hidden = true;
  $('name').blur();
  send({ type: 'name', name });
});
// Skipped: asked no more, but a name kept from before stays for the next page.
$('name-skip').addEventListener('click', () => {
  if (localStorage.getItem(NAME_KEY) === null) localStorage.setItem(NAME_KEY, '');
  $('name-form').hidden = true;
});
$('operator').addEventListener('click', askName);
// Asked once: a name given or skipped is kept in this browser.
if (localStorage.getItem(NAME_KEY) === null) askName();
else if (localStorage.getItem(NAME_KEY)) $('operator').textContent = 'you: ' + localStorage.getItem(NAME_KEY);

// The night theme keeps eyes used to the dark: the browser's preference unless
// the toggle was used here.
const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');
function applyTheme() {
  const chosen = localStorage.getItem(THEME_KEY);
  const night = chosen ? chosen === 'night' : darkScheme.matches;
  document.body.classList.toggle('night', night);
  $('theme').setAttribute('aria-pressed', String(night));
  $('theme').textContent = night ? '\u2600' : '\u263e';
}
$('theme').addEventListener('click', () => {
  localStorage.setItem(THEME_KEY, document.body.classList.contains('night') ? 'day' : 'night');
  applyTheme();
});
darkScheme.addEventListener('change', applyTheme);
applyTheme();
setLink(false);

// Not modal: STOP stays within reach while it is open.
function toggleHelp() {
  if ($('help').open) $('help').close();
  else $('help').show();
}
$('help-button').addEventListener('click', toggleHelp);
$('help-close').addEventListener('click', () => $('help').close());

// ---- Driving -------------------------------------------------------------------

function holding() {
  return input.stick !== null || input.keys.size > 0 || input.buttons.size > 0;
}

function wish() {
  let x = 0;
  let y = 0;
  if (input.stick) {
    ({ x, y } = input.stick);
  } else {
    const dirs = new Set([...input.keys, ...input.buttons]);
    y = (dirs.has('up') ? 1 : 0) - (dirs.has('down') ? 1 : 0);
    x = (dirs.has('right') ? 1 : 0) - (dirs.has('left') ? 1 : 0);
    if (y !== 0) x *= 0.5; // a turn while going keeps both motors turning
  }
  const speed = Number($('speed').value);
  const clamp = (v) => Math.max(-1, Math.min(1, v));
  return [Math.round(clamp(y + x) * speed), Math.round(clamp(y - x) * speed)];
}

function allowed() {
  return document.visibilityState === 'visible' && document.hasFocus() && linkUp;
}

// No wish is taken while the broker is away: the controls are greyed and say why.
function setBroker(up) {
  brokerUp = up;
  document.body.classList.toggle('no-broker', !up);
  if (!up) {
    letGo();
    if (linkUp) {
      const el = $('driving');
      el.className = 'driving other';
      el.textContent = 'no broker: driving is off';
    }
  }
}

function sendWish() {
  if (!holding() || !allowed()) {
    letGo();
    return;
  }
  const [left, right] = wish();
  lastSent = [left, right];
  lastSendAt = performance.now();
  $('wish').textContent = 'left ' + left + ' · right ' + right;
  send({ type: 'drive', left, right });
}

function changed() {
  if (holding() && allowed() && brokerUp && !held) {
    // At most one wish every 50 ms: a stick dragged sends no more than one held still.
    if (performance.now() - lastSendAt >= SEND_MS) sendWish();
    if (sendTimer === null) sendTimer = setInterval(sendWish, SEND_MS);
  } else if (sendTimer !== null || lastSent !== null) {
    letGo();
  }
}

// Forgets every control held and stops sending.
function clearInput() {
  input.stick = null;
  input.keys.clear();
  input.buttons.clear();
  document.querySelectorAll('.hold.pressed').forEach((b) => b.classList.remove('pressed'));
  $('knob').style.transform = '';
  if (sendTimer !== null) {
    clearInterval(sendTimer);
    sendTimer = null;
  }
  $('wish').textContent = 'left 0 · right 0';
}

// Stops sending and tells boat-console at once.
function letGo() {
  clearInput();
  if (lastSent !== null) send({ type: 'release' });
  lastSent = null;
}

// STOP: the boat stops whoever drives it.
function stopAll() {
  clearInput();
  lastSent = null;
  stopAt = performance.now();
  send({ type: 'stop' });
}
$('stop').addEventListener('click', stopAll);

// By the key's place, not its letter: Shift turns w into W, and a layout may
// put another letter there. A key held through a change of the modifiers
// would lose its keyup to the browser, so every change of them lets go.
const KEYS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right',
  KeyW: 'up', KeyS: 'down', KeyA: 'left', KeyD: 'right' };
const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'CapsLock', 'Fn']);

function keysChanged() {
  if (input.keys.size > 0) {
    input.keys.clear();
    changed();
  }
}

function typing(target) {
  return target instanceof HTMLInputElement && target.type !== 'range';
}

document.addEventListener('keydown', (e) => {
  if ($('login').open) return;
  if (e.code === 'Space' && typing(e.target)) return; // a space in a name
  if (e.code === 'Space' || e.code === 'Escape') {
    e.preventDefault();
    if (!e.repeat) stopAll();
    if (e.code === 'Escape' && $('help').open) $('help').close();
    return;
  }
  if (MODIFIERS.has(e.key)) {
    keysChanged();
    return;
  }
  if (e.key === '?' && !typing(e.target)) {
    e.preventDefault();
    toggleHelp();
    return;
  }
  const dir = KEYS[e.code];
  if (!dir || typing(e.target)) return;
  e.preventDefault();
  // A key still down from before a let-go is no new press; nor is one with a modifier.
  if (e.repeat || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
  if (!input.keys.has(dir)) {
    input.keys.add(dir);
    changed();
  }
});
document.addEventListener('keyup', (e) => {
  if (e.code === 'Space' && !typing(e.target)) {
    e.preventDefault(); // no click on a focused button
    return;
  }
  if (MODIFIERS.has(e.key)) {
    keysChanged();
    return;
  }
  const dir = KEYS[e.code];
  if (dir && input.keys.delete(dir)) changed();
});

for (const button of document.querySelectorAll('.hold')) {
  const dir = button.dataset.dir;
  button.addEventListener('pointerdown', (e) => {
    button.setPointerCapture(e.pointerId);
    button.classList.add('pressed');
    input.buttons.add(dir);
    changed();
  });
  const up = () => {
    button.classList.remove('pressed');
    if (input.buttons.delete(dir)) changed();
  };
  button.addEventListener('pointerup', up);
  button.addEventListener('pointercancel', up);
  button.addEventListener('lostpointercapture', up);
  button.addEventListener('contextmenu', (e) => e.preventDefault());
}

const stick = $('stick');
function stickAt(e) {
  const r = stick.getBoundingClientRect();
  const radius = r.width / 2;
  let dx = (e.clientX - r.left - radius) / radius;
  let dy = (e.clientY - r.top - radius) / radius;
  const len = Math.hypot(dx, dy);
  if (len > 1) { dx /= len; dy /= len; }
  input.stick = { x: dx, y: -dy };
  $('knob').style.transform = `translate(${dx * radius * 0.65}px, ${dy * radius * 0.65}px)`;
  changed();
}
stick.addEventListener('pointerdown', (e) => {
  if (!linkUp) return;
  stick.setPointerCapture(e.pointerId);
  stickAt(e);
});
stick.addEventListener('pointermove', (e) => { if (input.stick) stickAt(e); });
for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
  stick.addEventListener(type, () => {
    if (input.stick) { input.stick = null; $('knob').style.transform = ''; changed(); }
  });
}

document.addEventListener('visibilitychange', () => { if (document.visibilityState !== 'visible') letGo(); });
window.addEventListener('blur', letGo);
window.addEventListener('pagehide', letGo);
$('speed').addEventListener('input', () => { $('speed-value').textContent = $('speed').value; });

// ---- Buttons and pins ----------------------------------------------------------

$('report-now').addEventListener('click', () => send({ type: 'report' }));
$('silence').addEventListener('click', () => send({ type: 'silence' }));
function setPin(level) {
  // boat-console refuses the motor PWM pins itself.
  send({ type: 'pin', pin: Number($('pin-number').value), level });
}
$('pin-high').addEventListener('click', () => setPin(1));
$('pin-low').addEventListener('click', () => setPin(0));

// ---- Ages ----------------------------------------------------------------------

function tick() {
  if (reportAt !== null) {
    const age = (performance.now() - reportAt) / 1000;
    badge('report-age', age < REPORT_FRESH_S ? 'on' : 'stale', 'report ' + age.toFixed(1) + ' s old');
  }
}
setInterval(tick, 200);

connect();
