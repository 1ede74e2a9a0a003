// A server whose port another program takes before it can listen. It starts that program
// detached, so that it is not among its descendants; once something has connected to the
// program, it tries to listen itself, fails, says so on its error output and exits with
// code 1 a moment later, once the line has surely been read. The program's pid is written to
// KORVI_TEST_REPORT + ".squatter".
const fs = require('fs');
const http = require('http');
const { spawn } = require('child_process');

const report = process.env.KORVI_TEST_REPORT;
const port = Number(process.env.PORT);
spawn('/bin/sh', ['-c', `"${process.execPath}" "${__dirname}/squatter.js" &`], { stdio: 'ignore' });

function when(path, then) {
  if (fs.existsSync(path)) then();
  else setTimeout(() => when(path, then), 20);
}
when(`${report}.hit`, () => {
  const server = http.createServer((req, res) => res.end('ok'));
  server.on('error', (error) => {
    process.stderr.write(`cannot listen: ${error.code}\n`);
    setTimeout(() => process.exit(1), 300);
  });
  server.listen(port, process.env.HOSTNAME);
});
