// A stand-in for the payload's unpacker: writes what KORVI_TEST_UNPACK_STDOUT holds (or the
// bytes that KORVI_TEST_UNPACK_STDOUT_HEX spells, which may hold NUL) to its standard output and KORVI_TEST_UNPACK_STDERR to its error output, records its arguments in
// the file KORVI_TEST_UNPACK_ARGS names, and exits with KORVI_TEST_UNPACK_EXIT.
import fs from 'node:fs';

const env = process.env;
if (env.KORVI_TEST_UNPACK_ARGS) {
  fs.writeFileSync(env.KORVI_TEST_UNPACK_ARGS + '.tmp', JSON.stringify(process.argv.slice(1)));
  fs.renameSync(env.KORVI_TEST_UNPACK_ARGS + '.tmp', env.KORVI_TEST_UNPACK_ARGS);
}
if (env.KORVI_TEST_UNPACK_STDERR) process.stderr.write(env.KORVI_TEST_UNPACK_STDERR);
const out = env.KORVI_TEST_UNPACK_STDOUT_HEX !== undefined ? Buffer.from(env.KORVI_TEST_UNPACK_STDOUT_HEX, 'hex')
  : env.KORVI_TEST_UNPACK_STDOUT ?? '';
process.stdout.write(out, () => {
  process.exit(Number(env.KORVI_TEST_UNPACK_EXIT ?? 0));
});
