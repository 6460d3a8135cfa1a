#!/usr/bin/env python3
"""Serves 127.0.0.1:PORT the inetd way: each connection gets its own COMMAND on stdin and stdout.

Usage: inetd.py PORT COMMAND [ARG...]
"""
import os
import signal
import socket
import sys


def main():
    port, command = int(sys.argv[1]), sys.argv[2:]
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # no zombies
    listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
    while True:
        connection, _ = listener.accept()
        if os.fork() == 0:
            listener.close()
            os.dup2(connection.fileno(), 0)
            os.dup2(connection.fileno(), 1)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            os.execv(command[0], command)
        connection.close()


if __name__ == "__main__":
    main()
