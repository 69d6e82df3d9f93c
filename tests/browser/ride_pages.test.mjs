// The ride history and summary pages and the Strava sign-in's consent page in a real
// browser (headless Chromium through playwright-core), against a started cloud_server on a
// seeded temporary database and a fake Strava (a local HTTP server answering the upload and
// its status polls, and the OAuth authorization and token exchange). Every page reports
// Content-Security-Policy violations (the `securitypolicyviolation` event and console
// messages) as failures; a control checks that an injected script is indeed refused.
//
// Environment (set by CTest): CLOUD_SERVER and SEED_RIDE (the binaries),
// KORVANE_CLOUD_BACKEND_DIR, BROWSER_OUT_DIR (screenshots go there); KORVANE_CHROMIUM may
// name another browser binary than /usr/bin/chromium. Exit status 0 when every check
// passed, 1 on a failure, 77 (skipped) only when the browser binary is not installed: a
// browser that is installed but cannot start is a failure, not a skip.
// The whole run is bounded by a watchdog.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SKIPPED = 77;
const WATCHDOG_MS = 120_000;
const VIEWPORTS = [
  { name: 'desktop', width: 1280, height: 900 },
  { name: 'tablet', width: 820, height: 1180 },
  { name: 'phone', width: 390, height: 844 },
];

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

let server = null;
let browser = null;
let strava = null;
let scratch = null;
const failures = [];

function check(condition, message) {
  if (!condition) failures.push(message);
  return condition;
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  if (strava) await new Promise((resolve) => strava.server.close(resolve));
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

async function startServer(seedEnv, port) {
  const log = fs.openSync(path.join(scratch, 'server.log'), 'a');
  server = spawn(env('CLOUD_SERVER'), [], {
    env: { ...process.env, ...seedEnv, KORVANE_CLOUD_HOST: '127.0.0.1', KORVANE_CLOUD_PORT: String(port) },
    stdio: ['ignore', log, log],
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForHealth(base, 30_000);
  return base;
}

// The fake Strava: POST /api/v3/uploads creates an upload, GET /api/v3/uploads/{id}
// reports it ready with an activity id, or, while `refuse` is set, reports Strava's
// processing error. Every upload request is kept for the checks. GET /oauth/authorize
// sends the browser straight back to the redirect address with a code and the state (the
// rider "approved"); POST /oauth/token exchanges any code for Ada's tokens.
async function startFakeStrava() {
  const state = { refuse: false, uploads: [], polls: 0, activityId: 987654321, authorizations: [] };
  state.server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const send = (status, body) => {
        response.writeHead(status, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify(body));
      };
      if (request.method === 'POST' && request.url === '/api/v3/uploads') {
        state.uploads.push({ authorization: request.headers.authorization, body: Buffer.concat(chunks).toString('utf8') });
        const id = 5000 + state.uploads.length;
        return send(201, { id, id_str: String(id), status: 'Your activity is still being processed.', error: null });
      }
      if (request.method === 'GET' && request.url.startsWith('/oauth/authorize?')) {
        const asked = new URL(request.url, 'http://fake').searchParams;
        state.authorizations.push(Object.fromEntries(asked));
        const back = new URL(asked.get('redirect_uri'));
        back.searchParams.set('code', `code-${state.authorizations.length}`);
        back.searchParams.set('state', asked.get('state'));
        response.writeHead(302, { Location: back.toString() });
        return response.end();
      }
      if (request.method === 'POST' && request.url === '/oauth/token') {
        return send(200, { token_type: 'Bearer', access_token: 'ada-access', refresh_token: 'ada-refresh',
                           expires_at: 4102444800, athlete: { id: 4242, firstname: 'Ada', lastname: 'Lovelace' } });
      }
      const poll = /^\/api\/v3\/uploads\/(\d+)$/.exec(request.url);
      if (request.method === 'GET' && poll) {
        state.polls += 1;
        if (state.refuse) {
          return send(200, { id: Number(poll[1]), status: 'There was an error processing your activity.',
                             error: 'duplicate of activity 42', activity_id: null });
        }
        return send(200, { id: Number(poll[1]), status: 'Your activity is ready.', error: null,
                           activity_id: state.activityId });
      }
      return send(404, { message: 'Record Not Found' });
    });
  });
  const port = await freePort();
  await new Promise((resolve) => state.server.listen(port, '127.0.0.1', resolve));
  state.base = `http://127.0.0.1:${port}`;
  return state;
}

async function launchBrowser() {
  const executablePath = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(executablePath)) {
    return { skip: `${executablePath} is not installed (scripts/setup installs the Debian package chromium)` };
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (error) {
    throw new Error(`playwright-core is not installed in tests/browser (run scripts/setup): ${error.message}`);
  }
  // Installed but unable to start is a failure: a skip would hide a broken set-up.
  return {
    browser: await chromium.launch({
      executablePath,
      timeout: 30_000,
      args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }),
  };
}

// The number of columns a grid lays out at the page's current width.
async function gridColumns(page, selector) {
  return page.locator(selector).evaluate((element) => getComputedStyle(element).gridTemplateColumns.split(' ').length);
}

// A page that records script errors, dialogs (a dialog would mean injected script ran) and
// Content-Security-Policy violations, as failures unless `violations` collects them. The
// listener is added by the browser tool before the page's own scripts, which the policy
// does not restrict.
async function openPage(context, label, violations = null) {
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const violated = (what) => {
    if (violations) violations.push(what);
    else failures.push(`${label}: Content-Security-Policy violation: ${what}`);
  };
  page.on('pageerror', (error) => failures.push(`${label}: script error on the page: ${error.message}`));
  page.on('dialog', async (dialog) => {
    failures.push(`${label}: a dialog opened (${dialog.message()}): injected script ran`);
    await dialog.dismiss();
  });
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) violated(`console: ${message.text()}`);
  });
  await page.exposeFunction('korvaneCspViolation', (text) => violated(text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.korvaneCspViolation(`${event.violatedDirective} blocked ${event.blockedURI || 'inline'}`);
    });
  });
  return page;
}

// The page's policy refuses script it did not send: a script element added to the page
// does not run, and the refusal is reported.
async function checkInjectedScriptIsRefused(context, url, label) {
  const violations = [];
  const page = await openPage(context, label, violations);
  await page.goto(url);
  await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.injectedRan = true;';
    document.body.appendChild(script);
  });
  await page.waitForTimeout(200);
  check((await page.evaluate(() => window.injectedRan)) !== true, `${label}: an injected script ran`);
  check(violations.length > 0, `${label}: the refusal was reported`);
  await page.close();
}

const PAGE_POLICY = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; " +
  "base-uri 'none'";

// The Strava sign-in in the browser: the app asks for the authorization address, the
// browser goes through the (fake) Strava back to the callback, which shows the consent
// page; its Connect links and shows the success page, after which the app's poll gets the
// session. A second sign-in is cancelled with script switched off: the page needs none.
async function checkConsent(browser, base, outDir) {
  const label = 'consent';
  const device = await fetch(`${base}/auth/device`, { method: 'POST' });
  const guest = await device.json();
  const bearer = { Authorization: `Bearer ${guest.token}` };
  const asked = await (await fetch(`${base}/auth/strava`, { headers: bearer })).json();
  check(new URL(asked.url).searchParams.get('approval_prompt') === 'force', `${label}: Strava is asked to ask the rider`);

  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await openPage(context, label);
  const answer = await page.goto(asked.url);
  check(answer.status() === 200, `${label}: the callback answers the consent page (status ${answer.status()})`);
  check(new URL(page.url()).pathname === '/auth/strava/callback', `${label}: via the callback (${page.url()})`);
  const headers = answer.headers();
  check(headers['content-security-policy'] === PAGE_POLICY, `${label}: its policy (${headers['content-security-policy']})`);
  check(headers['cache-control'] === 'no-store', `${label}: Cache-Control: no-store`);
  check(headers['x-content-type-options'] === 'nosniff', `${label}: X-Content-Type-Options: nosniff`);
  check(headers['referrer-policy'] === 'no-referrer', `${label}: Referrer-Policy: no-referrer`);
  const text = await page.locator('body').innerText();
  check(text.includes('Ada Lovelace'), `${label}: names the athlete`);
  check(text.includes('Link this Strava athlete to the Korvane installation that asked'), `${label}: says what happens`);
  check(text.includes('Continue only if you started this sign-in'), `${label}: warns`);
  check((await page.locator('script').count()) === 0, `${label}: the page has no script`);
  check((await page.locator('form').count()) === 1, `${label}: one form`);
  await nonZeroBox(page.getByRole('button', { name: 'Connect' }), `${label}: the Connect button`);
  await nonZeroBox(page.getByRole('button', { name: 'Cancel' }), `${label}: the Cancel button`);
  await page.screenshot({ path: path.join(outDir, 'strava-consent.png'), fullPage: true });

  const pending = await fetch(`${base}/auth/strava/result?state=${encodeURIComponent(asked.state)}`, { headers: bearer });
  check(pending.status === 202, `${label}: before Connect the app still waits (status ${pending.status})`);
  const [connected] = await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Connect' }).click()]);
  check(connected.status() === 200, `${label}: Connect answers 200 (status ${connected.status()})`);
  check((await page.locator('h1').innerText()).trim() === 'Strava Connected', `${label}: the success page`);
  check(connected.headers()['content-security-policy'] === PAGE_POLICY, `${label}: the success page's policy`);
  const done = await fetch(`${base}/auth/strava/result?state=${encodeURIComponent(asked.state)}`, { headers: bearer });
  check(done.status === 200, `${label}: after Connect the app gets its session (status ${done.status})`);
  if (done.status === 200) {
    const payload = await done.json();
    check(payload.user.id === guest.user.id && payload.user.strava_id === 4242, `${label}: linked (${JSON.stringify(payload.user)})`);
  }
  await context.close();

  // Cancel, with script switched off.
  const second = await (await fetch(`${base}/auth/strava`, { headers: bearer })).json();
  const noScript = await browser.newContext({ javaScriptEnabled: false });
  const plainPage = await noScript.newPage();
  plainPage.setDefaultTimeout(10_000);
  await plainPage.goto(second.url);
  await Promise.all([plainPage.waitForNavigation(), plainPage.getByRole('button', { name: 'Cancel' }).click()]);
  check((await plainPage.locator('h1').innerText()).trim() === 'Sign-in cancelled', `${label}: Cancel without script`);
  const cancelled = await fetch(`${base}/auth/strava/result?state=${encodeURIComponent(second.state)}`, { headers: bearer });
  check(cancelled.status === 404, `${label}: the cancelled sign-in's result (status ${cancelled.status})`);
  await noScript.close();

  // The control: the consent page's policy refuses injected script.
  const third = await (await fetch(`${base}/auth/strava`, { headers: bearer })).json();
  const control = await browser.newContext();
  await checkInjectedScriptIsRefused(control, third.url, `${label} (control)`);
  await control.close();
}

async function nonZeroBox(locator, what) {
  if (!check((await locator.count()) === 1, `${what}: expected one element, found ${await locator.count()}`)) return;
  const box = await locator.boundingBox();
  check(box && box.width > 0 && box.height > 0, `${what}: rendered with size ${JSON.stringify(box)}`);
}

async function checkSummaryPage(page, seed, label, viewport) {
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

  // Hostile stored texts stay text: no element made of them, the upload script the only one.
  check((await page.locator('h1 i, title i, td b, .ride-header b').count()) === 0,
        `${label}: no element was made of the ride or route name`);
  check((await page.locator('script').count()) === 1, `${label}: the upload script is the page's only script`);

  // The look's breakpoints: four analytics columns on a wide screen, two at 760 px and
  // less, one at 520 px and less; the headline grid has two columns at 760 px and less.
  const analytics = await gridColumns(page, '.analytics-grid');
  const headline = await gridColumns(page, '.headline-grid');
  const expectedAnalytics = viewport.width <= 520 ? 1 : viewport.width <= 760 ? 2 : 4;
  check(analytics === expectedAnalytics, `${label}: ${analytics} analytics columns (expected ${expectedAnalytics})`);
  if (viewport.width <= 760) check(headline === 2, `${label}: ${headline} headline columns (expected 2)`);
  else check(headline >= 4, `${label}: ${headline} headline columns on a wide screen`);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= viewport.width, `${label}: the page fits its ${viewport.width} px width (scroll width ${width})`);
  await checkZoneTablesFit(page, label, viewport);

  const upload = page.locator('#strava-btn');
  check(await upload.isVisible(), `${label}: the "Upload to Strava" button (the rider has a Strava link)`);
}

// Every cell of both zone tables lies inside its card's content box and the viewport
// (nothing scrolled or clipped away), and each distribution bar is drawn with its track
// inside its cell.
async function checkZoneTablesFit(page, label, viewport) {
  const layout = await page.locator('.zone-card').evaluateAll((cards) => cards.map((card) => {
    const outer = card.getBoundingClientRect();
    const style = getComputedStyle(card);
    const right = outer.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    return {
      scrolls: card.scrollWidth > card.clientWidth,
      cells: [...card.querySelectorAll('th, td')].filter((cell) => cell.getClientRects().length > 0)
        .map((cell) => ({ text: cell.innerText, right: cell.getBoundingClientRect().right, cardRight: right })),
      bars: [...card.querySelectorAll('.zone-dist')].map((cell) => {
        const track = cell.querySelector('.bar-track').getBoundingClientRect();
        const box = cell.getBoundingClientRect();
        return { width: track.width, inside: track.left >= box.left - 0.5 && track.right <= box.right + 0.5 };
      }),
    };
  }));
  check(layout.length === 2, `${label}: two zone cards`);
  layout.forEach((card, i) => {
    check(!card.scrolls, `${label}: zone table ${i + 1} needs no horizontal scrolling`);
    const outside = card.cells.filter((cell) => cell.right > Math.min(card.cardRight, viewport.width) + 0.5);
    check(outside.length === 0, `${label}: zone table ${i + 1} cells past the right edge: ${JSON.stringify(outside)}`);
    check(card.bars.length > 0 && card.bars.every((bar) => bar.width >= 24 && bar.inside),
          `${label}: zone table ${i + 1} draws its bars inside their cells: ${JSON.stringify(card.bars)}`);
  });
}

// The history's actions at this width: no horizontal scrolling anywhere, and every row's
// Stats and Resume links inside the viewport, opening what they should. Where the nine
// columns do not fit, each row is a stacked card whose cells carry their column's label and
// whose links are full-width buttons.
async function checkHistoryActions(history, base, seed, label, viewport, token) {
  const scrolling = await history.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    card: document.querySelector('.card').scrollWidth - document.querySelector('.card').clientWidth,
  }));
  check(scrolling.page <= viewport.width && scrolling.card <= 0,
        `${label}: no horizontal scrolling (${JSON.stringify(scrolling)})`);

  const rows = history.locator('tbody tr');
  const stacked = (await rows.first().evaluate((row) => getComputedStyle(row).display)) !== 'table-row';
  const expectStacked = viewport.width <= 1000;
  check(stacked === expectStacked, `${label}: rows ${stacked ? 'are' : 'are not'} stacked cards`);
  if (stacked) {
    const labels = await rows.first().locator('td').evaluateAll((cells) =>
      cells.slice(0, 7).map((cell) => getComputedStyle(cell, '::before').content));
    const expected = ['Started', 'Ride Name', 'Moving Time', 'Distance', 'Elevation', 'Avg Power', 'NP']
      .map((text) => `"${text}"`);
    check(JSON.stringify(labels) === JSON.stringify(expected), `${label}: each cell shows its column's label (${labels})`);
  }

  const expectedRides = [seed.ride_id, seed.other_ride_id];
  for (let i = 0; i < expectedRides.length; i += 1) {
    const row = history.locator('tbody tr').nth(i);
    const links = [row.getByText('Stats', { exact: true })];
    if (i === 0) links.push(row.getByText('Resume', { exact: true }));
    for (const link of links) {
      const what = `${label}: row ${i + 1} ${await link.innerText()}`;
      const box = await link.boundingBox();
      check(box && box.x >= 0 && box.x + box.width <= viewport.width,
            `${what} lies inside the ${viewport.width} px viewport (${JSON.stringify(box)})`);
      if (stacked) {
        const rowBox = await row.boundingBox();
        check(box && rowBox && box.width >= rowBox.width * 0.4 && box.height >= 36,
              `${what} is a full button (${JSON.stringify(box)} in a row of ${rowBox && rowBox.width})`);
      }
    }
    // Stats opens that ride's summary, still signed in by the token.
    await Promise.all([history.waitForURL(/\/summary\?/), links[0].click()]);
    check(new URL(history.url()).pathname === `/api/rides/${expectedRides[i]}/summary`,
          `${label}: row ${i + 1}'s Stats link leads to its ride's summary (${history.url()})`);
    check((await history.locator('h1').count()) === 1, `${label}: row ${i + 1}'s summary opened`);
    await history.goto(`${base}/api/rides/history?token=${token}`);
    // Resume hands the custom link to the desktop client; the click is caught before the
    // browser looks for a handler of the scheme.
    if (links.length > 1) {
      await history.evaluate(() => document.addEventListener('click', (event) => {
        const link = event.target.closest('a');
        if (link && link.protocol === 'korvane:') {
          event.preventDefault();
          window.openedLink = link.getAttribute('href');
        }
      }, true));
      const resume = history.locator('tbody tr').nth(i).getByText('Resume', { exact: true });
      const href = await resume.getAttribute('href');
      await resume.click();
      const opened = await history.evaluate(() => window.openedLink);
      check(opened === href && href.startsWith('korvane://routes/open?route_id='),
            `${label}: row ${i + 1}'s Resume link opens the resume link (${opened})`);
    }
  }
}

// A summary page opened with the bearer header only (no token in its address) embeds an
// empty token in its script: its upload is refused with the 401 body, before any request
// reaches Strava.
async function checkUploadWithoutPageToken(context, base, seed, label) {
  const page = await openPage(context, label);
  const summaryPath = `/api/rides/${seed.ride_id}/summary`;
  await page.route((url) => url.pathname === summaryPath, (route) =>
    route.continue({ headers: { ...route.request().headers(), authorization: `Bearer ${seed.token}` } }));
  const answer = await page.goto(`${base}${summaryPath}`);
  check(answer.status() === 200, `${label}: opened by the bearer header (status ${answer.status()})`);
  await page.locator('#strava-btn').click();
  await page.waitForFunction(() => document.getElementById('strava-msg').textContent !== '', null, { timeout: 20_000 });
  const shown = await page.locator('#strava-msg').innerText();
  check(shown === 'Upload failed: {"detail":"Authentication required"}', `${label}: the refusal is shown (${shown})`);
  check(strava.uploads.length === 0, `${label}: nothing reached Strava`);
  await page.close();
}

// The upload button against the fake Strava: a refused upload shows "Upload failed: ..."
// and gives the button back; the next click uploads and the button becomes the
// "View on Strava" link, which the page keeps when opened again.
async function checkUpload(page, seed, label) {
  const button = page.locator('#strava-btn');
  const message = page.locator('#strava-msg');
  strava.refuse = true;
  await button.click();
  check((await button.innerText()).trim() === 'Uploading\u2026', `${label}: the button says "Uploading\u2026"`);
  check(await button.isDisabled(), `${label}: the button is disabled while uploading`);
  await page.waitForFunction(() => document.getElementById('strava-msg').textContent !== '', null, { timeout: 20_000 });
  const failed = await message.innerText();
  check(failed.startsWith('Upload failed: ') && failed.includes('Strava upload error: duplicate of activity 42'),
        `${label}: the refusal is shown (${failed})`);
  check((await message.getAttribute('class')) === 'strava-msg strava-msg-error', `${label}: the message shows as an error`);
  check(await button.isEnabled(), `${label}: the button is enabled again`);
  check((await button.innerText()).trim() === 'Upload to Strava', `${label}: the button says "Upload to Strava" again`);
  check((await button.locator('svg').count()) === 1, `${label}: the button keeps its logo`);

  strava.refuse = false;
  await button.click();
  const uploaded = page.locator('a.btn-uploaded');
  await uploaded.waitFor({ timeout: 20_000 });
  check((await uploaded.innerText()).trim() === 'View on Strava', `${label}: the button became "View on Strava"`);
  const activityUrl = `${strava.base}/web/activities/${strava.activityId}`;
  check((await uploaded.getAttribute('href')) === activityUrl, `${label}: the link leads to the activity`);
  check((await message.innerText()) === '', `${label}: the message line is cleared`);
  check((await page.locator('#strava-btn').count()) === 0, `${label}: the upload button is gone`);

  check(strava.uploads.length === 2, `${label}: two uploads reached Strava (got ${strava.uploads.length})`);
  const last = strava.uploads[strava.uploads.length - 1] || { authorization: '', body: '' };
  check(last.authorization === 'Bearer strava-access', `${label}: the upload carries the rider's Strava token`);
  check(last.body.includes(`[Korvane] ${seed.route_name}`), `${label}: the activity is named after the route`);
  check(last.body.includes(seed.ride_id), `${label}: the ride id is the upload's external id`);

  await page.reload();
  const kept = page.locator('a.btn-uploaded');
  check((await kept.count()) === 1 && (await kept.getAttribute('href')) === activityUrl,
        `${label}: the page opened again shows the uploaded state`);
  check((await page.locator('script').count()) === 0, `${label}: an uploaded ride's page has no script`);
}

async function main() {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-browser-'));
  const outDir = env('BROWSER_OUT_DIR');
  fs.mkdirSync(outDir, { recursive: true });

  const secret = randomBytes(32).toString('hex');
  const storageDir = path.join(scratch, 'cloud_data');
  strava = await startFakeStrava();
  const port = await freePort();
  const seedEnv = {
    JWT_SECRET: secret,
    KORVANE_CLOUD_DATABASE_URL: `sqlite:///${path.join(scratch, 'cloud.db')}`,
    KORVANE_CLOUD_STORAGE_DIR: storageDir,
    KORVANE_CLOUD_STRAVA_API_BASE: `${strava.base}/api/v3`,
    KORVANE_CLOUD_STRAVA_OAUTH_BASE: `${strava.base}/oauth`,
    KORVANE_CLOUD_STRAVA_WEB_BASE: `${strava.base}/web`,
    KORVANE_CLOUD_STRAVA_REDIRECT_URI: `http://127.0.0.1:${port}/auth/strava/callback`,
    STRAVA_CLIENT_ID: 'browser-test-client',
    STRAVA_CLIENT_SECRET: 'browser-test-secret',
  };
  const seed = JSON.parse(execFileSync(env('SEED_RIDE'),
    [seedEnv.KORVANE_CLOUD_DATABASE_URL, path.join(storageDir, 'rides'), secret], { encoding: 'utf8' }));

  const base = await startServer(seedEnv, port);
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
    const policy = answer.headers.get('content-security-policy') || '';
    check(policy.startsWith(`${PAGE_POLICY}; script-src 'nonce-`) && policy.endsWith("'; connect-src 'self'; img-src 'self' data:"),
          `${target.split('?')[0]}: the nonce'd policy (${policy})`);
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
    await checkSummaryPage(page, seed, label, viewport);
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
    check((await history.locator('script').count()) === 0, `${historyLabel}: the page has no script`);
    // At 720 px and less the table's type shrinks.
    const cellSize = await first.locator('td').first().evaluate((cell) => getComputedStyle(cell).fontSize);
    const expectedSize = viewport.width <= 720 ? '12px' : '14px';
    check(cellSize === expectedSize, `${historyLabel}: cell type of ${cellSize} (expected ${expectedSize})`);
    // The older ride is still active: it cannot be resumed.
    check((await rows.nth(1).locator('td').nth(8).innerText()).trim() === '--',
          `${historyLabel}: the active ride has no resume link`);
    const resume = first.getByText('Resume', { exact: true });
    check((await resume.getAttribute('href') || '').startsWith('korvane://routes/open?route_id='),
          `${historyLabel}: the finished ride has a resume link`);
    await history.screenshot({ path: path.join(outDir, `ride-history-${viewport.name}.png`), fullPage: true });
    await checkHistoryActions(history, base, seed, historyLabel, viewport, token);

    // Following a row's Stats link opens that ride's summary, with everything on it.
    const firstStats = history.locator('tbody tr').first().getByText('Stats', { exact: true });
    await Promise.all([history.waitForURL(/\/summary\?/), firstStats.click()]);
    await checkSummaryPage(history, seed, `${historyLabel} -> summary`, viewport);
    await context.close();
  }

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await checkInjectedScriptIsRefused(context, `${base}/api/rides/${seed.ride_id}/summary?token=${token}`,
                                     'summary (control)');
  await checkUploadWithoutPageToken(context, base, seed, 'upload without a page token');
  const page = await openPage(context, 'upload');
  await page.goto(`${base}/api/rides/${seed.ride_id}/summary?token=${token}`);
  await checkUpload(page, seed, 'upload');
  await page.screenshot({ path: path.join(outDir, 'ride-summary-uploaded.png'), fullPage: true });
  await context.close();

  await checkConsent(browser, base, outDir);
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
