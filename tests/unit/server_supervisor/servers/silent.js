// Never listens; keeps running, with a sleeping child of its own whose id it reports.
const fs = require('fs');
const { spawn } = require('child_process');
const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
if (process.env.KORVI_TEST_REPORT) {
  fs.writeFileSync(process.env.KORVI_TEST_REPORT + '.tmp', JSON.stringify({ pid: process.pid, grandchild: child.pid }));
  fs.renameSync(process.env.KORVI_TEST_REPORT + '.tmp', process.env.KORVI_TEST_REPORT);
}
setInterval(() => {}, 1000);
