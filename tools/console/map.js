// The console page's map and position panel: the boat's track, north up, and
// what the position topic says of it. console.js hands it the server's
// messages through window.boatMap and knows nothing of the drawing.
'use strict';

(() => {
const FRESH_S = 10; // older than this, a position is shown greyed
const MAX_TRACK = 5000;
const $ = (id) => document.getElementById(id);

let tiles = '';
let positionAt = null; // performance.now() of the position's arrival at boat-console
let lastPosition = null;
const track = [];

// A point that can be drawn: a latitude and a longitude in range.
function validPoint(lat, lon) {
  return typeof lat === 'number' && typeof lon === 'number' && Number.isFinite(lat) &&
    Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;
}

function tick() {
  if (lastPosition && positionAt !== null) {
    const p = lastPosition;
    // The receiver's own age of the fix, when it was published, plus the time since.
    const gnss = Number.isFinite(p.age_s) && p.age_s >= 0 ? p.age_s : 0;
    const age = (performance.now() - positionAt) / 1000 + gnss;
    const noFix = p.fix === false;
    const when = p.retained ? 'kept by the broker from before, age unknown' +
      (gnss > 0 ? ` (at least ${ageText(gnss)})` : '') : ageText(age) + ' old';
    $('position').textContent = `${p.latitude.toFixed(6)}, ${p.longitude.toFixed(6)}` +
      (noFix ? ' · NO FIX' : '') +
      (Number.isFinite(p.speed_knots) ? ` · ${p.speed_knots.toFixed(1)} kn` : '') +
      (Number.isFinite(p.course_deg) ? ` · ${p.course_deg.toFixed(0)}°` : '') +
      ` · ${when} (position topic)`;
    $('position').classList.toggle('stale', noFix || p.retained === true || age >= FRESH_S);
  }
}

function ageText(s) {
  if (s < 120) return s.toFixed(1) + ' s';
  if (s < 7200) return (s / 60).toFixed(0) + ' min';
  if (s < 172800) return (s / 3600).toFixed(0) + ' h';
  return (s / 86400).toFixed(0) + ' days';
}
setInterval(tick, 200);

// ---- Map: Web Mercator, north up, a grid in metres, tiles when configured -------

const canvas = $('map');
const tileCache = new Map();
const EARTH = 40075016.686; // metres around the equator

// Web Mercator ends short of the poles: a point there is drawn at its edge.
const MERCATOR_MAX = 85.05112878;

function world(lat, lon) { // zoom-0 pixels
  const s = Math.sin(Math.max(-MERCATOR_MAX, Math.min(MERCATOR_MAX, lat)) * Math.PI / 180);
  return [(lon + 180) / 360 * 256, (0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)) * 256];
}

function niceStep(metres) {
  const p = Math.pow(10, Math.floor(Math.log10(metres)));
  for (const f of [1, 2, 5, 10]) if (f * p >= metres) return f * p;
  return 10 * p;
}

function niceBelow(metres) {
  const p = Math.pow(10, Math.floor(Math.log10(metres)));
  for (const f of [5, 2, 1]) if (f * p <= metres) return f * p;
  return p;
}

function metresText(m) { return m >= 1000 ? (m / 1000) + ' km' : m + ' m'; }

function tile(z, x, y) {
  const url = tiles.replace('{z}', z).replace('{x}', x).replace('{y}', y);
  let img = tileCache.get(url);
  if (!img) {
    img = new Image();
    img.onload = draw;
    img.src = url;
    tileCache.set(url, img);
  }
  return img.complete && img.naturalWidth > 0 ? img : null;
}

function draw() {
  const dpr = window.devicePixelRatio || 1;
  const W = canvas.clientWidth;
  const H = canvas.clientHeight;
  canvas.width = Math.round(W * dpr);
  canvas.height = Math.round(H * dpr);
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = '#e8eef2';
  g.fillRect(0, 0, W, H);
  canvas.dataset.points = track.length;
  if (track.length === 0) {
    g.fillStyle = '#4a5a6c';
    g.font = '15px system-ui, sans-serif';
    g.fillText('no position yet', 16, 28);
    drawNorth(g, W);
    return;
  }
  const pts = track.map(([la, lo]) => world(la, lo));
  const xs = pts.map((p) => p[0]);
  const ys = pts.map((p) => p[1]);
  const cx = (Math.min(...xs) + Math.max(...xs)) / 2;
  const cy = (Math.min(...ys) + Math.max(...ys)) / 2;
  const last = track[track.length - 1];
  const metresPerUnit = Math.cos(Math.min(MERCATOR_MAX, Math.abs(last[0])) * Math.PI / 180) * EARTH / 256;
  const spanUnits = Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys), 60 / metresPerUnit);
  const scale = Math.min(W, H) * 0.8 / spanUnits; // screen pixels per zoom-0 pixel
  const sx = (wx) => W / 2 + (wx - cx) * scale;
  const sy = (wy) => H / 2 + (wy - cy) * scale;

  if (tiles) {
    const z = Math.max(0, Math.min(19, Math.floor(Math.log2(scale))));
    const n = 2 ** z;
    const size = 256 * scale / n;
    const x0 = Math.floor((cx - W / 2 / scale) / 256 * n);
    const x1 = Math.floor((cx + W / 2 / scale) / 256 * n);
    const y0 = Math.max(0, Math.floor((cy - H / 2 / scale) / 256 * n));
    const y1 = Math.min(n - 1, Math.floor((cy + H / 2 / scale) / 256 * n));
    for (let tx = x0; tx <= x1; tx++) {
      for (let ty = y0; ty <= y1; ty++) {
        const img = tile(z, ((tx % n) + n) % n, ty);
        if (img) g.drawImage(img, sx(tx * 256 / n), sy(ty * 256 / n), size + 0.5, size + 0.5);
      }
    }
  }

  // Grid every step metres, on lines fixed to the world so it does not slide.
  const pxPerMetre = scale / metresPerUnit;
  const step = niceStep(90 / pxPerMetre);
  const stepUnits = step / metresPerUnit;
  g.strokeStyle = 'rgba(60, 90, 120, 0.25)';
  g.lineWidth = 1;
  g.beginPath();
  for (let wx = Math.floor((cx - W / 2 / scale) / stepUnits) * stepUnits; sx(wx) <= W; wx += stepUnits) {
    g.moveTo(Math.round(sx(wx)) + 0.5, 0); g.lineTo(Math.round(sx(wx)) + 0.5, H);
  }
  for (let wy = Math.floor((cy - H / 2 / scale) / stepUnits) * stepUnits; sy(wy) <= H; wy += stepUnits) {
    g.moveTo(0, Math.round(sy(wy)) + 0.5); g.lineTo(W, Math.round(sy(wy)) + 0.5);
  }
  g.stroke();

  // Track, start and boat.
  g.strokeStyle = '#c2185b';
  g.lineWidth = 3;
  g.lineJoin = 'round';
  g.beginPath();
  pts.forEach(([x, y], i) => (i ? g.lineTo(sx(x), sy(y)) : g.moveTo(sx(x), sy(y))));
  g.stroke();
  g.fillStyle = '#1b2f45';
  g.beginPath(); g.arc(sx(pts[0][0]), sy(pts[0][1]), 4, 0, 2 * Math.PI); g.fill();
  const [bx, by] = pts[pts.length - 1];
  g.fillStyle = '#ff6f00';
  g.strokeStyle = '#fff';
  g.lineWidth = 2;
  g.beginPath(); g.arc(sx(bx), sy(by), 8, 0, 2 * Math.PI); g.fill(); g.stroke();

  // Scale bar.
  const bar = niceBelow(130 / pxPerMetre);
  const barPx = bar * pxPerMetre;
  g.fillStyle = 'rgba(255,255,255,0.8)';
  g.fillRect(10, H - 34, barPx + 70, 26);
  g.strokeStyle = '#1b2430';
  g.lineWidth = 2;
  g.beginPath(); g.moveTo(16, H - 16); g.lineTo(16 + barPx, H - 16);
  g.moveTo(16, H - 22); g.lineTo(16, H - 10); g.moveTo(16 + barPx, H - 22); g.lineTo(16 + barPx, H - 10);
  g.stroke();
  g.fillStyle = '#1b2430';
  g.font = '13px system-ui, sans-serif';
  g.fillText(metresText(bar), 22 + barPx, H - 12);
  canvas.dataset.scale = metresText(bar);
  drawNorth(g, W);

  canvas.dataset.last = last[0].toFixed(7) + ',' + last[1].toFixed(7);
  if (!lastPosition) {
    $('position').textContent = `${last[0].toFixed(6)}, ${last[1].toFixed(6)} · ${track.length} points ` +
      '(from the report\'s N/E, hemisphere taken as N/E)';
  }
}

function drawNorth(g, W) {
  g.fillStyle = '#1b2430';
  g.beginPath(); g.moveTo(W - 24, 14); g.lineTo(W - 32, 36); g.lineTo(W - 24, 31); g.lineTo(W - 16, 36); g.closePath(); g.fill();
  g.font = 'bold 13px system-ui, sans-serif';
  g.fillText('N', W - 29, 52);
}


window.addEventListener('resize', draw);
setInterval(tick, 200);
draw();

window.boatMap = {
  // The hello message: the tiles to lay under the track, if any.
  init(config) {
    tiles = (config && config.tiles) || '';
    track.length = 0;
    draw();
  },
  position(m) {
    if (!validPoint(m.latitude, m.longitude)) return;
    positionAt = performance.now() - (m.age_ms || 0);
    lastPosition = m;
    tick();
  },
  track(points) {
    track.length = 0;
    for (const p of points || []) if (Array.isArray(p) && validPoint(p[0], p[1])) track.push(p);
    draw();
  },
  point(m) {
    if (!validPoint(m.latitude, m.longitude)) return;
    track.push([m.latitude, m.longitude]);
    // As many as boat-console keeps for pages that open later.
    if (track.length > MAX_TRACK) track.splice(0, MAX_TRACK / 10);
    draw();
  },
  reset() {
    positionAt = null;
    lastPosition = null;
    track.length = 0;
    draw();
  },
  stale(on) {
    $('map').classList.toggle('stale', on);
    $('position').classList.toggle('link-stale', on);
  },
};
})();
