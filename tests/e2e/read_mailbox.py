#!/usr/bin/env python3
"""Reads a Maildir or an mbox with Python's own mailbox module, an independent reader.

Usage: read_mailbox.py maildir|mbox PATH
Prints each message as "<from length> <bytes length>" LF, the From line's text (mbox; empty for
a Maildir), then the message's bytes. Maildir messages come in delivery order (the Q counter of
their names); mbox messages have the mboxrd quoting of "From " lines taken off.
"""
import mailbox
import re
import sys


def maildir_messages(path):
    box = mailbox.Maildir(path, factory=None, create=False)
    def counter(key):
        found = re.search(r"Q(\d+)", key)
        return int(found.group(1)) if found else -1
    for key in sorted(box.keys(), key=counter):
        if box.get_message(key).get_subdir() != "new":
            raise SystemExit("message %s is not in new/" % key)
        yield b"", box.get_bytes(key)


def mbox_messages(path):
    box = mailbox.mbox(path, create=False)
    for key in box.keys():
        sender = box.get_message(key).get_from().encode("latin-1")
        body = re.sub(rb"(?m)^>(>*From )", rb"\1", box.get_bytes(key))
        yield sender, body


def main():
    kind, path = sys.argv[1], sys.argv[2]
    messages = maildir_messages(path) if kind == "maildir" else mbox_messages(path)
    out = sys.stdout.buffer
    for sender, body in messages:
        out.write(b"%d %d\n" % (len(sender), len(body)) + sender + body)


if __name__ == "__main__":
    main()
