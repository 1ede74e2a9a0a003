// The start page as a person sees it: its loading and error views told apart on screenshots,
// the error view's Retry and Quit buttons found by their faces and pressed with the pointer,
// and the standard-error line that goes with every start-up error.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { click, clientGeometry, countColour, pixel, screenshot, waitFor, waitForWindow } from './desktop.mjs';

export const shotsDir = process.env.KORVI_E2E_ARTIFACTS || '/tmp';

export const DARK = [0x0b, 0x0b, 0x0c];
export const SPINNER_TOP = [0x7c, 0x9c, 0xff];
export const ERROR_TITLE = [0xff, 0x8a, 0x8a];
export const RETRY_FACE = [0x3b, 0x5b, 0xdb];
// The Retry button at opacity 0.5 over the page's background.
export const RETRY_FACE_DISABLED = [0x23, 0x33, 0x73];
export const QUIT_FACE = [0x1c, 0x1c, 0x20];
export const PAGE_TEXT = [0xe6, 0xe6, 0xe6];

export function startupErrorLine(title, detail) {
  return `[desktop] 启动失败: ${title}\n${detail}\n`;
}

export function occurrences(text, part) {
  return text.split(part).length - 1;
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The main window of this shell: one of a shell that has just ended may still be listed.
export async function mainWindow(on, shell) {
  const window = await waitForWindow(on, 'korvi', 90000, shell.child.pid);
  return { window, geometry: clientGeometry(on, window.id) };
}

// Screenshots until `ready` holds for one of them, which it returns.
export async function shotWhen(on, name, geometry, ready, timeoutMs = 20000) {
  let shot;
  await waitFor(`the screen for ${name}`, () => {
    shot = screenshot(on, join(shotsDir, name));
    return ready(shot);
  }, timeoutMs, 150);
  return shot;
}

export const errorViewShown = (geometry) => (shot) =>
  countColour(shot, geometry, ERROR_TITLE, 16) > 40 && countColour(shot, geometry, SPINNER_TOP, 20) === 0;
export const loadingViewShown = (geometry) => (shot) =>
  countColour(shot, geometry, SPINNER_TOP, 20) > 20 && countColour(shot, geometry, ERROR_TITLE, 16) === 0;

// The two buttons of the error view: Retry by its face, Quit as the next face to its right.
export function buttons(shot, geometry) {
  let left = Infinity, right = -1, top = Infinity, bottom = -1;
  for (let y = geometry.y; y < geometry.y + geometry.height; y++) {
    for (let x = geometry.x; x < geometry.x + geometry.width; x++) {
      const [r, g, b] = pixel(shot, x, y);
      if (Math.abs(r - RETRY_FACE[0]) <= 6 && Math.abs(g - RETRY_FACE[1]) <= 6 && Math.abs(b - RETRY_FACE[2]) <= 6) {
        left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
      }
    }
  }
  assert.ok(right > left && bottom > top, 'the Retry button is on the screen');
  const y = Math.round((top + bottom) / 2);
  const quitXs = [];
  for (let x = right + 1; x < right + 200; x++) {
    const [r, g, b] = pixel(shot, x, y);
    if (Math.abs(r - QUIT_FACE[0]) <= 3 && Math.abs(g - QUIT_FACE[1]) <= 3 && Math.abs(b - QUIT_FACE[2]) <= 3) quitXs.push(x);
  }
  assert.ok(quitXs.length > 10, 'the Quit button is on the screen');
  return {
    retry: { x: Math.round((left + right) / 2), y, rect: { x: left, y: top, width: right - left + 1, height: bottom - top + 1 } },
    quit: { x: Math.round((quitXs[0] + quitXs.at(-1)) / 2), y },
  };
}

// Clicks, then moves the pointer off the page so no button keeps its hover look.
export function press(on, at) {
  click(on, at.x, at.y);
  execFileSync('xdotool', ['mousemove', '1', '1'], { env: on.env });
}

// The error view with this title and detail, written once to standard error as well.
export async function expectErrorView(on, shell, title, detail, shotName) {
  await shell.waitStderr(new RegExp(escapeRegExp(startupErrorLine(title, detail))), 90000);
  assert.equal(occurrences(shell.stderr, '[desktop] 启动失败: '), 1);
  const { geometry } = await mainWindow(on, shell);
  const shot = await shotWhen(on, shotName, geometry, errorViewShown(geometry)).catch((error) => {
    error.message += `\n${shell.describe()}`;
    throw error;
  });
  return { shot, geometry, buttons: buttons(shot, geometry) };
}
