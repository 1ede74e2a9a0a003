// The native layout commands from the real host page: the reply shapes over the command
// channel, and the debug lines with the host web view's real bounds on the GTK backend.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { startDesktop, launchShell, fixtureShell, freePort, waitFor, readJsonLines, endShell } from './lib/desktop.mjs';

let desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

const CALLS = [
  ['pane_layout_debug_state', {}],
  ['pane_layout_set_metrics', { metrics: { topHeight: 56 } }],
  ['pane_layout_set_mode', { mode: 'Workspace' }],
  ['pane_layout_set_metrics', { metrics: { topHeight: -1 } }],
  ['pane_layout_set_metrics', { metrics: 'wide' }],
  ['pane_layout_debug_state', {}],
];

test('the host page reports its band, the slot follows and refusals keep the old metrics', async () => {
  const report = join(desktop.home, 'layout-report.jsonl');
  const shell = launchShell(desktop, {
    executable: fixtureShell(desktop.home),
    env: {
      KORVI_E2E_REPORT: report,
      KORVI_E2E_PAGE_QUERY: 'calls=' + encodeURIComponent(JSON.stringify(CALLS)),
      KORVI_PANE_LAYOUT_DEBUG: '1',
    },
  });
  try {
    const pageLines = () => readJsonLines(report).filter((line) => line.kind === 'page');
    await waitFor('the page to run its calls', () => pageLines().some((line) => line.type === 'done'), 60000, 100)
      .catch((error) => {
        error.message += `\nreport: ${JSON.stringify(readJsonLines(report).map(({ kind, type, command, ok }) =>
          ({ kind, type, command, ok })))}\n${shell.describe()}`;
        throw error;
      });
    const outcomes = pageLines().filter((line) => line.type === 'invoke');
    assert.equal(outcomes.length, CALLS.length);

    const [before, setMetrics, badMode, badMetrics, unreadable, after] = outcomes;
    assert.equal(before.ok, true, JSON.stringify(before));
    assert.deepEqual(before.result, {
      mode: 'workspace',
      metrics: { topHeight: null, leftWidth: null, paneWidth: null, paneRatio: 0.34, bottomHeight: 0, minWidth: 280,
                 scaleFactor: null },
      contentSlot: null, windowWidth: 1200, windowHeight: 800, nativeEnabled: true, paneCount: 0,
    });
    assert.deepEqual([setMetrics.ok, setMetrics.result], [true, null]);
    assert.deepEqual([badMode.ok, badMode.error], [false, 'PANE_LAYOUT_INVALID_MODE']);
    assert.deepEqual([badMetrics.ok, badMetrics.error], [false, 'PANE_LAYOUT_INVALID_METRICS']);
    assert.equal(unreadable.ok, false);
    assert.match(unreadable.error, /metrics/);
    assert.match(unreadable.error, /struct LayoutMetrics/);
    assert.equal(after.result.metrics.topHeight, 56);
    assert.deepEqual(after.result.contentSlot, { x: 792, y: 56, width: 408, height: 744 });
    // The page reads every level's members in the order the state is documented in.
    assert.equal(JSON.stringify(after.result), JSON.stringify({
      mode: 'workspace',
      metrics: { topHeight: 56, leftWidth: null, paneWidth: null, paneRatio: 0.34, bottomHeight: 0, minWidth: 280,
                 scaleFactor: null },
      contentSlot: { x: 792, y: 56, width: 408, height: 744 }, windowWidth: 1200, windowHeight: 800,
      nativeEnabled: true, paneCount: 0,
    }));

    assert.ok(shell.stderr.includes(
      '[panes] 落位 slot=(792.0,56.0,408.0x744.0) 窗口=1200.0x800.0 top_height=Some(56.0) mode=Workspace\n' +
      '[panes] 句柄 label=main-host bounds=Some((0.0, 0.0, 1200.0, 800.0))\n'), shell.stderr);
    assert.ok(shell.stderr.includes(
      '[panes] 拒绝几何上报 PANE_LAYOUT_INVALID_METRICS: top_height=Some(-1.0) min_width=280 left_width=None ' +
      'pane_width=None bottom_height=0\n'), shell.stderr);
  } finally {
    await endShell(desktop, shell, report);
  }
});

// At document start in a pane: the page's own size, at its load and at every change, numbered
// so that the last one tells what the page measures now.
const MEASURE = `(function () {
  var n = 0;
  function post() {
    n += 1;
    fetch('/report', { method: 'POST', body: JSON.stringify({ type: 'size', n: n,
      label: window.__KORVI_SHELL_PANE_LABEL__, width: innerWidth, height: innerHeight }) });
  }
  addEventListener('resize', post);
  addEventListener('load', post);
})();`;

// Window 1200 by 800: the slot is 408 wide from x 792, below the band.
const SIZE_CASES = [
  { name: 'placed by the first metrics after being created visible', want: { width: 408, height: 744 },
    calls: (pane) => [pane, ['pane_layout_set_metrics', { metrics: { topHeight: 56 } }]] },
  { name: 'shown again after its slot changed while hidden', want: { width: 408, height: 700 },
    calls: (pane) => [
      ['pane_layout_set_metrics', { metrics: { topHeight: 56 } }], pane,
      ['pane_webview_window_control', { label: 'pane-a', action: 'hide' }],
      ['pane_layout_set_metrics', { metrics: { topHeight: 100 } }],
      ['pane_webview_window_control', { label: 'pane-a', action: 'show' }]] },
];

for (const c of SIZE_CASES) {
  test(`a pane page is laid out at its slot's size when ${c.name}`, async () => {
    const report = join(desktop.home, `size-${SIZE_CASES.indexOf(c)}.jsonl`);
    const port = await freePort();
    const pane = ['pane_webview_window_create', { label: 'pane-a', url: `http://127.0.0.1:${port}/?listen=`,
      x: 0, y: 0, width: 10, height: 10, visible: true, chromeBoot: MEASURE }];
    const shell = launchShell(desktop, {
      executable: fixtureShell(desktop.home),
      env: {
        KORVI_E2E_REPORT: report,
        KORVI_DESKTOP_PORT: String(port),
        KORVI_E2E_PAGE_QUERY: 'calls=' + encodeURIComponent(JSON.stringify(c.calls(pane))),
      },
    });
    try {
      const pageLines = () => readJsonLines(report).filter((line) => line.kind === 'page');
      const measured = () => pageLines().filter((line) => line.type === 'size')
        .reduce((last, line) => (!last || line.n > last.n ? line : last), null);
      await waitFor('the pane page at the slot size', () => {
        const last = measured();
        return pageLines().some((line) => line.type === 'done') && last &&
          last.width === c.want.width && last.height === c.want.height;
      }, 60000, 100).catch((error) => {
        throw new Error(`${error.message}: last measured ${JSON.stringify(measured())}\n` +
          `page lines: ${JSON.stringify(pageLines())}\n${shell.describe()}`);
      });
      for (const line of pageLines().filter((l) => l.type === 'invoke')) assert.equal(line.ok, true, JSON.stringify(line));
    } finally {
      await endShell(desktop, shell, report);
    }
  });
}
