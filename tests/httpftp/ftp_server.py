"""An FTP server for the download manager's tests (pyftpdlib, 127.0.0.1 only).

    ftp_server.py PORT ROOT ENCODING COMMAND_LOG

ENCODING is the code page of listings and commands: "utf8" (takes "OPTS UTF8 ON") or "big5"
(refuses it, like an older server). User "ftpuser", password "ftppw". A folder named "hostile"
gets extra listing lines with names no client should trust. Every command line received is
appended to COMMAND_LOG."""

import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

PORT, ROOT, ENCODING, COMMAND_LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

HOSTILE_LINES = [
    "drwxr-xr-x   2 owner group        0 Jan 01 00:00 .",
    "drwxr-xr-x   2 owner group        0 Jan 01 00:00 ..",
    "drwxr-xr-x   2 owner group        0 Jan 01 00:00 /",
    "-rw-r--r--   1 owner group        6 Jan 01 00:00 ../../escape.txt",
    "-rw-r--r--   1 owner group        6 Jan 01 00:00 /etc/passwd",
    "-rw-r--r--   1 owner group        6 Jan 01 00:00 ..",
    "total 3",
]


class ListingFS(AbstractedFS):
    def format_list(self, basedir, listing, ignore_err=True):
        for line in super().format_list(basedir, listing, ignore_err):
            yield line.decode("utf8").encode(ENCODING, "replace")
        if basedir.rstrip("/").endswith("/hostile"):
            for line in HOSTILE_LINES:
                yield (line + "\r\n").encode(ENCODING)


class Handler(FTPHandler):
    abstracted_fs = ListingFS
    permit_foreign_addresses = False

    def decode(self, data):
        return data.decode(ENCODING, self.unicode_errors)

    def pre_process_command(self, line, cmd, arg):
        with open(COMMAND_LOG, "a", encoding="utf-8") as log:
            log.write(line + "\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_OPTS(self, line):
        if line.upper() == "UTF8 ON" and ENCODING == "utf8":
            self.respond("200 UTF8 mode on.")
            return
        super().ftp_OPTS(line)


def main():
    authorizer = DummyAuthorizer()
    authorizer.add_user("ftpuser", "ftppw", ROOT, perm="elr")
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    server = FTPServer(("127.0.0.1", PORT), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
