// A page that sends a message nested far too deeply, through each command that passes a page's
// JSON on: the call is refused as malformed and the shell lives on, while a message nested as
// deeply as any real one goes through whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, freePort, waitFor, readJsonLines, endShell } from './lib/desktop.mjs';

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

// How many arrays are nested in `value`, counted without recursion.
function arrayDepth(value) {
  let depth = 0;
  while (Array.isArray(value)) {
    depth++;
    value = value[0];
  }
  return depth;
}

const TOO_DEEP = '$nested:200000';
// With the call's own two levels around it, this is as deep as the shell reads.
const DEEPEST = 510;

// Who sends the deep message, and through which command.
const CASES = [
  { command: 'platform:event.emit', host: [['platform:event.emit', { event: 'deep', payload: TOO_DEEP }]], pane: [] },
  { command: 'pane_relay_to_guest',
    host: [['pane_relay_to_guest', { envelope: { instanceId: 'i', epoch: 1, message: TOO_DEEP } }]], pane: [] },
  { command: 'pane_relay_to_host', host: [],
    pane: [['pane_relay_to_host', { envelope: { instanceId: 'i', epoch: 0, message: TOO_DEEP } }]] },
];

for (const { command, host, pane } of CASES) {
  test(`${command}: a message nested 200000 levels deep is refused as malformed and the shell lives`, async () => {
    const report = join(desktop.home, `nesting-${command.replace(/[^a-z]/g, '-')}.jsonl`);
    const port = await freePort();
    const paneQuery = 'calls=' + encodeURIComponent(JSON.stringify(pane));
    const hostCalls = [
      ['pane_relay_bind', { instanceId: 'i', epoch: 1, label: 'pane-a' }],
      ['pane_webview_window_create', {
        label: 'pane-a', url: `http://127.0.0.1:${port}/?${paneQuery}`, x: 0, y: 0, width: 200, height: 150,
        visible: true,
      }],
      ...host,
      // As deep as a message may be: it reaches the listener whole.
      ['platform:event.emit', { event: 'deep', payload: `$nested:${DEEPEST}` }],
    ];
    const shell = launchShell(desktop, {
      executable: fixtureShell(desktop.home),
      env: {
        KORVI_E2E_REPORT: report,
        KORVI_DESKTOP_PORT: String(port),
        KORVI_E2E_PAGE_QUERY: 'listen=deep&calls=' + encodeURIComponent(JSON.stringify(hostCalls)),
      },
    });
    try {
      const pages = () => readJsonLines(report).filter((line) => line.kind === 'page');
      const finished = () => pages().filter((line) => line.type === 'done').length >= 2 &&
        pages().some((line) => line.type === 'event');
      await waitFor('both pages to finish, or the shell to end', () => shell.exit || finished(), 90000, 100)
        .catch((error) => {
          error.message += `\npage lines: ${JSON.stringify(pages())}\n${shell.describe()}`;
          throw error;
        });
      assert.equal(shell.exit, null, `the shell ended: ${JSON.stringify(shell.exit)}\nstderr: ${shell.stderr}`);

      const outcomes = pages().filter((line) => line.type === 'invoke');
      const deep = outcomes.filter((line) => JSON.stringify(line.args).includes(TOO_DEEP));
      assert.deepEqual(deep.map(({ command, ok, error }) => ({ command, ok, error })),
                       [{ command, ok: false, error: 'malformed command message' }]);
      const deepest = outcomes.find((line) => line.command === 'platform:event.emit' && !deep.includes(line));
      assert.deepEqual([deepest.ok, deepest.result], [true, null], JSON.stringify(deepest));
      const events = pages().filter((line) => line.type === 'event');
      assert.deepEqual(events.map((line) => [line.event, arrayDepth(line.message.payload)]), [['deep', DEEPEST]]);
    } finally {
      await endShell(desktop, shell, report);
    }
    assert.deepEqual(shell.exit, { code: 0, signal: null }, shell.stderr);
  });
}
