// A crew on one boat in a real headless chromium: pages of one console and of
// two, a STOP that holds whatever another page does, and a page that says
// "boat at 0" only once the boat has said so. Run by
// tests/tools/boat_console_browser_test.cpp, which starts the broker, the
// controller on the simulated board with its trace, boat-sim and the consoles,
// and afterwards checks the trace against the marks printed here (operator.mjs).
// Page-side checks fail the script (exit status 1) with a message.
//
// Environment: CASE (hold, consoles or frozen), CONSOLE_URL, CONSOLE2_URL and
// CONSOLE_ID, CONSOLE2_ID (the consoles' client identifiers, for consoles),
// CONTROLLER_PID (frozen with SIGSTOP, for frozen), CHROMIUM.
import assert from 'node:assert/strict';
import { SOON, drivingText, giveName, launch, mark, openPage, press, releaseHold, sleep } from './operator.mjs';

const env = process.env;
const browser = await launch();
const laptop = { viewport: { width: 1100, height: 760 } };
const controllerPid = Number(env.CONTROLLER_PID || '0');
let controllerFrozen = false;
let step = 'start';

// A page of its own browser context, its operator named or not.
async function crewPage(url, name) {
  const page = await openPage(await browser.newContext(laptop), url);
  if (name) await giveName(page, name);
  else await page.click('#name-skip');
  return page;
}

// The texts a page's element showed, each with the wall clock's ms when it did.
async function record(page, id, what) {
  await page.evaluate(([id, what]) => {
    const el = document.getElementById(id);
    const seen = [];
    window.seen = window.seen || {};
    window.seen[id] = seen;
    const take = () => seen.push([Date.now(), what === 'shown' ? String(!el.hidden) : el.textContent]);
    take();
    new MutationObserver(take).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  }, [id, what]);
}
const seen = (page, id) => page.evaluate((id) => window.seen[id], id);

// While the hold lasts, no page says it drives.
async function nobodyDrivesFor(ms, pages) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    for (const p of pages) assert.notEqual(await drivingText(p), 'you are driving', 'a page drives a held boat');
    await sleep(100);
  }
}

// An onlooker presses STOP and, 5 ms later, its own drive while the driver
// still holds the stick; then a page that lets go and drives again on every
// STOP, while another page presses STOP ten times in 3 s.
async function hold() {
  const deck = await crewPage(env.CONSOLE_URL, 'Deck');
  const jetty = await crewPage(env.CONSOLE_URL, 'Jetty');

  step = "the onlooker's drive 5 ms after its STOP";
  const letGoDeck = await press(deck, '#forward');
  await deck.locator('#boat-motors', { hasText: 'left 540 ahead · right 540 ahead' }).waitFor({ timeout: SOON });
  await jetty.locator('#boat-driver', { hasText: 'driven by Deck (127.0.0.1) (this console)' }).waitFor({ timeout: SOON });
  await sleep(500);
  const stop = await jetty.locator('#stop').boundingBox();
  const back = await jetty.locator('#back').boundingBox();
  mark('onlooker-stop');
  await jetty.mouse.click(stop.x + stop.width / 2, stop.y + stop.height / 2);
  await sleep(5);
  mark('onlooker-drive');
  await jetty.mouse.move(back.x + back.width / 2, back.y + back.height / 2);
  await jetty.mouse.down();
  for (const p of [deck, jetty]) {
    await p.locator('#stopped', { hasText: 'STOPPED by Jetty (127.0.0.1) at ' }).waitFor({ timeout: SOON });
  }
  await jetty.locator('#sent.ok', { hasText: /^stop: boat at 0 \(\d+ ms\)$/ }).waitFor({ timeout: SOON });
  await nobodyDrivesFor(1500, [deck, jetty]);
  await jetty.locator('#boat-motors', { hasText: 'left 0 · right 0' }).waitFor({ timeout: 100 });
  await jetty.mouse.up();
  await letGoDeck();
  mark('unhold-onlooker');
  await releaseHold(deck);

  step = 'a page that drives again on every STOP';
  const rogue = await crewPage(env.CONSOLE_URL, '');
  // Straight to the console, past the page's own locks: it drives every 50 ms,
  // and lets go and drives at once whenever anyone presses STOP.
  await rogue.evaluate(() => {
    const drive = () => ws.send(JSON.stringify({ type: 'drive', left: 60, right: 60 }));
    handlers.stopped = () => { ws.send(JSON.stringify({ type: 'release' })); drive(); };
    window.rogue = setInterval(drive, 50);
  });
  await deck.locator('#boat-driver', { hasText: 'driven by 127.0.0.1 (this console)' }).waitFor({ timeout: SOON });
  await deck.locator('#boat-motors', { hasText: 'left 540 ahead · right 540 ahead' }).waitFor({ timeout: SOON });
  await sleep(500);
  mark('rogue-first-stop');
  for (let i = 0; i < 10; i++) {
    await deck.click('#stop');
    await sleep(300);
  }
  await deck.locator('#stopped', { hasText: 'STOPPED by Deck (127.0.0.1) at ' }).waitFor({ timeout: SOON });
  await nobodyDrivesFor(1000, [deck, jetty]);
  mark('rogue-end');
  await deck.locator('#boat-motors', { hasText: 'left 0 · right 0' }).waitFor({ timeout: 100 });
  // Ten STOPs of one page within 3 s are two lines, not ten that push out who drove.
  await deck.locator('#history li', { hasText: /^\d\d:\d\d:\d\d STOP by Deck \(127\.0\.0\.1\) while 127\.0\.0\.1 drove$/ }).waitFor({ timeout: 100 });
  await deck.locator('#history li', { hasText: / STOPs? before it\)$/ }).first().waitFor({ timeout: 100 });
  await rogue.evaluate(() => clearInterval(window.rogue));
  await rogue.close();
  await releaseHold(deck);
}

// Two consoles on one boat: the boat takes one console's drive commands, the
// other console's pages are refused and say whose; a STOP on either holds both.
async function consoles() {
  const deck = await crewPage(env.CONSOLE_URL, 'Deck');
  const shore = await crewPage(env.CONSOLE2_URL, 'Shore');
  const [laptopId, phoneId] = [env.CONSOLE_ID, env.CONSOLE2_ID];

  step = "the second console's page is refused while the first's drives";
  const letGoDeck = await press(deck, '#forward');
  await deck.locator('#driving.you').waitFor({ timeout: SOON });
  await deck.locator('#boat-driver', { hasText: 'driven by you' }).waitFor({ timeout: SOON });
  await shore.locator('#boat-driver', { hasText: `driven by ${laptopId}` }).waitFor({ timeout: SOON });
  await sleep(300);
  mark('other-console-presses');
  let letGoShore = await press(shore, '#back');
  await shore.locator('#driving.other', { hasText: `the boat takes the drive commands of ${laptopId}` }).waitFor({ timeout: SOON });
  for (let i = 0; i < 10; i++) {
    assert.equal(await drivingText(deck), 'you are driving');
    assert.notEqual(await drivingText(shore), 'you are driving', 'both consoles drive');
    await sleep(100);
  }
  mark('other-console-lets-go');
  await letGoShore();

  step = 'STOP on the other console holds the boat for both';
  mark('other-console-stop');
  await shore.click('#stop');
  await shore.locator('#sent.ok', { hasText: /^stop: boat at 0 \(\d+ ms\)$/ }).waitFor({ timeout: SOON });
  await shore.locator('#stopped', { hasText: 'STOPPED by Shore (127.0.0.1) at ' }).waitFor({ timeout: SOON });
  await deck.locator('#stopped', { hasText: `STOPPED by ${phoneId} at ` }).waitFor({ timeout: SOON });
  await deck.locator('#history li', { hasText: `STOPPED by ${phoneId}: the boat holds its motors at 0` }).first().waitFor({ timeout: SOON });
  // The first console's page still holds forward: that drives nothing.
  await nobodyDrivesFor(1000, [deck, shore]);
  await letGoDeck();
  mark('unhold-consoles');
  await releaseHold(deck);
  await shore.locator('#stopped').waitFor({ state: 'hidden', timeout: SOON });
  await shore.locator('#history li', { hasText: 'released by another sender' }).first().waitFor({ timeout: SOON });

  step = 'the other console drives once the first has let go; the first is refused';
  mark('other-console-drives');
  letGoShore = await press(shore, '#back');
  await shore.locator('#driving.you').waitFor({ timeout: SOON });
  await shore.locator('#boat-motors', { hasText: 'left 540 astern · right 540 astern' }).waitFor({ timeout: SOON });
  await deck.locator('#boat-driver', { hasText: `driven by ${phoneId}` }).waitFor({ timeout: SOON });
  const letGoAgain = await press(deck, '#forward');
  await deck.locator('#driving.other', { hasText: `the boat takes the drive commands of ${phoneId}` }).waitFor({ timeout: SOON });
  await sleep(500);
  assert.equal(await drivingText(shore), 'you are driving');
  mark('other-console-lets-go-again');
  await letGoAgain();
  await letGoShore();
  await shore.locator('#driving.none').waitFor({ timeout: SOON });
}

// The controller frozen: the page that drives hears no word within 1.5 s, and
// its STOP is "sent", never "boat at 0", until the boat is thawed and says so;
// the other page shows STOPPED only then.
async function frozen() {
  const deck = await crewPage(env.CONSOLE_URL, 'Deck');
  const shore = await crewPage(env.CONSOLE_URL, 'Shore');
  step = 'no word from a frozen boat while driving';
  const letGo = await press(deck, '#forward');
  await deck.locator('#boat-motors', { hasText: 'left 540 ahead · right 540 ahead' }).waitFor({ timeout: SOON });
  await sleep(300);
  mark('controller-freeze');
  process.kill(controllerPid, 'SIGSTOP');
  controllerFrozen = true;
  await deck.locator('#online.old', { hasText: 'boat: no word for 1.5 s' }).waitFor({ timeout: 4000 });
  await letGo();

  step = 'STOP on a frozen boat is sent, and the boat at 0 only once it says so';
  await record(deck, 'sent', 'text');
  await record(shore, 'stopped', 'shown');
  mark('frozen-stop');
  await deck.click('#stop');
  await deck.locator('#sent', { hasText: 'stop: sent' }).waitFor({ timeout: SOON });
  await sleep(2000);
  const thawedAt = Date.now();
  mark('controller-thaw');
  process.kill(controllerPid, 'SIGCONT');
  controllerFrozen = false;
  await deck.locator('#sent.ok', { hasText: /^stop: boat at 0 \(\d+ ms\)$/ }).waitFor({ timeout: 5000 });
  await shore.locator('#stopped', { hasText: 'STOPPED by Deck (127.0.0.1) at ' }).waitFor({ timeout: SOON });
  for (const [at, text] of await seen(deck, 'sent')) {
    assert.ok(!text.includes('boat at 0') || at >= thawedAt, `"${text}" shown ${thawedAt - at} ms before the boat was thawed`);
  }
  for (const [at, shown] of await seen(shore, 'stopped')) {
    assert.ok(shown === 'false' || at >= thawedAt, `STOPPED shown ${thawedAt - at} ms before the boat was thawed`);
  }
  const ms = Number((await deck.locator('#sent').textContent()).match(/\((\d+) ms\)/)[1]);
  assert.ok(ms >= 2000, `boat at 0 after ${ms} ms, though frozen for 2000`);
  console.log(`MEASURE stop-to-boat-at-0-ms ${ms}`);
  await deck.locator('#online.on', { hasText: 'boat: online' }).waitFor({ timeout: SOON });
  mark('unhold-frozen');
  await releaseHold(deck);
}

try {
  const cases = { hold, consoles, frozen };
  assert.ok(cases[env.CASE], `CASE is one of ${Object.keys(cases).join(', ')}`);
  await cases[env.CASE]();
  console.log('crew checks passed');
} catch (e) {
  console.log(`failed at "${step}": ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  if (controllerFrozen) process.kill(controllerPid, 'SIGCONT');
  await browser.close();
}
