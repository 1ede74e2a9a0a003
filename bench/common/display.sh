# Sourced by the benchmarks' run scripts: a private X display (Xvfb with openbox) for the
# measured programs, torn down when the script exits.
#   bench_start_display   sets DISPLAY to a free display from :120 up
bench_display_pids=()

bench_stop_display() {
  local pid
  for pid in "${bench_display_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${bench_display_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  bench_display_pids=()
}

bench_start_display() {
  local n
  for n in $(seq 120 199); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    # Without -noreset the server resets when the probe below leaves, and drops the window
    # manager if it connects meanwhile.
    Xvfb ":$n" -noreset -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    bench_display_pids+=("$!")
    local tries
    for tries in $(seq 1 50); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        DISPLAY=":$n" openbox >/dev/null 2>&1 &
        bench_display_pids+=("$!")
        trap bench_stop_display EXIT
        sleep 0.5
        return 0
      fi
      sleep 0.1
    done
    bench_stop_display  # another server took the number meanwhile
  done
  echo "no free X display between :120 and :199" >&2
  return 1
}
