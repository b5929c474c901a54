# Sourced by the tests that type into the real kiosk window; sources ports.sh, xvfb.sh,
# processes.sh and store-server.sh beside it.
#
#   kiosk_window_work     makes the working folder, in work, and at the script's exit
#                         stops the kiosk (kiosk_pid), the server (server_pid) and Xvfb
#                         and removes the folder
#   start_kiosk_window KIOSK FOLDER PORT TYPE
#
# Copies the kiosk into FOLDER with a settings file for a store server on 127.0.0.1:PORT
# (TYPE: the [CODIGO] Tipo, T or P; its health published into FOLDER/metrics), starts
# it on a virtual display of its own and gives its window the keyboard, as a scanner
# types into it. Sets kiosk_pid and window, and through start_xvfb xvfb_pid and DISPLAY.

support=$(dirname "${BASH_SOURCE[0]}")
source "$support/ports.sh"
source "$support/xvfb.sh"
source "$support/processes.sh"
source "$support/store-server.sh"

kiosk_window_work() {
  work=$(mktemp -d)
  server_pid=""
  xvfb_pid=""
  kiosk_pid=""
  trap 'stop_processes "$kiosk_pid" "$server_pid" "$xvfb_pid"; rm -rf "$work"' EXIT
}

start_kiosk_window() {
  local kiosk=$1 folder=$2 port=$3 code_type=$4
  cp "$kiosk" "$folder/varnok"
  mkdir -p "$folder/ini" "$folder/metrics"
  printf '[CODIGO]\nTipo=%s\nTamanho=4\n[CONEXAO]\nHost=127.0.0.1\nBanco=quorvel\nPorta=%s\nUsuario=1\n[MONITORAMENTO]\nPasta=%s\n' \
    "$code_type" "$port" "$folder/metrics" >"$folder/ini/config-check.ini"
  # A display of our own: a run that types into a window must not share it with another.
  start_xvfb 1280x800x24 "$folder"
  QT_QPA_PLATFORM=xcb "$folder/varnok" 2>"$folder/kiosk.err" &
  kiosk_pid=$!
  window=$(timeout 20 xdotool search --sync --name '^Varnok$' | head -n 1)
  xdotool windowfocus --sync "$window"
  sleep 1
}
