# Stopping the programs a test script started in the background. Sourced (bash):
#
#   stop_processes PID...   sends each PID that still runs SIGTERM and waits for its end;
#                           empty ones (a program not started yet) are passed over.

stop_processes() {
  local pid
  for pid in "$@"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
