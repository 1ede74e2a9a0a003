// Writes only white space to its error output, then exits with code 2.
process.stderr.write(' \n\t\n');
setTimeout(() => process.exit(2), 300);
