// The private desktop that every end-to-end file starts: its display must take every client
// that comes, whenever the one before it left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { once } from 'node:events';

import { startDesktop } from './lib/desktop.mjs';

// An X server that resets when its last client leaves clears the root window's properties
// and drops whoever connects during the reset: a window manager started right after the
// start-up probe failed that way on a loaded machine. Once the window manager is gone,
// each xprop below is the only client.
test('the display keeps its state when its last client leaves', async () => {
  const desktop = await startDesktop();
  try {
    const ended = once(desktop.windowManager, 'exit');
    desktop.windowManager.kill('SIGKILL');
    await ended;
    const set = spawnSync('xprop', ['-root', '-f', 'KORVI_MARK', '8s', '-set', 'KORVI_MARK', 'kept'],
                          { env: desktop.env, encoding: 'utf8' });
    assert.equal(set.status, 0, set.stderr);
    const read = spawnSync('xprop', ['-root', 'KORVI_MARK'], { env: desktop.env, encoding: 'utf8' });
    assert.equal(read.status, 0, read.stderr);
    assert.equal(read.stdout.trim(), 'KORVI_MARK(STRING) = "kept"');
  } finally {
    await desktop.stop();
  }
});
