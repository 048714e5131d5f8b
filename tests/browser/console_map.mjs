// The console page's map and position panel in a real headless chromium, fed
// by positions published to the broker with mosquitto_pub. Run by
// tests/tools/boat_console_map_browser_test.cpp, which starts the broker, two
// boat-consoles (one without tiles, one with the tile server of
// tests/browser/tile_server.mjs) and reads that server's log afterwards.
//
// Environment: CONSOLE_URL, TILES_CONSOLE_URL, TILE_BASE (the tile server's
// http://127.0.0.1:port), TILE_ATTRIBUTION, BROKER_PORT, POSITION_TOPIC,
// CHROMIUM (the browser's path), MOSQUITTO_PUB, DOWNLOADS (a folder), SCREENSHOTS
// (a folder for pictures of the map at three sizes; none without it).
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const env = process.env;

const browser = await chromium.launch({
  executablePath: env.CHROMIUM,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, acceptDownloads: true });

// Every request a page makes, to see that a page without tiles asks nobody else.
const requests = new Map();
async function openPage(url) {
  const page = await context.newPage();
  const seen = [];
  requests.set(page, seen);
  page.on('request', (r) => seen.push(r.url()));
  page.on('pageerror', (e) => { console.log(`page error: ${e.message}`); process.exitCode = 1; });
  // Something of the page's own that its policy refuses is a fault of the page.
  page.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) {
      console.log(`refused by the page's policy: ${m.text()}`);
      process.exitCode = 1;
    }
  });
  const response = await page.goto(url);
  await page.locator('#broker.on').waitFor({ timeout: 10000 });
  return { page, csp: response.headers()['content-security-policy'] || '' };
}

function publish(message) {
  execFileSync(env.MOSQUITTO_PUB, ['-h', '127.0.0.1', '-p', env.BROKER_PORT, '-t', env.POSITION_TOPIC,
    '-q', '1', '-m', JSON.stringify(message)]);
}

const attr = (page, name) => page.locator('#map').getAttribute(name);
const points = async (page) => Number(await attr(page, 'data-points'));
async function until(what, test, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
const waitPoints = (page, n) => until(`${n} points`, async () => (await points(page)) === n);

// Metres a scale text such as "50 m" or "2 km" stands for.
function scaleMetres(text) {
  const m = /^([0-9.]+) (k?m)$/.exec(text || '');
  assert.ok(m, `the scale bar is a distance: ${text}`);
  return Number(m[1]) * (m[2] === 'km' ? 1000 : 1);
}

// Whether the boat's marker lies inside the map's box on screen.
async function boatInView(page) {
  const map = await page.locator('#map').boundingBox();
  const boat = await page.locator('.boat-marker').boundingBox();
  if (!boat) return false;
  const x = boat.x + boat.width / 2;
  const y = boat.y + boat.height / 2;
  return x >= map.x && x <= map.x + map.width && y >= map.y && y <= map.y + map.height;
}

function haversine([lat1, lon1], [lat2, lon2]) {
  const r = 6371000; // the mean earth radius, as Leaflet's distances take it
  const rad = Math.PI / 180;
  const a = Math.sin((lat2 - lat1) * rad / 2) ** 2 +
    Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin((lon2 - lon1) * rad / 2) ** 2;
  return 2 * r * Math.asin(Math.sqrt(a));
}

let step = 'start';
try {
  const { page, csp } = await openPage(env.CONSOLE_URL);
  const origin = new URL(env.CONSOLE_URL).origin;

  step = 'without tiles: a grid of our own, images from the page alone';
  assert.equal(await attr(page, 'data-tiles'), 'off');
  await page.locator('.metric-grid canvas').first().waitFor({ timeout: 5000 });
  assert.match(csp, /img-src 'self' data:;/, `the policy allows no other images: ${csp}`);
  for (const name of ['leaflet.js', 'leaflet.css', 'images/layers.png']) {
    const r = await page.request.get(`${origin}/${name}`);
    assert.equal(r.status(), 200, `${name} is served by the console`);
  }

  step = 'a first position: drawn, with its fix, speed and course';
  const start = [59.91, 10.75];
  const time0 = Date.parse('2026-06-01T10:00:00Z');
  // Ten seconds apart: a step of 220 m in that is 43 kn, short of a jump of the receiver's.
  const iso = (i) => new Date(time0 + i * 10000).toISOString().replace('.000Z', 'Z');
  const published = [];
  const send = (lat, lon, extra = {}) => {
    const i = published.length;
    publish({ latitude: lat, longitude: lon, fix: true, time: iso(i), speed_knots: 4.2,
      course_deg: 90, age_s: 0.4, ...extra });
    published.push([lat, lon, iso(i)]);
  };
  send(...start);
  await waitPoints(page, 1);
  await page.locator('#fix', { hasText: /^fix$/ }).waitFor({ timeout: 2000 });
  assert.equal(await page.locator('#sog-kn').textContent(), '4.2');
  assert.equal(await page.locator('#sog-kmh').textContent(), '7.8 km/h');
  assert.match(await page.locator('#heading-arrow').getAttribute('style'), /rotate\(90deg\)/);
  assert.match(await page.locator('.boat-marker svg').getAttribute('style'), /rotate\(90deg\)/);
  assert.equal(await page.locator('#gnss').getAttribute('class'), 'gnss');
  assert.ok(await boatInView(page), 'the boat is on the map');

  step = 'zoom in and out changes the scale';
  const zoom0 = Number(await attr(page, 'data-zoom'));
  const scale0 = scaleMetres(await attr(page, 'data-scale'));
  await page.click('.leaflet-control-zoom-in');
  await until('zoom in', async () => Number(await attr(page, 'data-zoom')) === zoom0 + 1);
  const scaleIn = scaleMetres(await attr(page, 'data-scale'));
  assert.ok(scaleIn < scale0, `zoomed in, the bar stands for fewer metres: ${scale0} -> ${scaleIn}`);
  await page.click('.leaflet-control-zoom-out');
  await until('zoom back', async () => Number(await attr(page, 'data-zoom')) === zoom0);
  await page.click('.leaflet-control-zoom-out');
  await until('zoom out', async () => Number(await attr(page, 'data-zoom')) === zoom0 - 1);
  const scaleOut = scaleMetres(await attr(page, 'data-scale'));
  assert.ok(scaleOut > scale0, `zoomed out, more metres: ${scale0} -> ${scaleOut}`);
  await page.click('.leaflet-control-zoom-in');
  await until('zoom back', async () => Number(await attr(page, 'data-zoom')) === zoom0);

  step = 'follow keeps the boat in view as it goes';
  assert.equal(await attr(page, 'data-follow'), 'on');
  // About 220 m a step east at 60° N: a screen's width in four steps at zoom 17.
  const stepLon = 0.004;
  for (let i = 1; i <= 8; i++) {
    send(start[0], start[1] + i * stepLon);
    await waitPoints(page, 1 + i);
    assert.ok(await boatInView(page), `the boat is in view after step ${i}`);
  }

  step = 'panning turns follow off';
  const box = await page.locator('#map').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 150, box.y + box.height / 2 + 40, { steps: 8 });
  await page.mouse.up();
  assert.equal(await attr(page, 'data-follow'), 'off');
  assert.equal(await page.locator('#follow').isChecked(), false);
  for (let i = 9; i <= 14; i++) {
    send(start[0], start[1] + i * stepLon);
    await waitPoints(page, 1 + i);
  }
  assert.equal(await boatInView(page), false, 'not followed, the boat went off the map');
  await page.check('#follow');
  await until('the boat back in view', () => boatInView(page), 2000);

  if (env.SCREENSHOTS) {
    for (const [w, h] of [[1280, 800], [390, 844], [844, 390]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: `${env.SCREENSHOTS}/boat-console-map-${w}x${h}.png` });
    }
    await page.setViewportSize({ width: 1100, height: 760 });
    await until('the boat back in view after resizing', () => boatInView(page), 2000);
  }

  step = 'distance from start and the track length';
  const drawn = published.map(([lat, lon]) => [lat, lon]);
  let length = 0;
  for (let i = 1; i < drawn.length; i++) length += haversine(drawn[i - 1], drawn[i]);
  const fromStart = haversine(drawn[0], drawn[drawn.length - 1]);
  const distance = page.locator('#distance');
  const shownFrom = Number(await distance.getAttribute('data-from-start'));
  const shownLength = Number(await distance.getAttribute('data-length'));
  assert.ok(Math.abs(shownFrom - fromStart) < 1, `from start ${shownFrom} m, ${fromStart} m wanted`);
  assert.ok(Math.abs(shownLength - length) < 1, `track ${shownLength} m, ${length} m wanted`);
  assert.match(await distance.textContent(), /^from start [0-9.]+ k?m · track [0-9.]+ k?m$/);

  step = 'a point at a pole does not blank the map';
  const before = await points(page);
  const pathBefore = await page.locator('.leaflet-overlay-pane path').first().getAttribute('d');
  for (const lat of [90, -90, 85.1]) {
    publish({ latitude: lat, longitude: 0, fix: true, age_s: 0 });
    await page.locator('#position', { hasText: 'outside the map' }).waitFor({ timeout: 2000 });
    assert.match(await page.locator('#position').textContent(), new RegExp(`^${lat.toFixed(6)}, 0\\.000000`));
  }
  await sleep(300); // the track's points of those come just after
  assert.equal(await points(page), before, 'no point beyond the map drawn');
  scaleMetres(await attr(page, 'data-scale'));
  assert.equal(await page.locator('.leaflet-overlay-pane path').first().getAttribute('d'), pathBefore,
    'the track drawn as before');
  assert.ok(await boatInView(page), 'the boat still at its last good place');
  assert.doesNotMatch(await page.locator('#distance').textContent(), /Infinity|NaN/);
  // A page opened now gets the whole track, poles and all, from boat-console.
  const later = await openPage(env.CONSOLE_URL);
  await waitPoints(later.page, before);
  scaleMetres(await attr(later.page, 'data-scale'));
  assert.ok(await boatInView(later.page), 'the new page draws the boat');
  await later.page.close();
  send(start[0], start[1] + 15 * stepLon);
  await waitPoints(page, before + 1);

  step = 'the GPX download holds the points';
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#gpx')]);
  assert.match(download.suggestedFilename(), /^boat-track-.*\.gpx$/);
  const file = `${env.DOWNLOADS}/track.gpx`;
  await download.saveAs(file);
  const text = readFileSync(file, 'utf8');
  const parsed = await page.evaluate((xml) => {
    const doc = new DOMParser().parseFromString(xml, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length) return { error: doc.documentElement.textContent };
    const root = doc.documentElement;
    const ns = 'http://www.topografix.com/GPX/1/1';
    return {
      root: root.localName, ns: root.namespaceURI, version: root.getAttribute('version'),
      segments: doc.getElementsByTagNameNS(ns, 'trkseg').length,
      points: [...doc.getElementsByTagNameNS(ns, 'trkpt')].map((p) => [Number(p.getAttribute('lat')),
        Number(p.getAttribute('lon')), p.getElementsByTagNameNS(ns, 'time')[0]?.textContent ?? null]),
    };
  }, text);
  assert.equal(parsed.error, undefined, `the GPX parses: ${parsed.error}`);
  assert.deepEqual([parsed.root, parsed.ns, parsed.version, parsed.segments],
    ['gpx', 'http://www.topografix.com/GPX/1/1', '1.1', 1]);
  assert.equal(parsed.points.length, published.length);
  parsed.points.forEach(([lat, lon, t], i) => {
    assert.ok(Math.abs(lat - published[i][0]) < 1e-6 && Math.abs(lon - published[i][1]) < 1e-6,
      `point ${i}: ${lat},${lon}`);
    assert.equal(t, published[i][2], `point ${i}'s time`);
  });

  step = 'clear empties the track';
  await page.click('#clear-track');
  assert.equal(await points(page), 0);
  assert.equal(await page.locator('#distance').textContent(), 'no track');
  const paths = await page.locator('.leaflet-overlay-pane path').evaluateAll((ps) => ps.map((p) => p.getAttribute('d')));
  assert.ok(paths.every((d) => !/L/.test(d || '')), `no line left on the map: ${paths}`);
  send(start[0] + 0.001, start[1]);
  await waitPoints(page, 1);
  assert.equal(Number(await page.locator('#distance').getAttribute('data-from-start')), 0,
    'the first point after clearing is the new start');

  step = 'the GNSS age ticks on and an old or fixless position is greyed';
  publish({ latitude: start[0], longitude: start[1], fix: true, speed_knots: 1, age_s: 3 });
  await page.locator('#gnss-age', { hasText: /^GNSS 3\.[0-9] s old$/ }).waitFor({ timeout: 2000 });
  assert.equal(await page.locator('#gnss').getAttribute('class'), 'gnss');
  await page.locator('#gnss-age', { hasText: /^GNSS 4\.[0-9] s old$/ }).waitFor({ timeout: 3000 });
  publish({ latitude: start[0], longitude: start[1], fix: true, speed_knots: 1, age_s: 9 });
  await page.locator('#gnss.stale').waitFor({ timeout: 4000 });
  publish({ latitude: start[0], longitude: start[1], fix: true, speed_knots: 1, age_s: 0 });
  await until('fresh again', async () => (await page.locator('#gnss').getAttribute('class')) === 'gnss');

  step = 'a lost link greys the position, and the cleared track stays cleared on the new one';
  const sinceClear = await points(page);
  await page.evaluate(() => ws.close());
  await page.locator('#gnss.stale').waitFor({ timeout: 2000 });
  await until('fresh after the new link', async () =>
    (await page.locator('#gnss').getAttribute('class')) === 'gnss');
  await waitPoints(page, sinceClear);

  step = 'a position without a fix, and a day-old one';
  publish({ latitude: start[0] + 0.01, longitude: start[1], fix: false, age_s: 0 });
  await page.locator('#fix.off', { hasText: 'no fix' }).waitFor({ timeout: 2000 });
  await page.locator('#gnss.stale').waitFor({ timeout: 2000 });
  assert.notEqual(await attr(page, 'data-last'), `${(start[0] + 0.01).toFixed(7)},${start[1].toFixed(7)}`,
    'a position without a fix is not drawn as the boat');
  publish({ latitude: start[0], longitude: start[1], fix: true, age_s: 86400 });
  await page.locator('#gnss-age', { hasText: 'GNSS 24 h old' }).waitFor({ timeout: 3000 });
  assert.equal(await page.locator('#gnss').getAttribute('class'), 'gnss stale');

  step = 'no request left the console';
  for (const [, urls] of requests) {
    for (const u of urls) {
      assert.ok(u.startsWith(origin) || u.startsWith('data:') || u.startsWith('blob:'), `asked ${u}`);
    }
  }

  step = 'with tiles: asked of the tile server, with their attribution as text';
  const tiles = await openPage(env.TILES_CONSOLE_URL);
  assert.equal(await attr(tiles.page, 'data-tiles'), 'on');
  assert.match(tiles.csp, new RegExp(`img-src 'self' data: ${env.TILE_BASE.replace(/[.]/g, '\\.')};`),
    `the policy allows the tile server's images: ${tiles.csp}`);
  await until('tiles', () => requests.get(tiles.page).some((u) => u.startsWith(env.TILE_BASE + '/')), 5000);
  await until('a tile shown', () => tiles.page.evaluate(() =>
    [...document.querySelectorAll('img.leaflet-tile')].some((i) => i.complete && i.naturalWidth > 0)), 5000);
  const attribution = (await tiles.page.locator('.leaflet-control-attribution').textContent()).trim();
  assert.equal(attribution, env.TILE_ATTRIBUTION);
  assert.equal(await tiles.page.locator('.leaflet-control-attribution b').count(), 0, 'no markup from a setting');
  for (const u of requests.get(tiles.page)) {
    assert.ok(u.startsWith(new URL(env.TILES_CONSOLE_URL).origin) || u.startsWith(env.TILE_BASE + '/') ||
      u.startsWith('data:'), `asked ${u}`);
  }
  console.log('map checks passed');
} catch (e) {
  console.log(`failed at "${step}": ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
