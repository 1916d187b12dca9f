// A small client of the Chrome DevTools protocol over --remote-debugging-pipe, for the browser
// tests: starts Debian's chromium headless with a fresh profile, opens tabs, evaluates script in
// them, types keys as a keyboard does, takes screenshots, and closes everything it opened. It
// opens no port (the protocol runs on two pipes) and never downloads anything. Also a reader of
// the PNG screenshots it takes (zlib and the PNG filters), for tests that look at pixels.
import { spawn, execFileSync } from 'node:child_process';
import { inflateSync } from 'node:zlib';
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

  // A tab at url, under device emulation: the browser's window size at device pixel ratio 1 unless
  // told otherwise; a phone is { width, height, deviceScaleFactor, mobile: true, touch: true }.
  // headers: extra HTTP headers for every request of the tab (its WebSocket's too).
  async newTab(url, { touch = false, headers = null, ...device } = {}) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const tab = new Tab(this, targetId, sessionId);
    // Every tab behaves as the focused one: the tests type into several side by side.
    await tab.send('Emulation.setFocusEmulationEnabled', { enabled: true });
    await tab.emulate(device);
    if (touch) await tab.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
    if (headers) {
      await tab.send('Network.enable');
      await tab.send('Network.setExtraHTTPHeaders', { headers });
    }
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

  // The screen the page is shown on (see Browser.newTab); a phone turned is its sizes swapped.
  emulate({ width = this.browser.viewport.width, height = this.browser.viewport.height,
    deviceScaleFactor = 1, mobile = false } = {}) {
    return this.send('Emulation.setDeviceMetricsOverride', {
      width, height, deviceScaleFactor, mobile,
      screenOrientation: width >= height ? { type: 'landscapePrimary', angle: 90 }
        : { type: 'portraitPrimary', angle: 0 },
    });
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

  // A finger's tap at (x, y) in CSS pixels.
  async tap(x, y) {
    await this.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    await this.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  }

  // Text as a phone's on-screen keyboard gives it: inserted into the focused field, no key events.
  insertText(text) {
    return this.send('Input.insertText', { text });
  }

  async screenshot() {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(data, 'base64');
  }

  async close() {
    await this.browser.send('Target.closeTarget', { targetId: this.targetId });
  }
}

// The pixels of a PNG screenshot (8 bits a channel, RGB or RGBA, not interlaced, as Chromium
// writes them): { width, height, at(x, y) -> [r, g, b] }.
export function decodePng(png) {
  let at = 8; // past the signature
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) {
        throw new Error('a PNG of a kind the tests do not read');
      }
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = v & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = y * stride + x * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}
