# The demo store server for the scripts that need one. Sourced (bash), after ports.sh:
#
#   start_store_server BIN FOLDER  starts BIN on 127.0.0.1 on a port of its own choosing,
#                                  its database FOLDER/store.db and its log
#                                  FOLDER/server.log; sets server_pid and port, or fails
#                                  with what it wrote. stop_processes ends it.
#   server_requests LOG LINES      prints, of each request the server logged in LOG after
#                                  its first LINES lines: method, path, status and the
#                                  code asked for ("POST //app/buscaProduto 200 CODE")
#   check_records DB               prints the check records that DB holds, one a line:
#                                  cnpj|codigo|id_produto|codigo_balanca|preco_venda|qtd
#   scale_label_record             the one that the sample scale label 2045600012508 (item
#                                  456 of the sample catalogue, 0.313 kg) leaves

start_store_server() {
  local bin=$1 folder=$2
  "$bin" --port 0 --db "$folder/store.db" >"$folder/server.log" 2>&1 &
  server_pid=$!
  port=$(listening_port "$server_pid" "$folder/server.log")
}

server_requests() {
  tail -n +"$(($2 + 1))" "$1" | sed -n 's/.*\(POST [^ ]* [0-9]* [0-9]*\).*/\1/p'
}

scale_label_record="quorvel|0000000000456|1041|2045600012508|39.9|0.313"

check_records() {
  sqlite3 "$1" "SELECT cnpj, codigo, id_produto, codigo_balanca, preco_venda, qtd FROM product_checks"
}
