// The third program's splash page (ui/tolvenia/index.html, as the configure step writes it) in
// headless Chromium: rendering of its status records, the entry button, the 600 ms entry timer,
// the 800 ms polling and the retries of the bridge set-up. Timers run on Playwright's fake clock;
// the page bridge is a fake installed before the page's own script.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startFakeBackend } from './fake-backend.mjs';
import { limit } from './limits.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = process.env.TOLVENIA_SPLASH_DIR &&
  fs.existsSync(path.join(process.env.TOLVENIA_SPLASH_DIR, 'index.html'))
  ? process.env.TOLVENIA_SPLASH_DIR
  : path.resolve(here, '../../ui/tolvenia');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const BLOCKED = 'Este equipo no cumple el mínimo de 8 GB de RAM.';

let browser;
let backend;

before(async () => {
  backend = await startFakeBackend(uiDir);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
      '--disable-background-networking', '--disable-extensions', '--no-proxy-server'],
  });
}, limit);

after(async () => {
  await browser?.close();
  await backend?.close();
}, limit);

const pageUrl = () => `http://127.0.0.1:${backend.port}/app/index.html`;
// Where the page is sent: the fake backend's root page.
const appUrl = () => `http://127.0.0.1:${backend.port}/`;

// The fake bridge: `current_status` answers `fake.status` (rejects while it is null); the bridge
// appears `delayMs` after start. Also counts the 600 ms timers the page arms.
function installFakeBridge({ delayMs }) {
  const fake = { calls: [], listeners: [], status: null, entryTimers: 0 };
  fake.emit = (payload) => fake.listeners.forEach((handler) => handler({ event: 'status', payload }));
  fake.count = (name) => fake.calls.filter((c) => c === name).length;
  const bridge = {
    core: {
      invoke(name) {
        fake.calls.push(name);
        if (name === 'current_status' && fake.status) return Promise.resolve(fake.status);
        return Promise.reject(new Error(`no answer for ${name}`));
      },
    },
    event: {
      listen(name, handler) {
        if (name === 'status') fake.listeners.push(handler);
        return Promise.resolve(fake.listeners.length);
      },
    },
  };
  const realSetTimeout = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms === 600) fake.entryTimers += 1;
    return realSetTimeout(fn, ms, ...rest);
  };
  const start = Date.now();
  Object.defineProperty(window, '__QUIMBREL__', {
    configurable: true,
    get() {
      return Date.now() - start >= delayMs ? bridge : undefined;
    },
  });
  window.__fake = fake;
}

async function openPage({ bridgeDelayMs = 0 } = {}) {
  const context = await browser.newContext();
  await context.clock.install({ time: 0 });
  await context.clock.pauseAt(1000);
  await context.addInitScript(installFakeBridge, { delayMs: bridgeDelayMs });
  const page = await context.newPage();
  await page.goto(pageUrl());
  return { page, context };
}

function view(page) {
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    phase: document.getElementById('phase').textContent,
    indeterminate: document.getElementById('track').classList.contains('indeterminate'),
    fill: document.getElementById('fill').style.width,
    pct: document.getElementById('pct').textContent,
    button: document.getElementById('enter').classList.contains('show'),
    entryTimers: window.__fake.entryTimers,
  }));
}

const emit = (page, status) => page.evaluate((s) => window.__fake.emit(s), status);

const record = (fields) => ({
  phase: 'ollama', message: '', percent: -1, backend_url: null,
  can_continue: false, ollama_done: false, ...fields,
});

async function withPage(options, body) {
  const { page, context } = await openPage(options);
  try {
    await page.clock.runFor(1);
    await body(page);
  } finally {
    await context.close();
  }
}

describe('tolvenia splash page', () => {
  test('starts with its own texts and the button hidden', limit, () => withPage({}, async (page) => {
    const v = await view(page);
    assert.equal(v.status, 'Iniciando servicios...');
    assert.equal(v.phase, '');
    assert.equal(v.button, false);
    assert.equal(await page.locator('#enter').textContent(), 'Entrar ahora');
    assert.equal(await page.locator('.foot').textContent(), 'Ostrevia');
  }));

  test('shows phase labels, percentages and the moving bar', limit, () => withPage({}, async (page) => {
    await emit(page, record({ phase: 'download-engine', message: 'Descargando Ollama — 40%', percent: 40 }));
    let v = await view(page);
    assert.deepEqual([v.status, v.phase, v.indeterminate, v.fill, v.pct],
      ['Descargando Ollama — 40%', 'Descargando Ollama', false, '40%', '40%']);
    await emit(page, record({ phase: 'starting', message: '', percent: -1 }));
    v = await view(page);
    // An empty message keeps the last text; the fill keeps its width under the moving bar.
    assert.deepEqual([v.status, v.phase, v.indeterminate, v.fill, v.pct],
      ['Descargando Ollama — 40%', '', true, '40%', '']);
    await emit(page, record({ phase: 'downloading', message: 'Modelo x listo.', percent: 100 }));
    v = await view(page);
    assert.deepEqual([v.phase, v.pct, v.fill], ['Descargando modelo', '100%', '100%']);
  }));

  test('both flags and an address arm one 600 ms entry timer', limit, () => withPage({}, async (page) => {
    const ready = record({ phase: 'ready', backend_url: appUrl(), can_continue: true, ollama_done: true });
    const entries = await page.evaluate(() => history.length);
    await emit(page, ready);
    await page.clock.runFor(300);
    await emit(page, ready);
    await page.clock.runFor(290);
    assert.equal(page.url(), pageUrl());
    assert.equal((await view(page)).entryTimers, 1);
    await page.clock.runFor(20);
    await page.waitForURL(appUrl());
    // Replaced, not added to the history.
    assert.equal(await page.evaluate(() => history.length), entries);
  }));

  test('the button waits for an address, then enters at once', limit, () => withPage({}, async (page) => {
    await emit(page, record({ ollama_done: true }));
    assert.equal((await view(page)).button, true);
    await page.locator('#enter').click();
    await page.clock.runFor(2000);
    assert.equal(page.url(), pageUrl());
    // An address without can_continue: no timer, but the button goes.
    await emit(page, record({ backend_url: appUrl() }));
    assert.equal((await view(page)).entryTimers, 0);
    await page.locator('#enter').click();
    await page.waitForURL(appUrl());
  }));

  test('"blocked" hides the button and never enters', limit, () => withPage({}, async (page) => {
    await emit(page, record({ phase: 'warning', message: 'Aviso x', ollama_done: true }));
    assert.equal((await view(page)).button, true);
    await emit(page, record({ phase: 'blocked', message: '', backend_url: appUrl(), can_continue: true, ollama_done: true }));
    const v = await view(page);
    assert.deepEqual([v.status, v.phase, v.button, v.indeterminate, v.fill, v.pct],
      [BLOCKED, '', false, false, '0%', '']);
    await page.clock.runFor(2000);
    assert.equal(page.url(), pageUrl());
    assert.equal(v.entryTimers, 0);
  }));

  test('a bridge 250 ms late is taken up by a retry; then it polls every 800 ms', limit, () =>
    withPage({ bridgeDelayMs: 250 }, async (page) => {
      await page.evaluate(() => { window.__fake.status = { phase: 'ollama', message: 'Verificando', percent: -1 }; });
      await page.clock.runFor(350);
      let counts = await page.evaluate(() => ({
        polls: window.__fake.count('current_status'), listeners: window.__fake.listeners.length }));
      assert.deepEqual(counts, { polls: 1, listeners: 1 });
      assert.equal((await view(page)).status, 'Verificando');
      await page.clock.runFor(1600);
      counts = await page.evaluate(() => ({
        polls: window.__fake.count('current_status'), listeners: window.__fake.listeners.length }));
      assert.deepEqual(counts, { polls: 3, listeners: 1 });
    }));
});
