// Another local program on the server's port: answers every connection with an HTTP status
// line, marks the first connection in KORVI_TEST_REPORT + ".hit" and ends by itself after a
// while should the test not end it.
const fs = require('fs');
const net = require('net');

const report = process.env.KORVI_TEST_REPORT;
setTimeout(() => process.exit(0), 60000);
net.createServer((socket) => {
  fs.writeFileSync(`${report}.hit`, '');
  socket.on('error', () => {});
  socket.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n');
}).listen(Number(process.env.PORT), process.env.HOSTNAME, () => {
  fs.writeFileSync(`${report}.squatter`, String(process.pid));
});
