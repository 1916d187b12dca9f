// The page's side of the application form: an 80x50 xterm.js terminal with the VGA palette,
// scaled to the window, joined to the server's WebSocket (binary frames both ways, as websockify
// takes them). It only shows what the program sends and sends what is typed: it draws nothing on
// the terminal itself, keeps nothing, and never tells the server a size (the screen is 80x50).
(() => {
  'use strict';

  const COLS = 80; // the PC's text screen
  const ROWS = 50;
  const SCREEN_ASPECT = 4 / 3; // the PC's monitor: 80x50 cells filled a 4:3 picture
  const BASE_FONT_PX = 20; // the font size the cells are first measured at
  const MIN_FONT_PX = 4; // below this the page gives up shrinking
  const FIT_ROUNDS = 6; // measurements per fit: the cell size rounds to device pixels
  const BUSY_MS = 2500; // nothing from the server for this long: the lines are all taken
  const BELL_SHOWN_MS = 200; // how long the frame lights up for a bell
  const BELL_HZ = 896; // the PC BIOS's beep: its timer's 1193182 Hz divided by 1331
  const BELL_SECONDS = 0.15;
  const BELL_VOLUME = 0.05;

  // The VGA's 16 text colours as its DAC holds them by default, in ANSI order (ANSI 3 is the
  // VGA's brown, not a dark yellow): the `16` output profile is exact with this theme.
  const theme = {
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
    foreground: '#aaaaaa', background: '#000000',
    cursor: '#aaaaaa', cursorAccent: '#000000',
    selectionBackground: '#aaaaaa', selectionForeground: '#000000',
  };

  const term = new Terminal({
    cols: COLS,
    rows: ROWS,
    theme,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
    fontSize: BASE_FONT_PX,
    lineHeight: 1,
    letterSpacing: 0,
    customGlyphs: true, // blocks, shades and box lines drawn to fill the cell, as on the PC
    rescaleOverlappingGlyphs: true,
    cursorStyle: 'underline', // the PC's own cursor, until the program sets another
    cursorBlink: true,
    scrollback: 0, // a PC screen has no scrollback
    drawBoldTextInBrightColors: false, // the program sends bright colours as colours
    minimumContrastRatio: 1, // the colours exactly as sent
  });

  const screenBox = document.getElementById('screen');
  const element = document.getElementById('terminal');
  const stateLine = document.getElementById('state');
  const bellMark = document.getElementById('bell');
  term.open(element);

  // The WebGL renderer draws the custom glyphs; without WebGL the DOM renderer draws them with
  // the font, which still works.
  let renderer = 'dom';
  try {
    const webgl = new WebglAddon.WebglAddon();
    webgl.onContextLoss(() => {
      webgl.dispose();
      renderer = 'dom';
    });
    term.loadAddon(webgl);
    renderer = 'webgl';
  } catch (e) {
    renderer = 'dom';
  }

  // Scales the terminal to the window: the font size that fits 80x50 cells, and the spacing
  // between letters that gives the screen the PC's 4:3 shape.
  function screenSize() {
    const r = element.querySelector('.xterm-screen').getBoundingClientRect();
    return { width: r.width, height: r.height };
  }
  function fit() {
    const availW = screenBox.clientWidth - 8; // the bell's frame
    const availH = screenBox.clientHeight - 8;
    if (availW <= 0 || availH <= 0) return;
    const height = Math.min(availH, availW / SCREEN_ASPECT);
    let size = term.options.fontSize;
    for (let round = 0; round < FIT_ROUNDS; round++) {
      term.options.letterSpacing = 0;
      const natural = screenSize();
      const cellH = natural.height / ROWS / size; // per pixel of font size
      const cellW = natural.width / COLS / size;
      let next = Math.max(MIN_FONT_PX, Math.floor((height / ROWS / cellH) * 4) / 4);
      const spacing = Math.max(0, (height * SCREEN_ASPECT) / COLS - cellW * next);
      term.options.fontSize = next;
      term.options.letterSpacing = Math.floor(spacing * 4) / 4;
      const got = screenSize();
      if (got.width > availW + 0.5 || got.height > availH + 0.5) {
        next = Math.max(MIN_FONT_PX, next - 0.5); // rounding took it over: a little smaller
        term.options.fontSize = next;
      } else if (next === size) {
        break;
      }
      size = next;
    }
  }

  // The bell: the frame lights up and a note shows beside the line below, and the PC speaker's
  // beep sounds (once the visitor has pressed a key: browsers play sound only after one).
  let audio = null;
  function unlockAudio() {
    if (audio || !window.AudioContext) return;
    try {
      audio = new AudioContext();
    } catch (e) {
      audio = null;
    }
  }
  function beep() {
    if (!audio || audio.state !== 'running') return;
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.type = 'square';
    osc.frequency.value = BELL_HZ;
    gain.gain.value = BELL_VOLUME;
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + BELL_SECONDS);
  }
  let bells = 0;
  let bellTimer = 0;
  term.onBell(() => {
    bells++;
    element.classList.add('bell');
    bellMark.classList.add('on');
    clearTimeout(bellTimer);
    bellTimer = setTimeout(() => {
      element.classList.remove('bell');
      bellMark.classList.remove('on');
    }, BELL_SHOWN_MS);
    beep();
  });
  document.addEventListener('keydown', unlockAudio, { capture: true });
  document.addEventListener('pointerdown', unlockAudio, { capture: true });

  function say(text) {
    stateLine.textContent = text;
  }

  // The connection: bytes from the program are written to the terminal as they come (UTF-8,
  // which xterm.js decodes); what is typed goes back as UTF-8, and the program turns it into
  // code page 437.
  const url = new URL('websockify', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();
  let received = 0;
  let ended = false;
  const busyTimer = setTimeout(() => {
    if (!received && !ended) say('every line is taken: you are next when one is free...');
  }, BUSY_MS);

  socket.addEventListener('open', () => say(''));
  socket.addEventListener('message', (event) => {
    const bytes = new Uint8Array(event.data);
    if (!received) clearTimeout(busyTimer);
    received += bytes.length;
    term.write(bytes);
  });
  socket.addEventListener('close', () => {
    ended = true;
    clearTimeout(busyTimer);
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
    say(received ? 'the session has ended: reload the page to start again'
                 : 'the server cannot be reached: reload the page to try again');
  });
  function send(bytes) {
    if (socket.readyState === WebSocket.OPEN) socket.send(bytes);
  }
  term.onData((text) => send(encoder.encode(text)));
  term.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));

  // For the tests and the curious: what the page uses and has seen.
  window.ulvo = {
    term,
    get renderer() { return renderer; },
    get bells() { return bells; },
    get received() { return received; },
    get ended() { return ended; },
  };

  fit();
  window.addEventListener('resize', fit);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fit);
  term.focus();
})();
