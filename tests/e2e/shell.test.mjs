// The real shell under Xvfb: window "main" on the start page, both window shapes, the
// developer-tools lines, the exit path when the window is closed, and the stop without a
// display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  startDesktop, launchShell, waitForWindow, clientGeometry, closeWindow, screenshot, countColour, waitFor,
  windowsTitled, fixtureShell,
} from './lib/desktop.mjs';

const DARK = [0x0b, 0x0b, 0x0c];
const SPINNER_TOP = [0x7c, 0x9c, 0xff];
const shotsDir = process.env.KORVI_E2E_ARTIFACTS || '/tmp';

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => {
  writeFileSync(unpackerGate(), '');
  await desktop?.stop();
});

// The held unpackers of these tests end when this file appears, at the end of the file.
const unpackerGate = () => join(desktop.home, 'release-unpacker');

// How long a wait may take before it counts as a hang: on two loaded cores the web engine
// may take tens of seconds to draw its first page.
const PATIENCE_MS = 90000;

// An environment in which the boot cannot finish while we look, so the start page keeps
// showing its loading view: the unpacker holds for longer than any wait of these tests.
function slowBootEnv(extra = {}) {
  return { KORVI_E2E_MODE: 'unpack-slow', KORVI_E2E_DELAY_MS: String(2 * PATIENCE_MS),
           KORVI_E2E_GATE: unpackerGate(), ...extra };
}

function launch(env) {
  return launchShell(desktop, { env, executable: fixtureShell(desktop.home) });
}

// The window of this shell, not one of an earlier shell that is still going away.
function windowOf(shell) {
  return waitForWindow(desktop, 'korvi', PATIENCE_MS, shell.child.pid);
}

async function shotOfWindow(window, name) {
  const geometry = clientGeometry(desktop, window.id);
  // The page draws after the window maps: wait until the loading view's spinner shows.
  let shot;
  await waitFor('the start page to draw', () => {
    shot = screenshot(desktop, join(shotsDir, name));
    return countColour(shot, geometry, SPINNER_TOP, 20) > 20;
  }, PATIENCE_MS, 200);
  return { shot, geometry };
}

test('window "main" titled korvi shows the start page with a 1200x800 client area', async () => {
  const shell = launch(slowBootEnv());
  try {
    const window = await windowOf(shell);
    const { shot, geometry } = await shotOfWindow(window, 'korvi-start-page.png');
    assert.equal(geometry.width, 1200);
    assert.equal(geometry.height, 800);
    const area = geometry.width * geometry.height;
    assert.ok(countColour(shot, geometry, DARK, 3) > area * 0.9, 'the page background is dark');
    assert.equal(windowsTitled(desktop, 'korvi').filter((w) => w.pid === shell.child.pid).length, 1);
  } finally {
    shell.kill();
  }
});

test('closing window "main" runs the exit path and ends the process with code 0', async () => {
  const shell = launch(slowBootEnv());
  try {
    const window = await windowOf(shell);
    await shotOfWindow(window, 'korvi-before-close.png');
    closeWindow(desktop, window.id);
    const exit = await shell.waitExit(PATIENCE_MS);
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    shell.kill();
  }
});

test('with native child web views off, "main" is one dark web-view window labelled main', async () => {
  const shell = launch(slowBootEnv({ KORVI_NATIVE_CHILD_WEBVIEWS: ' off ', KORVI_PANE_LAYOUT_DEBUG: '1' }));
  try {
    await shell.waitStderr(/\[panes\] devtools 未打开：窗口下没有 main-host —— 现有 \["main"\]\n/, PATIENCE_MS);
    const window = await windowOf(shell);
    const { shot, geometry } = await shotOfWindow(window, 'korvi-webview-window.png');
    assert.equal(geometry.width, 1200);
    assert.equal(geometry.height, 800);
    assert.ok(countColour(shot, geometry, DARK, 3) > geometry.width * geometry.height * 0.9);
  } finally {
    shell.kill();
  }
});

test('the layout debug switch opens the host web view\'s developer tools', async () => {
  const shell = launch(slowBootEnv({ KORVI_PANE_LAYOUT_DEBUG: 'true' }));
  try {
    await shell.waitStderr(/\[panes\] 已打开 devtools（宿主 webview）\n/, PATIENCE_MS);
    assert.doesNotMatch(shell.stderr, /devtools 未打开/);
  } finally {
    shell.kill();
  }
});

test('without a display the shell stops with its message and exit code 101, not an abort', () => {
  const env = { ...desktop.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync(fixtureShell(desktop.home), [], { env, encoding: 'utf8' });
  assert.equal(run.error, undefined);
  assert.deepEqual({ status: run.status, signal: run.signal }, { status: 101, signal: null });
  assert.equal(run.stderr, 'failed to initialise GTK: no display could be opened (is DISPLAY set?)\n');
});
