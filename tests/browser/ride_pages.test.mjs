// The ride history and summary pages in a real browser (headless Chromium through
// playwright-core), against a started cloud_server on a seeded temporary database.
//
// Environment (set by CTest): CLOUD_SERVER and SEED_RIDE (the binaries),
// KORVANE_CLOUD_BACKEND_DIR, BROWSER_OUT_DIR (screenshots go there). Exit status 0 when
// every check passed, 1 on a failure, 77 (skipped) only when the browser cannot start.
// The whole run is bounded by a watchdog.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SKIPPED = 77;
const WATCHDOG_MS = 120_000;
const VIEWPORTS = [
  { name: 'desktop', width: 1280, height: 900 },
  { name: 'phone', width: 390, height: 844 },
];

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

let server = null;
let browser = null;
let scratch = null;
const failures = [];

function check(condition, message) {
  if (!condition) failures.push(message);
  return condition;
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 10_000))]);
    if (server.exitCode === null) server.kill('SIGKILL');
  }
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

const watchdog = setTimeout(async () => {
  console.error(`FAILED: the browser test did not finish within ${WATCHDOG_MS / 1000} s`);
  await cleanup();
  process.exit(1);
}, WATCHDOG_MS);

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForHealth(base, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`cloud_server exited with status ${server.exitCode}`);
    try {
      const answer = await fetch(`${base}/health`);
      if (answer.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('cloud_server did not answer /health in time');
}

async function startServer(seedEnv) {
  const port = await freePort();
  const log = fs.openSync(path.join(scratch, 'server.log'), 'a');
  server = spawn(env('CLOUD_SERVER'), [], {
    env: { ...process.env, ...seedEnv, KORVANE_CLOUD_HOST: '127.0.0.1', KORVANE_CLOUD_PORT: String(port) },
    stdio: ['ignore', log, log],
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForHealth(base, 30_000);
  return base;
}

async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const executablePath = '/usr/bin/chromium';
  if (!fs.existsSync(executablePath)) return { skip: `${executablePath} is not installed (scripts/setup installs it)` };
  try {
    return {
      browser: await chromium.launch({
        executablePath,
        timeout: 30_000,
        args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      }),
    };
  } catch (error) {
    return { skip: `Chromium could not start: ${error.message.split('\n')[0]}` };
  }
}

// A page that records script errors and dialogs (a dialog would mean injected script ran).
async function openPage(context, label) {
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  page.on('pageerror', (error) => failures.push(`${label}: script error on the page: ${error.message}`));
  page.on('dialog', async (dialog) => {
    failures.push(`${label}: a dialog opened (${dialog.message()}): injected script ran`);
    await dialog.dismiss();
  });
  return page;
}

async function nonZeroBox(locator, what) {
  if (!check((await locator.count()) === 1, `${what}: expected one element, found ${await locator.count()}`)) return;
  const box = await locator.boundingBox();
  check(box && box.width > 0 && box.height > 0, `${what}: rendered with size ${JSON.stringify(box)}`);
}

async function checkSummaryPage(page, seed, label) {
  const heading = page.locator('h1');
  check((await heading.innerText()).trim() === seed.ride_name, `${label}: the heading shows the ride name as text`);
  check((await page.title()) === seed.ride_name, `${label}: the title is the ride name as text`);
  check(/May 01, 2024 · 14:05/.test(await page.locator('body').innerText()), `${label}: the date line`);

  const tiles = ['Distance', 'Moving Time', 'Elevation', 'Avg Speed', 'Avg Power', 'Max Power', 'Norm. Power',
                 'Calories', 'Intensity', 'Variability', 'Load', 'Work', 'Avg W/kg', 'NP W/kg', '20m FTP Est.',
                 'Curve Points'];
  for (const tile of tiles) {
    const text = page.getByText(tile, { exact: true }).first();
    check(await text.isVisible(), `${label}: the "${tile}" tile is visible`);
  }

  for (const heading of ['Power Zones', 'Heart Rate Zones']) {
    check(await page.getByText(heading, { exact: true }).first().isVisible(), `${label}: the "${heading}" card`);
  }
  const zoneTables = page.locator('table', { has: page.locator('th', { hasText: /^Zone$/ }) });
  if (check((await zoneTables.count()) === 2, `${label}: two zone tables (power and heart rate)`)) {
    for (let i = 0; i < 2; i += 1) {
      const rows = zoneTables.nth(i).locator('tbody tr');
      check((await rows.count()) > 0, `${label}: zone table ${i + 1} has rows`);
      await nonZeroBox(zoneTables.nth(i), `${label}: zone table ${i + 1}`);
    }
  }

  await nonZeroBox(page.locator('svg[aria-label="Power duration curve"]'), `${label}: the power-duration curve`);
  await nonZeroBox(page.locator('svg[aria-label="Ride power trace"]'), `${label}: the power trace`);
  await nonZeroBox(page.locator('svg[aria-label="Power duration curve"] polyline').last(),
                   `${label}: the curve's line`);
  await nonZeroBox(page.locator('svg[aria-label="Ride power trace"] polyline'), `${label}: the trace's line`);

  const upload = page.locator('#strava-btn');
  check(await upload.isVisible(), `${label}: the "Upload to Strava" button (the rider has a Strava link)`);
  // UPLOAD STEPS GO HERE: once POST /api/rides/{ride_id}/upload-to-strava exists, click
  // #strava-btn against a fake Strava and check the button turns into "View on Strava"
  // (and, with a failing upload, the "Upload failed: " message in #strava-msg).
}

async function main() {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-browser-'));
  const outDir = env('BROWSER_OUT_DIR');
  fs.mkdirSync(outDir, { recursive: true });

  const secret = randomBytes(32).toString('hex');
  const storageDir = path.join(scratch, 'cloud_data');
  const seedEnv = {
    JWT_SECRET: secret,
    KORVANE_CLOUD_DATABASE_URL: `sqlite:///${path.join(scratch, 'cloud.db')}`,
    KORVANE_CLOUD_STORAGE_DIR: storageDir,
    KORVANE_CLOUD_STRAVA_API_BASE: 'http://127.0.0.1:9/api/v3',
    KORVANE_CLOUD_STRAVA_OAUTH_BASE: 'http://127.0.0.1:9/oauth',
  };
  const seed = JSON.parse(execFileSync(env('SEED_RIDE'),
    [seedEnv.KORVANE_CLOUD_DATABASE_URL, path.join(storageDir, 'rides'), secret], { encoding: 'utf8' }));
  seed.ride_name = "Evening <i>spin</i> & 'co'";
  seed.route_name = "Col \"du\" <b>Test</b> & 'quotes' </script>";

  const base = await startServer(seedEnv);
  const token = encodeURIComponent(seed.token);

  // Outside the browser: the headers and the refusal without a token.
  const plain = await fetch(`${base}/api/rides/history`);
  check(plain.status === 401, `history without a token answers 401 (got ${plain.status})`);
  check(JSON.stringify(await plain.json()) === '{"detail":"Authentication required"}', 'the 401 body is JSON');
  for (const target of [`/api/rides/history?token=${token}`, `/api/rides/${seed.ride_id}/summary?token=${token}`]) {
    const answer = await fetch(`${base}${target}`);
    check(answer.status === 200, `${target.split('?')[0]} answers 200 (got ${answer.status})`);
    check(answer.headers.get('referrer-policy') === 'no-referrer', `${target.split('?')[0]}: Referrer-Policy`);
    check((answer.headers.get('content-type') || '').startsWith('text/html'), `${target.split('?')[0]}: HTML`);
  }

  const launched = await launchBrowser();
  if (launched.skip) {
    console.log(`SKIPPED: ${launched.skip}`);
    return SKIPPED;
  }
  browser = launched.browser;

  for (const viewport of VIEWPORTS) {
    const context = await browser.newContext({ viewport: { width: viewport.width, height: viewport.height } });
    const label = `summary (${viewport.name})`;
    const page = await openPage(context, label);
    const answer = await page.goto(`${base}/api/rides/${seed.ride_id}/summary?token=${token}`);
    check(answer.status() === 200, `${label}: status ${answer.status()}`);
    await checkSummaryPage(page, seed, label);
    await page.screenshot({ path: path.join(outDir, `ride-summary-${viewport.name}.png`), fullPage: true });

    const historyLabel = `history (${viewport.name})`;
    const history = await openPage(context, historyLabel);
    const listed = await history.goto(`${base}/api/rides/history?token=${token}`);
    check(listed.status() === 200, `${historyLabel}: status ${listed.status()}`);
    const rows = history.locator('tbody tr');
    check((await rows.count()) === 2, `${historyLabel}: one row per ride (got ${await rows.count()})`);
    const first = rows.first();
    check((await first.locator('td').nth(1).innerText()).trim() === seed.route_name,
          `${historyLabel}: the first row names its route as text`);
    const resume = first.getByText('Resume', { exact: true });
    check((await resume.getAttribute('href') || '').startsWith('korvane://routes/open?route_id='),
          `${historyLabel}: the finished ride has a resume link`);
    await history.screenshot({ path: path.join(outDir, `ride-history-${viewport.name}.png`), fullPage: true });

    // Following a row's Stats link opens that ride's summary, still signed in by the token.
    await Promise.all([history.waitForURL(/\/summary\?/), first.getByText('Stats', { exact: true }).click()]);
    check(new URL(history.url()).pathname === `/api/rides/${seed.ride_id}/summary`,
          `${historyLabel}: the Stats link leads to the ride's summary (${history.url()})`);
    await checkSummaryPage(history, seed, `${historyLabel} -> summary`);
    await context.close();
  }
  return failures.length === 0 ? 0 : 1;
}

let status = 1;
try {
  status = await main();
} catch (error) {
  failures.push(error.stack || String(error));
}
if (failures.length > 0 && scratch && fs.existsSync(path.join(scratch, 'server.log'))) {
  const lines = fs.readFileSync(path.join(scratch, 'server.log'), 'utf8').trimEnd().split('\n');
  console.error(`cloud_server's log (last lines):\n${lines.slice(-40).join('\n')}`);
}
await cleanup();
clearTimeout(watchdog);
if (status !== SKIPPED) {
  for (const failure of failures) console.error(`FAILED: ${failure}`);
  if (failures.length === 0) console.log('ride pages: every check passed in Chromium');
  status = failures.length === 0 ? 0 : 1;
}
process.exit(status);
