// Writes one line to its error output and exits with code 1 a moment later, once the line
// has surely been read.
process.stderr.write('  listen failed: port in use  \n');
setTimeout(() => process.exit(1), 300);
