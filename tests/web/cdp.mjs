// A small client of the Chrome DevTools protocol over --remote-debugging-pipe, for the browser
// tests: starts Debian's chromium headless with a fresh profile, opens tabs, evaluates script in
// them, types keys as a keyboard does, takes screenshots, and closes everything it opened. It
// opens no port (the protocol runs on two pipes) and never downloads anything.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const COMMAND_TIMEOUT_MS = 30000; // one protocol command
const CLOSE_TIMEOUT_MS = 5000; // the browser's own exit before it is killed

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('no chromium on PATH (Debian: apt-get install chromium)');
}

export class Browser {
  static async launch({ width = 1280, height = 960, extraArgs = [] } = {}) {
    const profile = mkdtempSync(join(tmpdir(), 'ulvo-chromium-'));
    const args = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--disable-extensions', '--mute-audio',
      `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
      '--remote-debugging-pipe', ...extraArgs,
    ];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox'); // root has none
    const child = spawn(findChromium(), [...args, 'about:blank'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
    });
    const browser = new Browser(child, profile);
    browser.viewport = { width, height };
    await browser.send('Target.setDiscoverTargets', { discover: false });
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.errors = '';
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    child.stderr.on('data', (d) => { this.errors = (this.errors + d).slice(-4000); });
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end; (end = buffer.indexOf(0)) >= 0;) { // each message ends with a NUL
        const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
        buffer = buffer.subarray(end + 1);
        const waiter = message.id !== undefined && this.pending.get(message.id);
        if (!waiter) continue; // events: the tests ask for what they need instead
        this.pending.delete(message.id);
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result);
      }
    });
    child.once('exit', () => {
      for (const w of this.pending.values()) w.reject(new Error(`chromium ended: ${this.errors}`));
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer in ${COMMAND_TIMEOUT_MS} ms`));
      }, COMMAND_TIMEOUT_MS);
      this.pending.set(id, {
        method,
        resolve: (r) => { clearTimeout(timer); resolve(r); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  async newTab(url) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const tab = new Tab(this, targetId, sessionId);
    // Every tab behaves as the focused one: the tests type into several side by side.
    await tab.send('Emulation.setFocusEmulationEnabled', { enabled: true });
    await tab.send('Emulation.setDeviceMetricsOverride',
      { ...this.viewport, deviceScaleFactor: 1, mobile: false });
    await tab.send('Page.enable');
    await tab.send('Page.navigate', { url });
    return tab;
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        await Promise.race([this.send('Browser.close'), this.exited]);
      } catch {
        // it is going anyway
      }
      const timer = setTimeout(() => this.child.kill('SIGKILL'), CLOSE_TIMEOUT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// The US keyboard's key codes for what the tests type (windowsVirtualKeyCode, as a real keyboard
// event carries it): letters and digits are their upper-case codes; the rest are listed.
const PUNCTUATION = {
  ' ': ['Space', 32], '-': ['Minus', 189], '/': ['Slash', 191], '.': ['Period', 190],
  ',': ['Comma', 188], "'": ['Quote', 222],
};

function keyOf(ch) {
  if (/^[a-z]$/.test(ch)) return { code: `Key${ch.toUpperCase()}`, vk: ch.toUpperCase().charCodeAt(0) };
  if (/^[A-Z]$/.test(ch)) return { code: `Key${ch}`, vk: ch.charCodeAt(0), shift: true };
  if (/^[0-9]$/.test(ch)) return { code: `Digit${ch}`, vk: ch.charCodeAt(0) };
  const p = PUNCTUATION[ch];
  if (p) return { code: p[0], vk: p[1] };
  throw new Error(`no key for ${JSON.stringify(ch)} in the tests' keyboard`);
}

const SHIFT_MODIFIER = 8; // CDP's modifier bit for Shift

export class Tab {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Waits until expression is true in the page, looking every pollMs, for at most timeoutMs.
  async waitFor(expression, timeoutMs, what, pollMs = 50) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      let value = false;
      try {
        value = await this.eval(expression);
      } catch {
        // the page is still loading
      }
      if (value) return value;
      if (Date.now() > until) throw new Error(`waited ${timeoutMs} ms for ${what}`);
      await new Promise((r) => setTimeout(r, pollMs));
    }
  }

  // One key pressed and let go. name: a character, or 'Enter' / 'Backspace'.
  async press(name) {
    let down, up;
    if (name === 'Enter') {
      down = { type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r', unmodifiedText: '\r' };
      up = { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 };
    } else if (name === 'Backspace') {
      down = { type: 'rawKeyDown', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 };
      up = { type: 'keyUp', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 };
    } else {
      const k = keyOf(name);
      const modifiers = k.shift ? SHIFT_MODIFIER : 0;
      down = { type: 'keyDown', key: name, code: k.code, windowsVirtualKeyCode: k.vk, text: name, unmodifiedText: name, modifiers };
      up = { type: 'keyUp', key: name, code: k.code, windowsVirtualKeyCode: k.vk, modifiers };
    }
    await this.send('Input.dispatchKeyEvent', down);
    await this.send('Input.dispatchKeyEvent', up);
  }

  async screenshot() {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(data, 'base64');
  }

  async close() {
    await this.browser.send('Target.closeTarget', { targetId: this.targetId });
  }
}
