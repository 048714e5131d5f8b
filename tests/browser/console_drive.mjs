// Drives boat-console's page in a real headless chromium, as an operator would.
// Run by tests/tools/boat_console_browser_test.cpp, which starts the broker, the
// controller on the simulated board, boat-sim and boat-console, and afterwards
// checks the board's trace against the marks printed here:
//   MARK <name> <CLOCK_MONOTONIC ns>
// A mark is printed just before its action. Page-side checks fail the script
// (exit status 1) with a message.
//
// Environment: CONSOLE_URL, CHROMIUM (the browser's path), SCREENSHOT (PNG to
// write), CONTROLLER_READY_NS (monotonic ns after which the controller obeys),
// CONSOLE_PID (boat-console's, frozen with SIGSTOP to silence the page's link).
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { SOON, drivingText, giveName, launch, mark, now, openPage as openOn, press, releaseHold, sleep } from './operator.mjs';

const url = process.env.CONSOLE_URL;

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
const consolePid = Number(process.env.CONSOLE_PID || '0');
let consoleFrozen = false;

const openPage = (where = context) => openOn(where, url);

// The mean brightness (0 to 255) of a PNG screenshot: 8-bit RGB or RGBA, as
// chromium writes them, its rows unfiltered here.
function meanLuma(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = png[25] === 6 ? 4 : 3;
  const idat = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (type === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  let prev = Buffer.alloc(stride);
  let sum = 0;
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      row[i] = (row[i] + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const o = x * channels;
      sum += 0.2126 * row[o] + 0.7152 * row[o + 1] + 0.0722 * row[o + 2];
    }
    prev = row;
  }
  return sum / (width * height);
}

let step = 'start';
try {
  const page = await openPage();
  step = 'the operator gives a name';
  // Refused by the page as boat-console would refuse it.
  await page.fill('#name', '   ');
  await page.click('#name-ok');
  await page.locator('#name-error', { hasText: '1 to 24' }).waitFor({ timeout: SOON });
  await giveName(page, 'Deck');
  step = 'first report';
  await page.locator('#report-age.on').waitFor({ timeout: 15000 });
  const ready = BigInt(process.env.CONTROLLER_READY_NS || '0');
  while (now() < ready) await sleep(50);

  step = 'hold forward for 1 s';
  mark('hold');
  let release = await press(page, '#forward');
  await page.locator('#driving.you').waitFor({ timeout: SOON });
  await page.locator('#sent.ok', { hasText: 'drive start: sent' }).waitFor({ timeout: SOON });
  // What the page shows of the motors is the boat's own word: 60 from the page is 540 on the board.
  await page.locator('#boat-motors', { hasText: 'left 540 ahead · right 540 ahead' }).waitFor({ timeout: SOON });
  await page.locator('#boat-driver', { hasText: 'driven by you' }).waitFor({ timeout: SOON });
  await sleep(1000);
  mark('release');
  await release();
  await page.locator('#driving.none').waitFor({ timeout: SOON });
  await page.locator('#sent.ok', { hasText: 'drive stop: sent' }).waitFor({ timeout: SOON });
  await page.locator('#boat-motors', { hasText: 'left 0 · right 0' }).waitFor({ timeout: SOON });
  await page.locator('#boat-driver', { hasText: 'driven by nobody' }).waitFor({ timeout: SOON });
  await page.locator('#history li', { hasText: 'Deck (127.0.0.1) let go' }).first().waitFor({ timeout: SOON });
  await sleep(700);

  step = 'a second page cannot drive while the first does';
  const second = await openPage();
  release = await press(page, '#forward');
  await page.locator('#driving.you').waitFor({ timeout: SOON });
  await second.locator('#driving.other', { hasText: 'Deck (127.0.0.1) is driving' }).waitFor({ timeout: SOON });
  await second.locator('#boat-driver', { hasText: 'driven by Deck (127.0.0.1) (this console)' }).waitFor({ timeout: SOON });
  assert.equal(await second.locator('#request').isVisible(), true, 'a page that does not drive may ask');
  const releaseSecond = await press(second, '#back');
  await second.locator('#driving.other').waitFor({ timeout: SOON });
  assert.equal(await drivingText(second), 'Deck (127.0.0.1) is driving');
  await sleep(300);
  assert.equal(await drivingText(second), 'Deck (127.0.0.1) is driving');
  mark('second-tried');
  await releaseSecond();
  await release();
  mark('first-let-go');
  const letGoAt = Date.now();
  await second.locator('#driving.none').waitFor({ timeout: SOON });
  // The first keeps the boat until it has been quiet for a second: a short
  // lift hands nothing over. Then the second may drive.
  const releaseAgain = await press(second, '#forward');
  await second.locator('#driving.you').waitFor({ timeout: 3000 });
  assert.ok(Date.now() - letGoAt >= 900, `taken ${Date.now() - letGoAt} ms after the let-go`);
  await releaseAgain();
  await second.locator('#driving.none').waitFor({ timeout: SOON });
  await second.close();
  await sleep(700);

  step = 'close the tab while holding';
  const doomed = await openPage();
  await press(doomed, '#forward');
  await doomed.locator('#driving.you').waitFor({ timeout: SOON });
  await sleep(500);
  mark('close');
  await doomed.close();
  await sleep(1000);

  step = 'freeze the page while holding';
  const frozen = await openPage();
  const cdp = await context.newCDPSession(frozen);
  await cdp.send('Debugger.enable');
  const releaseFrozen = await press(frozen, '#forward');
  await frozen.locator('#driving.you').waitFor({ timeout: SOON });
  await sleep(500);
  const paused = new Promise((resolve) => cdp.once('Debugger.paused', resolve));
  mark('freeze');
  await cdp.send('Debugger.pause');
  await paused;
  mark('frozen');
  await sleep(1000);
  await cdp.send('Debugger.resume');
  await releaseFrozen();
  await frozen.close();
  await sleep(500);

  step = 'hide the tab while holding';
  const hidden = await openPage();
  const releaseHidden = await press(hidden, '#forward');
  await hidden.locator('#driving.you').waitFor({ timeout: SOON });
  await sleep(500);
  // Headless chromium shows every tab; the page is told otherwise as a browser
  // tells it when the operator switches tabs.
  mark('hide');
  await hidden.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await hidden.locator('#driving.none').waitFor({ timeout: SOON });
  await sleep(500);
  await releaseHidden();
  await hidden.close();
  await sleep(300);

  step = 'STOP from a second page while the first drives';
  const stopper = await openPage();
  // The name kept in this browser is the first page's: the console has one Deck.
  await stopper.locator('#name-error', { hasText: "'Deck' is taken by another page" }).waitFor({ timeout: SOON });
  await stopper.click('#name-skip');
  release = await press(page, '#forward');
  await page.locator('#driving.you').waitFor({ timeout: SOON });
  await sleep(500);
  mark('stop-other');
  await stopper.click('#stop');
  await page.locator('#driving.none').waitFor({ timeout: SOON });
  await page.locator('#message.error', { hasText: 'STOP pressed on another page' }).waitFor({ timeout: SOON });
  await stopper.locator('#message', { hasText: 'stop sent' }).waitFor({ timeout: SOON });
  // "boat at 0" once the boat says it holds both motors there.
  await stopper.locator('#sent.ok', { hasText: /^stop: boat at 0 \(\d+ ms\)$/ }).waitFor({ timeout: SOON });
  await page.locator('#history li', { hasText: 'STOP by 127.0.0.1 while Deck (127.0.0.1) drove' }).first().waitFor({ timeout: SOON });
  for (const p of [page, stopper]) {
    await p.locator('#stopped', { hasText: 'STOPPED by 127.0.0.1 at ' }).waitFor({ timeout: SOON });
  }
  await page.locator('#history li', { hasText: 'STOPPED by 127.0.0.1: the boat holds its motors at 0' }).first().waitFor({ timeout: SOON });
  // The first page's pointer is still down on forward: that is no new press.
  await sleep(1000);
  assert.equal(await drivingText(page), 'nobody is driving');
  if (process.env.SCREENSHOT) {
    await page.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-stopped.png') });
  }
  mark('stop-held');
  await release();
  await stopper.close();
  step = 'the hold is released on purpose';
  // A press on a held boat drives nothing; the controls are locked until the release.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.drive')).pointerEvents), 'none');
  mark('unhold');
  await releaseHold(page);
  await page.locator('#history li', { hasText: 'released by Deck (127.0.0.1): the boat obeys drive commands again' }).first().waitFor({ timeout: SOON });
  step = 'a new press after the release drives; Space stops it';
  release = await press(page, '#forward');
  await page.locator('#driving.you').waitFor({ timeout: SOON });
  await sleep(500);
  mark('space');
  await page.keyboard.press('Space');
  await page.locator('#driving.none').waitFor({ timeout: SOON });
  await page.locator('#stopped', { hasText: 'STOPPED by Deck (127.0.0.1) at ' }).waitFor({ timeout: SOON });
  await sleep(300);
  await release();
  // boat-console takes one release of a page's every 2 s.
  await sleep(700);
  await releaseHold(page);
  await sleep(300);

  step = 'a key held through Shift does not stick';
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.down('w');
  await page.locator('#driving.you').waitFor({ timeout: SOON });
  await sleep(500);
  mark('shift');
  await page.keyboard.down('Shift');
  await page.locator('#driving.none').waitFor({ timeout: SOON });
  await sleep(500);
  await page.keyboard.up('w');
  await sleep(200);
  await page.keyboard.up('Shift');
  await sleep(1000);
  assert.equal(await drivingText(page), 'nobody is driving');
  mark('shift-done');
  await sleep(300);

  step = 'request control and hand-off';
  const shore = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const other = await openPage(shore);
  await giveName(other, 'Shore');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.down('w');
  await page.locator('#driving.you').waitFor({ timeout: SOON });
  await other.locator('#driving.other', { hasText: 'Deck (127.0.0.1) is driving' }).waitFor({ timeout: SOON });
  await other.click('#request');
  await other.locator('#handoff-text', { hasText: 'asked Deck (127.0.0.1) for the boat: waiting' }).waitFor({ timeout: SOON });
  await page.locator('#handoff-text', { hasText: 'Shore (127.0.0.1) asks for the boat' }).waitFor({ timeout: SOON });
  await sleep(300);
  assert.equal(await drivingText(page), 'you are driving', 'asking takes nothing from the driver');
  if (process.env.SCREENSHOT) {
    await page.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-handoff.png') });
  }
  mark('grant');
  await page.click('#grant');
  await other.locator('#handoff-text', { hasText: 'the boat is handed to you' }).waitFor({ timeout: SOON });
  await page.locator('#handoff-text', { hasText: 'the boat is handed to Shore' }).waitFor({ timeout: SOON });
  await page.keyboard.up('w');
  // The giver presses again: the boat is Shore's for now.
  await page.keyboard.down('w');
  await page.locator('#driving', { hasText: 'the boat is handed to Shore' }).waitFor({ timeout: SOON });
  await page.keyboard.up('w');
  mark('handed');
  const releaseShore = await press(other, '#forward');
  await other.locator('#driving.you').waitFor({ timeout: SOON });
  await page.locator('#driving.other', { hasText: 'Shore (127.0.0.1) is driving' }).waitFor({ timeout: SOON });
  await sleep(500);
  mark('shore-release');
  await releaseShore();
  await other.locator('#driving.none').waitFor({ timeout: SOON });
  await page.locator('#history li', { hasText: 'Deck (127.0.0.1) gave the boat to Shore' }).first().waitFor({ timeout: SOON });
  await shore.close();
  await sleep(300);

  step = 'touch the stick on a phone';
  const phone = await browser.newContext({ hasTouch: true, isMobile: true, viewport: { width: 390, height: 844 } });
  const touchPage = await phone.newPage();
  touchPage.on('pageerror', (e) => { console.log(`page error: ${e.message}`); process.exitCode = 1; });
  await touchPage.goto(url);
  await touchPage.locator('#broker.on').waitFor({ timeout: 10000 });
  await touchPage.locator('#link.on').waitFor({ timeout: 10000 });
  await giveName(touchPage, 'Phone');
  // Every control a thumb must hit is at least 48 px each way.
  const small = await touchPage.evaluate(() => [...document.querySelectorAll('.controls button, .controls input, header button')]
    .filter((el) => el.offsetParent !== null)
    .map((el) => ({ id: el.id, r: el.getBoundingClientRect() }))
    .filter(({ r }) => r.width < 48 || r.height < 48)
    .map(({ id, r }) => `${id} ${r.width}x${r.height}`));
  assert.deepEqual(small, [], 'touch targets under 48 px');
  // Upright, STOP, the stick and every arrow are on the screen without scrolling.
  for (const id of ['#stop', '#stick', '#forward', '#back', '#left', '#right']) {
    const box = await touchPage.locator(id).boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 844 && box.x + box.width <= 390,
      `${id} within 390x844: ${JSON.stringify(box)}`);
  }
  step = 'the stick stays where it is when the hand-off row comes and goes';
  const stickBefore = await touchPage.locator('#stick').boundingBox();
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.down('w');
  await touchPage.locator('#request').waitFor({ state: 'visible', timeout: 3000 });
  assert.deepEqual(await touchPage.locator('#stick').boundingBox(), stickBefore, 'the stick moved');
  await page.keyboard.up('w');
  await touchPage.locator('#request').waitFor({ state: 'hidden', timeout: 4000 });
  assert.deepEqual(await touchPage.locator('#stick').boundingBox(), stickBefore, 'the stick moved back');
  step = 'touch the stick on a phone';
  const touch = await phone.newCDPSession(touchPage);
  const stickBox = await touchPage.locator('#stick').boundingBox();
  // Up and to the right: ahead, turning right, so the left motor runs faster.
  const at = { x: stickBox.x + stickBox.width * 0.75, y: stickBox.y + stickBox.height * 0.1 };
  mark('touch');
  await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [at] });
  await touchPage.locator('#driving.you').waitFor({ timeout: SOON });
  assert.equal(await touchPage.locator('#wish').textContent(), 'left 60 · right 18');
  if (process.env.SCREENSHOT) {
    await touchPage.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-phone.png') });
  }
  await sleep(600);
  mark('touch-release');
  await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await touchPage.locator('#driving.none').waitFor({ timeout: SOON });
  // On its side the whole pad, STOP and the stick are on the screen without scrolling.
  await touchPage.setViewportSize({ width: 844, height: 390 });
  for (const id of ['#stop', '#stick', '#forward', '#back', '#left', '#right']) {
    const box = await touchPage.locator(id).boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 390 && box.x + box.width <= 844,
      `${id} within 844x390: ${JSON.stringify(box)}`);
  }
  if (process.env.SCREENSHOT) {
    await touchPage.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-landscape.png') });
  }
  step = 'the night theme and the keyboard help';
  await touchPage.setViewportSize({ width: 390, height: 844 });
  await touchPage.click('#theme');
  assert.equal(await touchPage.locator('body.night').count(), 1);
  const night = await touchPage.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(night, 'rgb(0, 0, 0)');
  // The map too: dark at night, not the day's grid turned light by the filter.
  const nightMap = meanLuma(await touchPage.locator('#map').screenshot());
  assert.ok(nightMap < 60, `the night map's brightness is ${nightMap.toFixed(0)} of 255`);
  if (process.env.SCREENSHOT) {
    await touchPage.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-night.png') });
  }
  await touchPage.click('#theme');
  assert.equal(await touchPage.locator('body.night').count(), 0);
  const dayMap = meanLuma(await touchPage.locator('#map').screenshot());
  assert.ok(dayMap > 150, `the day map's brightness is ${dayMap.toFixed(0)} of 255`);
  await phone.close();
  await sleep(300);

  step = 'the keyboard help';
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Shift+Slash');
  await page.locator('#help[open]').waitFor({ timeout: SOON });
  await page.keyboard.press('?');
  await page.locator('#help').waitFor({ state: 'hidden', timeout: SOON });

  step = 'pins: 3 is set, 21 is refused';
  await page.fill('#pin-number', '3');
  await page.click('#pin-high');
  await page.locator('#message', { hasText: 'pin 3 high' }).waitFor({ timeout: SOON });
  await page.fill('#pin-number', '21');
  await page.click('#pin-high');
  await page.locator('#message.error', { hasText: 'pin 21 is a motor PWM pin' }).waitFor({ timeout: SOON });
  await page.locator('#sent.error', { hasText: 'pin 21 high: refused: pin 21 is a motor PWM pin' }).waitFor({ timeout: SOON });
  mark('pin21');

  step = 'report now';
  await page.click('#report-now');
  await page.locator('#message', { hasText: 'report asked for' }).waitFor({ timeout: SOON });

  step = 'the track moves when the boat does';
  const lastPoint = () => page.locator('#map').getAttribute('data-last');
  const pointCount = async () => Number(await page.locator('#map').getAttribute('data-points'));
  const before = await lastPoint();
  const countBefore = await pointCount();
  // Arrow keys drive too; hold up until two reports have moved the boat.
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  mark('keys-hold');
  await page.keyboard.down('ArrowUp');
  const deadline = Date.now() + 15000;
  while ((await pointCount()) < countBefore + 2 && Date.now() < deadline) await sleep(100);
  if (process.env.SCREENSHOT) {
    await page.screenshot({ path: process.env.SCREENSHOT });
  }
  mark('keys-release');
  await page.keyboard.up('ArrowUp');
  assert.ok((await pointCount()) >= countBefore + 2, 'the track grew by two points while driving');
  assert.notEqual(await lastPoint(), before, 'the boat moved on the map');
  // Beside the course, the way back to where the track began.
  assert.match(await page.locator('#home').textContent(), /^(start \d+° [0-9.]+ k?m|at the start)$/);
  await page.locator('#driving.none').waitFor({ timeout: SOON });

  if (process.env.SCREENSHOT) {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: process.env.SCREENSHOT.replace(/\.png$/, '-1280x800.png') });
  }

  step = 'a point at a pole and a 60 KB field do not break the page';
  const odd = await openPage();
  const points = Number(await odd.locator('#map').getAttribute('data-points'));
  await odd.evaluate(() => {
    handlers.point({ type: 'point', latitude: 90, longitude: 0 });
    handlers.point({ type: 'point', latitude: -90, longitude: 180 });
    handlers.point({ type: 'point', latitude: 91, longitude: 0 });
    handlers.report({ type: 'report', ip: '1'.repeat(60000), ID: 'x', N: '', E: '', connectfail: false, age_ms: 0 });
  });
  // Web Mercator ends at 85.05°: the poles are shown as text, never drawn.
  assert.equal(Number(await odd.locator('#map').getAttribute('data-points')), points, 'no pole drawn, 91 refused');
  step = 'a jump of the receiver is drawn as a gap and left out of the length';
  const length = Number(await odd.locator('#distance').getAttribute('data-length'));
  const gapsBefore = Number(await odd.locator('#distance').getAttribute('data-gaps') || '0');
  await odd.evaluate(() => handlers.point({ type: 'point', latitude: 10, longitude: 10, gap: true }));
  assert.equal(Number(await odd.locator('#distance').getAttribute('data-gaps')), gapsBefore + 1);
  assert.equal(Number(await odd.locator('#distance').getAttribute('data-length')), length, 'the jump is no part of the length');
  step = 'a favicon';
  assert.equal(await odd.locator('link[rel=icon]').getAttribute('href'), 'favicon.svg');
  assert.equal((await odd.request.get(url + 'favicon.svg')).status(), 200);
  step = 'STOP holds the boat until a release on purpose';
  await odd.click('#stop');
  await odd.locator('#sent.ok', { hasText: /^stop: boat at 0 \(\d+ ms\)$/ }).waitFor({ timeout: SOON });
  await odd.locator('#stopped', { hasText: 'STOPPED by 127.0.0.1 at ' }).waitFor({ timeout: SOON });
  await odd.locator('#boat-motors', { hasText: 'left 0 · right 0' }).waitFor({ timeout: SOON });
  assert.equal(await odd.locator('#release').isVisible(), true);
  // The drive controls are locked while the boat says it is held.
  assert.equal(await odd.evaluate(() => getComputedStyle(document.querySelector('.drive')).pointerEvents), 'none');
  // A short press is no release.
  const tap = await press(odd, '#release');
  await sleep(300);
  await tap();
  await sleep(1000);
  assert.equal(await odd.locator('#stopped').isVisible(), true, 'a tap released the hold');
  await releaseHold(odd);
  const scale = await odd.locator('#map').getAttribute('data-scale');
  assert.match(scale, /^[0-9.]+ k?m$/, `the scale bar is a distance: ${scale}`);
  const tall = await odd.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(tall < 2000, `the page stays ${tall} px tall`);
  step = 'a lost link leaves no badge green';
  await odd.locator('#online.on').waitFor({ timeout: SOON });
  await odd.evaluate(() => ws.close());
  await odd.locator('#link.off').waitFor({ timeout: SOON });
  assert.equal(await odd.locator('#online').getAttribute('class'), 'badge unknown');
  assert.equal(await odd.locator('#broker').getAttribute('class'), 'badge unknown');
  assert.equal(await drivingText(odd), 'no link to the console: not driving');
  step = 'the page connects again by itself';
  await odd.locator('#link.on').waitFor({ timeout: 10000 });
  await odd.locator('#broker.on').waitFor({ timeout: 5000 });
  await odd.close();

  if (consolePid > 0) {
    step = 'a console that stops answering: link lost, every control greyed';
    await page.locator('#link.on').waitFor({ timeout: SOON });
    mark('console-freeze');
    const frozenAt = Date.now();
    process.kill(consolePid, 'SIGSTOP');
    consoleFrozen = true;
    // A ping a second, lost when unanswered for a second: 2 s at most, and a
    // loaded machine's timers on top.
    await page.locator('#link.off', { hasText: 'link lost' }).waitFor({ timeout: 6000 });
    console.log(`MEASURE link-lost-ms ${Date.now() - frozenAt}`);
    for (const id of ['#stop', '#forward', '#back', '#report-now', '#pin-high', '#speed']) {
      assert.equal(await page.locator(id).isDisabled(), true, `${id} is disabled without a link`);
    }
    for (const id of ['#broker', '#online', '#report-age']) {
      assert.equal(await page.locator(id).getAttribute('class'), 'badge unknown', `${id} is reset`);
    }
    await sleep(1500);
    process.kill(consolePid, 'SIGCONT');
    consoleFrozen = false;
    step = 'the console answers again: the page greets it by itself';
    await page.locator('#link.on').waitFor({ timeout: 15000 });
    await page.locator('#broker.on').waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#stop').isDisabled(), false);
    await page.locator('#operator', { hasText: 'you: Deck' }).waitFor({ timeout: SOON });
  }
  console.log('browser checks passed');
} catch (e) {
  console.log(`failed at "${step}": ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  if (consoleFrozen) process.kill(consolePid, 'SIGCONT');
  await browser.close();
}
