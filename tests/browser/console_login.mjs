// The console behind its password and its own certificate, in a real headless
// chromium: the page asks for the password, refuses a wrong one, and after the
// right one works over HTTPS and a secure WebSocket.
// Run by tests/tools/boat_console_browser_test.cpp, which checks what reached
// the broker. Environment: CONSOLE_URL (https), CHROMIUM, PASSWORD.
import { chromium } from 'playwright-core';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
// The test's certificate is its own, signed by nobody.
const context = await browser.newContext({ ignoreHTTPSErrors: true });
let step = 'open';
try {
  const page = await context.newPage();
  page.on('pageerror', (e) => { console.log(`page error: ${e.message}`); process.exitCode = 1; });
  await page.goto(process.env.CONSOLE_URL);
  step = 'the page asks for the password';
  await page.locator('#login[open]').waitFor({ timeout: 10000 });
  step = 'Escape leaves the login open';
  await page.keyboard.press('Escape');
  await sleep(300);
  if (await page.locator('#login[open]').count() !== 1) throw new Error('Escape closed the login');
  step = 'a wrong password is refused';
  await page.fill('#password', process.env.PASSWORD + 'x');
  await page.click('#login-button');
  await page.locator('#login-error', { hasText: 'wrong password' }).waitFor({ timeout: 5000 });
  step = 'the right password lets the operator in';
  await page.locator('#login[open]').waitFor({ timeout: 5000 });
  await page.fill('#password', process.env.PASSWORD);
  await page.click('#login-button');
  await page.locator('#broker.on').waitFor({ timeout: 10000 });
  if (await page.locator('#login[open]').count() !== 0) throw new Error('the login stayed open');
  step = 'report now';
  await page.click('#report-now');
  await page.locator('#message', { hasText: 'report asked for' }).waitFor({ timeout: 5000 });
  step = 'a reload logs in again by itself for this tab';
  await page.reload();
  await page.locator('#broker.on').waitFor({ timeout: 10000 });
  console.log('login checks passed');
} catch (e) {
  console.log(`failed at "${step}": ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
