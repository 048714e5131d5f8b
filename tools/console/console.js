// The console page. It talks to boat-console over one WebSocket in small JSON
// messages. While the operator holds the stick, a key or a button, it sends the
// wish (left, right) every 50 ms; boat-console obeys a wish for 250 ms only, so
// a page that freezes or loses its link stops being obeyed by itself. Letting
// go, hiding the tab or leaving it sends "release" at once. STOP (the button,
// Space or Escape) stops the boat whoever drives it.
'use strict';

const SEND_MS = 50;
const FRESH_S = 10; // older than this, a report is shown greyed
const MAX_FIELD = 64; // characters of a broker's text field shown
const $ = (id) => document.getElementById(id);

let ws = null;
let max = 111;
let sendTimer = null;
let lastSent = null;
let reportAt = null; // performance.now() of the report's arrival at boat-console
let loggedIn = false;
let brokerUp = false;
const input = { stick: null, keys: new Set(), buttons: new Set() };

// ---- Link --------------------------------------------------------------------

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  ws = new WebSocket(scheme + location.host + '/ws');
  ws.onopen = () => badge('link', 'on', 'console: connected');
  ws.onclose = () => {
    badge('link', 'off', 'console: disconnected');
    boatMap.stale(true);
    badge('broker', 'off', 'broker: ?');
    letGo();
    loggedIn = false;
    setBroker(false);
    // Nothing said before the link went is known any more.
    badge('online', 'unknown', 'boat: ?');
    const el = $('driving');
    el.className = 'driving other';
    el.textContent = 'no link to the console: not driving';
    setTimeout(connect, 1000);
  };
  ws.onmessage = (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    (handlers[m.type] || (() => {}))(m);
  };
}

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
  broker(m) {
    badge('broker', m.connected ? 'on' : 'off', 'broker: ' + (m.connected ? 'connected' : 'not connected'));
    setBroker(m.connected);
  },
  status(m) {
    if (m.status === 'online') badge('online', 'on', 'boat: online');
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
    el.textContent = { you: 'you are driving', other: 'someone else is driving', none: 'nobody is driving' }[m.who];
  },
  refused(m) {
    const el = $('driving');
    el.className = 'driving other';
    el.textContent = m.reason;
  },
  // Someone pressed STOP: what this page held is let go, and boat-console is
  // told so, so that the next press here counts again.
  stopped(m) {
    clearInput();
    send({ type: 'release' });
    say(m.by === 'you' ? 'STOP: the boat was told to stop' : 'STOP pressed on another page', m.by !== 'you');
  },
  error(m) { say(field(m.error), true); },
  done(m) { say(field(m.what), false); },
};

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
  return document.visibilityState === 'visible' && document.hasFocus();
}

// No wish is taken while the broker is away: the controls are greyed and say why.
function setBroker(up) {
  brokerUp = up;
  document.body.classList.toggle('no-broker', !up);
  if (!up) {
    letGo();
    const el = $('driving');
    el.className = 'driving other';
    el.textContent = 'no broker: driving is off';
  }
}

function sendWish() {
  if (!holding() || !allowed()) {
    letGo();
    return;
  }
  const [left, right] = wish();
  lastSent = [left, right];
  $('wish').textContent = 'left ' + left + ' · right ' + right;
  send({ type: 'drive', left, right });
}

function changed() {
  if (holding() && allowed() && brokerUp) {
    sendWish();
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

document.addEventListener('keydown', (e) => {
  if ($('login').open) return;
  if (e.code === 'Space' || e.code === 'Escape') {
    e.preventDefault();
    if (!e.repeat) stopAll();
    return;
  }
  if (MODIFIERS.has(e.key)) {
    keysChanged();
    return;
  }
  const dir = KEYS[e.code];
  if (!dir || e.target instanceof HTMLInputElement && e.target.type !== 'range') return;
  e.preventDefault();
  // A key still down from before a let-go is no new press; nor is one with a modifier.
  if (e.repeat || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
  if (!input.keys.has(dir)) {
    input.keys.add(dir);
    changed();
  }
});
document.addEventListener('keyup', (e) => {
  if (e.code === 'Space') {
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
stick.addEventListener('pointerdown', (e) => { stick.setPointerCapture(e.pointerId); stickAt(e); });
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
    badge('report-age', age < FRESH_S ? 'on' : 'old', 'report ' + age.toFixed(1) + ' s old');
  }
}
setInterval(tick, 200);

connect();
