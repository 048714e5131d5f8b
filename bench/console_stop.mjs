// boat-bench-console's browser side: a laptop page drives the boat, a phone
// page taps STOP, and the laptop's page shows STOPPED. Each press prints
//   MEASURE <shown ms> <painted ms> <own word ms> <round trip ms>
// from the phone's tap (its click, as the page acts on it) to the laptop page's
// STOPPED row in the document, to the frame that paints it, the phone page's
// own "boat at 0 (N ms)", and the phone page's last ping round trip to
// boat-console. Both pages take their times from performance.timeOrigin +
// performance.now(): one machine's wall clock.
//
// Environment: CONSOLE_URL, CHROMIUM, PRESSES (default 10).
import { giveName, launch, openPage, press, releaseHold, sleep } from '../tests/browser/operator.mjs';

const env = process.env;
const presses = Number(env.PRESSES || '10');
const browser = await launch();
try {
  const laptop = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const phone = await browser.newContext({ hasTouch: true, isMobile: true, viewport: { width: 390, height: 844 } });
  const deck = await openPage(laptop, env.CONSOLE_URL);
  await giveName(deck, 'Deck');
  const jetty = await openPage(phone, env.CONSOLE_URL);
  await giveName(jetty, 'Jetty');
  await jetty.evaluate(() => {
    document.getElementById('stop').addEventListener('click', () => {
      window.pressedAt = performance.timeOrigin + performance.now();
    }, { capture: true });
  });
  await deck.evaluate(() => {
    const el = document.getElementById('stopped');
    new MutationObserver(() => {
      if (el.hidden || window.shownAt !== null) return;
      window.shownAt = performance.timeOrigin + performance.now();
      requestAnimationFrame(() => { window.paintedAt = performance.timeOrigin + performance.now(); });
    }).observe(el, { attributes: true });
  });
  for (let i = 0; i < presses; i++) {
    const letGo = await press(deck, '#forward');
    await deck.locator('#boat-motors', { hasText: 'left 540 ahead · right 540 ahead' }).waitFor({ timeout: 3000 });
    await deck.evaluate(() => { window.shownAt = null; window.paintedAt = null; });
    // Off the grid of the console's 50 ms cadence and the boat's once-a-second word.
    await sleep(300 + Math.random() * 400);
    await jetty.tap('#stop');
    await deck.locator('#stopped').waitFor({ state: 'visible', timeout: 3000 });
    await deck.waitForFunction(() => window.paintedAt !== null, null, { timeout: 3000 });
    await jetty.locator('#sent', { hasText: /^stop: boat at 0 \(\d+ ms\)$/ }).waitFor({ timeout: 3000 });
    const pressed = await jetty.evaluate(() => window.pressedAt);
    const [shown, painted] = await deck.evaluate(() => [window.shownAt, window.paintedAt]);
    const own = Number((await jetty.locator('#sent').textContent()).match(/\((\d+) ms\)/)[1]);
    const rtt = Number(await jetty.locator('#link').getAttribute('data-rtt'));
    console.log(`MEASURE ${(shown - pressed).toFixed(3)} ${(painted - pressed).toFixed(3)} ${own} ${rtt.toFixed(3)}`);
    await letGo();
    await releaseHold(deck);
    // boat-console takes one release of a page's every 2 s.
    await sleep(1000);
  }
} catch (e) {
  console.log(`failed: ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
