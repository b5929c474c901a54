"""Ports on 127.0.0.1 for the tests that start servers (ports.sh for the shell scripts)."""
import socket


def free_port():
    """A port on 127.0.0.1 that the system had free a moment ago, for a program that must
    be told its port before it starts. Another program may take it in between: where a
    server can pick its own (--port 0), let it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
