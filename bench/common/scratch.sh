# Sourced by the benchmarks' run scripts: removes a scratch directory at the end of a run.
# A web engine's helper process may still write into it (its shader cache, say) for a moment
# after the shell it served has ended, so the removal is tried again until the tree is gone;
# it never fails the run.
#   bench_remove_dir DIR
bench_remove_dir() {
  local tries
  for tries in $(seq 1 600); do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "could not remove $1: something still writes there" >&2
  return 0
}
