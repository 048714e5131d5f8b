// The console page's map and position panel: the boat's track on a Leaflet
// map, north up, and what the position topic says of the boat. console.js
// hands it the server's messages through window.boatMap and knows nothing of
// the drawing. Without a tile server the map is a plain metric grid drawn here,
// so a boat without internet still sees its track to scale.
'use strict';

(() => {
const FRESH_S = 10; // older than this, a position is shown greyed
const MAX_TRACK = 5000; // as many as boat-console keeps for pages that open later
const FIRST_ZOOM = 17;
const MAX_ZOOM = 22;
const TILE_ZOOM = 19; // tile servers stop about here; Leaflet stretches theirs beyond
// Web Mercator ends short of the poles: a point beyond cannot be drawn at all.
const MERCATOR_MAX = 85.05112878;
const KMH_PER_KNOT = 1.852;
const $ = (id) => document.getElementById(id);

const mapEl = $('map');
const map = L.map(mapEl, {
  // The arrow keys drive the boat; the map must not take them.
  keyboard: false,
  zoomControl: true,
  maxZoom: MAX_ZOOM,
  worldCopyJump: false,
  attributionControl: true,
}).setView([0, 0], 2);
map.attributionControl.setPrefix(false);
L.control.scale({ imperial: false, maxWidth: 130 }).addTo(map);

let tileLayer = null;
let follow = true;
let positionAt = null; // performance.now() of the position's arrival at boat-console
let lastPosition = null;
let outside = null; // text of the last point that could not be drawn
let linkStale = false;
// The track as drawn: [lat, lon, time or null]; its length in metres.
const track = [];
let trackMetres = 0;
// One line of segments: a jump of the receiver's (more than 60 kn from the fix
// before, as boat-console marks it) starts a new one, and is no part of the length.
const line = L.polyline([[]], { color: '#c2185b', weight: 3, interactive: false }).addTo(map);
let gaps = 0;
const start = L.circleMarker([0, 0], { radius: 4, color: '#1b2f45', fillOpacity: 1, interactive: false });
const boat = L.marker([0, 0], {
  interactive: false,
  keyboard: false,
  icon: L.divIcon({
    className: 'boat-marker',
    iconSize: [36, 36],
    iconAnchor: [18, 18],
    // An arrow pointing along the course; a dot while the course is unknown.
    html: '<svg viewBox="-18 -18 36 36" width="36" height="36" aria-hidden="true">' +
      '<circle r="8" class="boat-dot"/><path class="boat-arrow" d="M0 -16 L10 12 L0 6 L-10 12 Z"/></svg>',
  }),
});

// ---- The grid: lines every round number of metres, wherever the map is --------

// Metres per degree of latitude, near enough for a grid and a scale.
const METRES_PER_DEGREE = 111320;

function niceStep(metres) {
  const p = Math.pow(10, Math.floor(Math.log10(metres)));
  for (const f of [1, 2, 5, 10]) if (f * p >= metres) return f * p;
  return 10 * p;
}

function metresText(m) {
  if (m >= 1000) return (m / 1000).toFixed(m >= 10000 ? 0 : 1).replace(/\.0$/, '') + ' km';
  return m.toFixed(m >= 10 ? 0 : 1).replace(/\.0$/, '') + ' m';
}

// East-west metres shrink with the latitude: the grid takes them at one
// latitude for every tile (the view's, to a degree), so that lines meet from
// tile to tile, and is drawn again when the view has gone far north or south.
let gridLatitude = 0;

const MetricGrid = L.GridLayer.extend({
  createTile(coords) {
    const tile = L.DomUtil.create('canvas', 'grid-tile');
    const size = this.getTileSize();
    tile.width = size.x;
    tile.height = size.y;
    const g = tile.getContext('2d');
    // The day's colours always: at night the map's filter turns them dark and
    // red, as it does the tiles; the night's own dark colour would come out light.
    g.fillStyle = '#e8eef2';
    g.fillRect(0, 0, size.x, size.y);
    const cos = Math.cos(gridLatitude * Math.PI / 180);
    const metresPerPixel = 40075016.686 * cos / (256 * 2 ** coords.z);
    const step = niceStep(90 * metresPerPixel);
    const dLat = step / METRES_PER_DEGREE;
    const dLon = step / (METRES_PER_DEGREE * cos);
    const nw = map.unproject(coords.scaleBy(size), coords.z);
    const se = map.unproject(coords.scaleBy(size).add(size), coords.z);
    const origin = coords.scaleBy(size);
    const px = (lat, lon) => map.project([lat, lon], coords.z).subtract(origin);
    g.strokeStyle = 'rgba(60, 90, 120, 0.28)';
    g.lineWidth = 1;
    g.beginPath();
    for (let lon = Math.floor(nw.lng / dLon) * dLon; lon <= se.lng; lon += dLon) {
      const x = Math.round(px(nw.lat, lon).x) + 0.5;
      g.moveTo(x, 0);
      g.lineTo(x, size.y);
    }
    const top = Math.min(nw.lat, MERCATOR_MAX);
    const bottom = Math.max(se.lat, -MERCATOR_MAX);
    for (let lat = Math.floor(bottom / dLat) * dLat; lat <= top + dLat; lat += dLat) {
      const y = Math.round(px(lat, nw.lng).y) + 0.5;
      if (y < 0 || y > size.y) continue;
      g.moveTo(0, y);
      g.lineTo(size.x, y);
    }
    g.stroke();
    return tile;
  },
});
const grid = new MetricGrid({ maxZoom: MAX_ZOOM, noWrap: false, className: 'metric-grid' }).addTo(map);

// ---- Points --------------------------------------------------------------------

// A point that can be drawn on the map: finite, and inside Web Mercator.
function drawable(lat, lon) {
  return typeof lat === 'number' && typeof lon === 'number' && Number.isFinite(lat) &&
    Number.isFinite(lon) && Math.abs(lat) <= MERCATOR_MAX && Math.abs(lon) <= 180;
}

function pointText(lat, lon) {
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(6) : String(v).slice(0, 24));
  return `${n(lat)}, ${n(lon)}`;
}

function leftOut(lat, lon) {
  outside = `${pointText(lat, lon)} is outside the map: not drawn`;
  updatePanel();
}

// A time of the receiver's for a point, when the position it came with said one.
function isoTime(text) {
  return typeof text === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/.test(text) ? text : null;
}

function legMetres(a, b) {
  return L.latLng(a[0], a[1]).distanceTo([b[0], b[1]]);
}

function addPoint(lat, lon, time, gap) {
  const jump = track.length > 0 && gap === true;
  if (track.length > 0 && !jump) trackMetres += legMetres(track[track.length - 1], [lat, lon]);
  track.push([lat, lon, time, jump]);
  if (jump) gaps++;
  if (track.length > MAX_TRACK) {
    track.splice(0, MAX_TRACK / 10);
    track[0][3] = false;
    drawTrack();
  } else if (jump) {
    line.getLatLngs().push([]);
    line.addLatLng([lat, lon], line.getLatLngs()[line.getLatLngs().length - 1]);
  } else {
    line.addLatLng([lat, lon], line.getLatLngs()[line.getLatLngs().length - 1]);
  }
}

// The whole track again: its segments and its length without the jumps.
function drawTrack() {
  const segments = [[]];
  trackMetres = 0;
  gaps = 0;
  for (let i = 0; i < track.length; i++) {
    if (i > 0 && track[i][3]) {
      segments.push([]);
      gaps++;
    } else if (i > 0) {
      trackMetres += legMetres(track[i - 1], track[i]);
    }
    segments[segments.length - 1].push([track[i][0], track[i][1]]);
  }
  line.setLatLngs(segments);
}

function clearLine() {
  track.length = 0;
  trackMetres = 0;
  gaps = 0;
  line.setLatLngs([[]]);
}

// Where the boat is drawn: its last position with a fix, else the track's end.
function boatAt() {
  const p = lastPosition;
  if (p && p.fix !== false && drawable(p.latitude, p.longitude)) return [p.latitude, p.longitude];
  if (track.length > 0) return [track[track.length - 1][0], track[track.length - 1][1]];
  return null;
}

let firstView = true;

function redraw() {
  mapEl.dataset.points = track.length;
  if (track.length > 0) {
    start.setLatLng([track[0][0], track[0][1]]);
    if (!map.hasLayer(start)) start.addTo(map);
  } else if (map.hasLayer(start)) {
    start.remove();
  }
  const at = boatAt();
  if (at) {
    boat.setLatLng(at);
    if (!map.hasLayer(boat)) boat.addTo(map);
    const course = lastPosition && Number.isFinite(lastPosition.course_deg) ? lastPosition.course_deg : null;
    const icon = boat.getElement();
    if (icon) {
      icon.classList.toggle('no-course', course === null);
      const svg = icon.querySelector('svg');
      if (svg) svg.style.transform = course === null ? '' : `rotate(${course}deg)`;
    }
    mapEl.dataset.last = at[0].toFixed(7) + ',' + at[1].toFixed(7);
    if (firstView) {
      firstView = false;
      map.setView(at, FIRST_ZOOM, { animate: false });
    } else if (follow && !map.getBounds().pad(-0.2).contains(at)) {
      map.panTo(at, { animate: false });
    }
  } else {
    if (map.hasLayer(boat)) boat.remove();
    delete mapEl.dataset.last;
  }
  updateDistance();
  updatePanel();
}

// The initial great-circle bearing from a to b, in degrees from north.
function bearing(a, b) {
  const rad = Math.PI / 180;
  const y = Math.sin((b[1] - a[1]) * rad) * Math.cos(b[0] * rad);
  const x = Math.cos(a[0] * rad) * Math.sin(b[0] * rad) -
    Math.sin(a[0] * rad) * Math.cos(b[0] * rad) * Math.cos((b[1] - a[1]) * rad);
  return (Math.atan2(y, x) / rad + 360) % 360;
}

function updateDistance() {
  const el = $('distance');
  const home = $('home');
  if (track.length === 0) {
    el.textContent = 'no track';
    home.textContent = 'start –';
    delete home.dataset.bearing;
    return;
  }
  const at = boatAt();
  const fromStart = L.latLng(track[0][0], track[0][1]).distanceTo(at);
  el.textContent = `from start ${metresText(fromStart)} · track ${metresText(trackMetres)}` +
    (gaps > 0 ? ` (${gaps} jump${gaps === 1 ? '' : 's'} left out)` : '');
  el.dataset.fromStart = fromStart.toFixed(1);
  el.dataset.length = trackMetres.toFixed(1);
  el.dataset.gaps = gaps;
  // The way back: the bearing from the boat to where the track began.
  const back = bearing(at, track[0]);
  home.textContent = fromStart < 1 ? 'at the start' : `start ${back.toFixed(0)}° ${metresText(fromStart)}`;
  home.dataset.bearing = back.toFixed(1);
}

// The metres the scale bar stands for, as Leaflet's scale bar says them, kept
// on the map for whoever checks the page.
function updateScale() {
  const scale = mapEl.querySelector('.leaflet-control-scale-line');
  if (scale) mapEl.dataset.scale = scale.textContent.trim();
  mapEl.dataset.zoom = map.getZoom();
}

map.on('zoomend moveend', () => {
  updateScale();
  mapEl.dataset.center = map.getCenter().lat.toFixed(7) + ',' + map.getCenter().lng.toFixed(7);
  const lat = Math.round(map.getCenter().lat);
  if (lat !== gridLatitude) {
    gridLatitude = lat;
    grid.redraw();
  }
});
// The operator moving the map away from the boat means to look elsewhere.
map.on('dragstart', () => setFollow(false));

function setFollow(on) {
  follow = on;
  $('follow').checked = on;
  mapEl.dataset.follow = on ? 'on' : 'off';
  if (on) {
    const at = boatAt();
    if (at) map.panTo(at, { animate: false });
  }
}
$('follow').addEventListener('change', () => setFollow($('follow').checked));

// ---- The position panel --------------------------------------------------------

function ageText(s) {
  if (s < 120) return s.toFixed(1) + ' s';
  if (s < 7200) return (s / 60).toFixed(0) + ' min';
  if (s < 172800) return (s / 3600).toFixed(0) + ' h';
  return (s / 86400).toFixed(0) + ' days';
}

function updatePanel() {
  const p = lastPosition;
  const panel = $('gnss');
  let stale = linkStale;
  if (p && positionAt !== null) {
    // The receiver's own age of the fix when it was published, plus the time since.
    const gnss = Number.isFinite(p.age_s) && p.age_s >= 0 ? p.age_s : 0;
    const age = (performance.now() - positionAt) / 1000 + gnss;
    const fix = p.fix === false ? 'no fix' : p.fix === true ? 'fix' : 'fix ?';
    const fixEl = $('fix');
    fixEl.textContent = fix;
    fixEl.className = 'badge ' + (p.fix === false ? 'off' : p.fix === true ? 'on' : 'unknown');
    $('gnss-age').textContent = p.retained
      ? 'kept by the broker from before, age unknown' + (gnss > 0 ? ` (at least ${ageText(gnss)})` : '')
      : 'GNSS ' + ageText(age) + ' old';
    const knots = Number.isFinite(p.speed_knots) ? p.speed_knots : null;
    $('sog-kn').textContent = knots === null ? '–' : knots.toFixed(1);
    $('sog-kmh').textContent = knots === null ? '' : (knots * KMH_PER_KNOT).toFixed(1) + ' km/h';
    const course = Number.isFinite(p.course_deg) ? p.course_deg : null;
    $('course').textContent = course === null ? 'course –' : `course ${course.toFixed(0)}°`;
    $('heading-arrow').style.transform = course === null ? '' : `rotate(${course}deg)`;
    $('heading-arrow').classList.toggle('unknown', course === null);
    stale = stale || p.fix === false || p.retained === true || age >= FRESH_S;
    const where = drawable(p.latitude, p.longitude) ? pointText(p.latitude, p.longitude)
      : `${pointText(p.latitude, p.longitude)} (outside the map: not drawn)`;
    $('position').textContent = where + ' (position topic)';
  } else if (track.length > 0) {
    const [lat, lon] = track[track.length - 1];
    $('position').textContent = `${pointText(lat, lon)} · ${track.length} points ` +
      '(from the report\'s N/E, hemisphere taken as N/E)';
  } else if (!outside) {
    $('position').textContent = 'no position yet';
  }
  if (outside && !(p && positionAt !== null)) $('position').textContent = outside;
  panel.classList.toggle('stale', stale);
  $('position').classList.toggle('stale', stale);
  mapEl.classList.toggle('stale', stale);
}
setInterval(updatePanel, 200);

// ---- Clear and export ----------------------------------------------------------

// The track's last point when the operator cleared it: a whole track that
// boat-console sends again later (a new link) starts after it on this page.
let clearedAfter = null;

function clearTrack() {
  clearedAfter = track.length > 0 ? track[track.length - 1].slice(0, 2) : clearedAfter;
  clearLine();
  outside = null;
  redraw();
}
$('clear-track').addEventListener('click', clearTrack);

function xmlText(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// GPX 1.1: one track, one segment, the points as drawn, with their time where
// the receiver gave one.
function gpx() {
  const points = track.map(([lat, lon, time]) =>
    `<trkpt lat="${lat.toFixed(7)}" lon="${lon.toFixed(7)}">` +
    (time ? `<time>${xmlText(time)}</time>` : '') + '</trkpt>');
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<gpx version="1.1" creator="boat-console" xmlns="http://www.topografix.com/GPX/1/1">\n' +
    `<metadata><time>${new Date().toISOString()}</time></metadata>\n` +
    `<trk><name>${xmlText(($('topic').textContent || 'boat').trim() || 'boat')}</name><trkseg>\n` +
    points.join('\n') + (points.length ? '\n' : '') + '</trkseg></trk>\n</gpx>\n';
}

$('gpx').addEventListener('click', () => {
  const blob = new Blob([gpx()], { type: 'application/gpx+xml' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'boat-track-' + new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19) + '.gpx';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
});

// ---- Tiles ---------------------------------------------------------------------

function setTiles(url, attribution) {
  if (tileLayer) {
    tileLayer.remove();
    tileLayer = null;
  }
  mapEl.dataset.tiles = url ? 'on' : 'off';
  if (!url) return;
  // The attribution is shown as text: Leaflet would take it as HTML.
  tileLayer = L.tileLayer(url, {
    attribution: xmlText(attribution || ''),
    maxNativeZoom: TILE_ZOOM,
    maxZoom: MAX_ZOOM,
    crossOrigin: false,
  }).addTo(map);
}

// The page's layout changes the map's size without the window's (a phone
// turned, a panel shown): Leaflet must hear of it to fill the box again.
new ResizeObserver(() => map.invalidateSize({ pan: false })).observe(mapEl);
redraw();
updateScale();
setFollow(true);

window.boatMap = {
  // The hello message: the tiles to lay over the grid, if any, and their
  // attribution. A new hello is a new link: the track comes again after it.
  init(config) {
    setTiles((config && config.tile_url) || '', (config && config.tile_attribution) || '');
    clearLine();
    redraw();
  },
  position(m) {
    positionAt = performance.now() - (m.age_ms || 0);
    lastPosition = m;
    redraw();
  },
  track(points) {
    clearLine();
    let list = Array.isArray(points) ? points : [];
    if (clearedAfter) {
      const [lat, lon] = clearedAfter;
      let i = list.length - 1;
      while (i >= 0 && !(Array.isArray(list[i]) && list[i][0] === lat && list[i][1] === lon)) i--;
      // Not there any more: boat-console has begun a track of its own since.
      if (i >= 0) list = list.slice(i + 1);
    }
    for (const p of list) {
      if (!Array.isArray(p)) continue;
      if (drawable(p[0], p[1])) addPoint(p[0], p[1], null, p[2] === true);
      else leftOut(p[0], p[1]);
    }
    redraw();
  },
  point(m) {
    if (!drawable(m.latitude, m.longitude)) {
      leftOut(m.latitude, m.longitude);
      return;
    }
    const p = lastPosition;
    const same = p && p.latitude === m.latitude && p.longitude === m.longitude;
    addPoint(m.latitude, m.longitude, same ? isoTime(p.time) : null, m.gap === true);
    redraw();
  },
  reset() {
    clearedAfter = null;
    positionAt = null;
    lastPosition = null;
    outside = null;
    clearLine();
    redraw();
  },
  stale(on) {
    linkStale = on;
    updatePanel();
  },
};
})();
