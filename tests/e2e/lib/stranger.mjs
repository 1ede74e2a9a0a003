// Runs fixtures/stranger.mjs: another local program on a port, as user "nobody" when the tests
// run as root (else as the test's own user, still a process outside the shell's tree), and
// collects what it reports.
import { spawn, spawnSync } from 'node:child_process';
import { join } from 'node:path';

import { FIXTURES, waitFor } from './desktop.mjs';

const asNobody = process.getuid?.() === 0 && spawnSync('id', ['-u', 'nobody']).status === 0;

// Runs `command` (program and arguments) as user "nobody" where the tests can, with no
// groups of ours.
export function spawnAsNobody(command, options) {
  return spawn(asNobody ? 'setpriv' : command[0],
    asNobody ? ['--reuid=nobody', '--regid=nogroup', '--clear-groups', ...command] : command.slice(1), options);
}

// `options`: host, port, ipv6Only, calls (see the fixture). Resolves once it listens.
export async function startStranger(options) {
  const command = [process.execPath, join(FIXTURES, 'stranger.mjs'), JSON.stringify(options)];
  const child = spawnAsNobody(command, { stdio: ['ignore', 'pipe', 'pipe'] });
  const stranger = { child, lines: [], errors: '', exited: false };
  let text = '';
  child.stdout.on('data', (chunk) => {
    text += chunk;
    const lines = text.split('\n');
    text = lines.pop();
    for (const line of lines.filter(Boolean)) stranger.lines.push(JSON.parse(line));
  });
  child.stderr.on('data', (chunk) => { stranger.errors += chunk; });
  const ended = new Promise((resolve) => child.on('exit', () => { stranger.exited = true; resolve(); }));
  stranger.requests = () => stranger.lines.filter((line) => line.kind === 'request');
  // What its script posted from the pages it served.
  stranger.loot = () => stranger.requests().filter((line) => line.url === '/loot').map((line) => JSON.parse(line.body));
  stranger.close = async () => {
    if (!stranger.exited) child.kill('SIGKILL');
    await ended;
  };
  await waitFor(`a stranger listening on ${options.host} port ${options.port}`, () => {
    if (stranger.exited) throw new Error(`the stranger ended: ${stranger.errors}`);
    return stranger.lines.find((line) => line.kind === 'listening');
  }, 30000, 20);
  return stranger;
}
