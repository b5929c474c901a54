# Ports on 127.0.0.1 for the scripts that start servers. Sourced (bash):
#
#   free_port             prints a port that nothing answers on, for a program that must
#                         be told its port before it starts (another program may take it
#                         in between: where a server can pick its own, let it).
#   listening_port PID LOG
#                         prints the port of a server started with --port 0 (the demo
#                         store server, varnok-hostile-server), from the line
#                         "listening on http://127.0.0.1:PORT" it writes to LOG; fails
#                         with what it wrote when it ends first or names none within 10 s.

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "ports: no free port on 127.0.0.1 in 200 tries" >&2
  return 1
}

listening_port() {
  local pid=$1 log=$2 port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$log" | head -n 1)
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "ports: the server named no port; it wrote:" >&2
  tail -n 20 "$log" >&2
  return 1
}
