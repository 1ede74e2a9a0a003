// Writes 10000 ASCII bytes ending in "END" to its error output and exits with code 3 a
// moment later.
process.stderr.write('x'.repeat(9997) + 'END');
setTimeout(() => process.exit(3), 300);
