# Xvfb on a display of its own, for the scripts that run the kiosk's real window.
# Sourced (bash):
#
#   start_xvfb SIZE FOLDER   starts Xvfb with one screen of SIZE (WIDTHxHEIGHTxDEPTH),
#                            exports DISPLAY once it accepts clients and keeps its pid
#                            in xvfb_pid; its messages go to FOLDER/xvfb.log.
#   stop_xvfb                ends it.
#
# Xvfb picks the display itself (-displayfd): it takes the first number whose socket it
# can bind, and binding is what two X servers cannot both do. A number chosen here and
# then handed to Xvfb could be taken in between by a run started at the same moment, or
# by one in another mount namespace, which sees none of our lock files but reaches the
# same abstract X socket.

start_xvfb() {
  local size=$1 folder=$2 number=""
  local fifo="$folder/xvfb.displayfd"
  rm -f "$fifo"
  mkfifo "$fifo"
  # -noreset: by default Xvfb resets when its last client leaves, and a client that
  # connects just then finds no display for a moment.
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp -noreset 3>"$fifo" >"$folder/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # Xvfb writes the number and a newline once it accepts clients; one that ends first
  # closes the pipe, and read returns at once.
  read -r -t 20 number <"$fifo" || true
  rm -f "$fifo"
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "xvfb: Xvfb named no display (it ended, or took over 20 s); it said:" >&2
    tail -n 5 "$folder/xvfb.log" >&2
    stop_xvfb
    return 1
  fi
  export DISPLAY=":$number"
}

stop_xvfb() {
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
