# Sourced by the test wrapper and the benchmarks' run scripts: removes a directory tree at
# the end of a run. A web engine's helper process may still write into it (its shader cache,
# say) for a moment after the shell it served has ended, so the removal is tried again until
# the tree is gone; it never fails, and says so when it gives up.
#   remove_tree DIR
remove_tree() {
  local tries
  for tries in $(seq 1 600); do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "could not remove $1: something still writes there; left in place" >&2
  return 0
}
