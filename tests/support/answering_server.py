"""A TCP server on 127.0.0.1, at a port of its own, that reads each connection's first
request and hands the connection to one function: for tests of clients that meet a
server that fails them (silent, slow, not HTTP, endless)."""

import socket
import threading


class AnsweringServer:
    def __init__(self, answer, path="/"):
        """answer(connection, stopping) answers one connection; `stopping` is set when
        the server closes, so an answer that waits or trickles ends with it."""
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}{path}"
        self.stopping = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(connection,), daemon=True).start()

    def handle(self, connection):
        with connection:
            try:
                connection.settimeout(30)
                connection.recv(65536)
                self.answer(connection, self.stopping)
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        self.listener.close()
