// What an operator does on the console page, for the browser scripts: open it,
// give a name, hold a control down, release the hold on purpose. And the marks
// the tests read the board's trace against:
//   MARK <name> <CLOCK_MONOTONIC ns>
// each printed just before its action.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';

// How long a page may take to show what the boat or boat-console has just
// done: generous, for a CI machine under the whole suite; the speed of it is
// the benchmark's to measure (figure 9), not a test's.
export const SOON = 10000;

export const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as the trace's stamps
export const mark = (name) => console.log(`MARK ${name} ${now()}`);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page whose link answers its pings and whose console has the broker.
export async function openPage(context, url) {
  const page = await context.newPage();
  page.on('pageerror', (e) => { console.log(`page error: ${e.message}`); process.exitCode = 1; });
  await page.goto(url);
  await page.locator('#broker.on').waitFor({ timeout: 10000 });
  await page.locator('#link.on').waitFor({ timeout: 10000 });
  return page;
}

// The page asks for a name once; the name is kept for every page of the context.
export async function giveName(page, name) {
  await page.locator('#name-form').waitFor({ timeout: SOON });
  await page.fill('#name', name);
  await page.click('#name-ok');
  await page.locator('#operator', { hasText: `you: ${name}` }).waitFor({ timeout: SOON });
  assert.equal(await page.locator('#name-form').isHidden(), true);
}

// Holds the pointer down on a control; returns the function that lets go.
export async function press(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  return () => page.mouse.up();
}

export async function drivingText(page) {
  return (await page.locator('#driving').textContent()).trim();
}

// The hold's release, on purpose: the button held down for more than its second.
export async function releaseHold(page) {
  await page.locator('#release').waitFor({ state: 'visible', timeout: SOON });
  const up = await press(page, '#release');
  await sleep(1200);
  await up();
  await page.locator('#stopped').waitFor({ state: 'hidden', timeout: 3000 });
}
