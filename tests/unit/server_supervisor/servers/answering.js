// Answers every request with 200 and, when KORVI_TEST_REPORT names a file, first writes
// there what it was started with: its environment, its node options, its arguments and its
// working directory. With KORVI_TEST_GRANDCHILD set it also starts a sleeping child and
// reports that child's id.
const http = require('http');
const fs = require('fs');
const { spawn } = require('child_process');

let grandchild = null;
if (process.env.KORVI_TEST_GRANDCHILD) {
  grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' }).pid;
}
if (process.env.KORVI_TEST_REPORT) {
  const report = { env: process.env, execArgv: process.execArgv, argv: process.argv.slice(1),
                   cwd: process.cwd(), pid: process.pid, grandchild };
  fs.writeFileSync(process.env.KORVI_TEST_REPORT + '.tmp', JSON.stringify(report));
  fs.renameSync(process.env.KORVI_TEST_REPORT + '.tmp', process.env.KORVI_TEST_REPORT);
}
http.createServer((req, res) => res.end('ok')).listen(Number(process.env.PORT), process.env.HOSTNAME);
