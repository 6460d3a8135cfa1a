#!/usr/bin/env python3
"""Puts mail into a test server by IMAP, and reads it back with Python's own poplib.

Usage: mail_tool.py append PORT USER PASSWORD FILE...      (IMAP APPEND to INBOX, LF as CR LF)
       mail_tool.py capture PORT USER PASSWORD plain|tls|stls
The capture prints each message as "<length>" LF then its lines, un-stuffed by poplib, each
ended by LF; nothing is deleted. Everything talks to 127.0.0.1, bounded by a 60 s time-out.
"""
import imaplib
import poplib
import ssl
import sys

poplib._MAXLINE = 1 << 20  # the test mail has lines of 65,536 characters


def append(port, user, password, files):
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    imap.login(user, password)
    for name in files:
        with open(name, "rb") as f:
            data = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        status, reply = imap.append("INBOX", None, None, data)
        if status != "OK":
            raise SystemExit("APPEND %s: %r" % (name, reply))
    imap.logout()


def capture(port, user, password, mode):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if mode == "tls":
        pop = poplib.POP3_SSL("127.0.0.1", port, timeout=60, context=context)
    else:
        pop = poplib.POP3("127.0.0.1", port, timeout=60)
        if mode == "stls":
            pop.stls(context)
    pop.user(user)
    pop.pass_(password)
    count, _ = pop.stat()
    out = sys.stdout.buffer
    for number in range(1, count + 1):
        _, lines, _ = pop.retr(number)
        body = b"".join(line + b"\n" for line in lines)
        out.write(b"%d\n" % len(body) + body)
    pop.quit()


def main():
    command, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if command == "append":
        append(port, user, password, sys.argv[5:])
    else:
        capture(port, user, password, sys.argv[5])


if __name__ == "__main__":
    main()
