"""An FTP server for the download tests (pyftpdlib, 127.0.0.1 only).

    ftp_site.py PORT PUBLIC PRIVATE COMMAND_LOG

Anonymous users see the folder PUBLIC; the user "ftpuser" with the password "ftppw" sees
PRIVATE. Both may only list and read. Every command line received is appended to COMMAND_LOG,
so that a test sees which login each transfer used."""

import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

PORT, PUBLIC, PRIVATE, COMMAND_LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


class Handler(FTPHandler):
    permit_foreign_addresses = False

    def pre_process_command(self, line, cmd, arg):
        with open(COMMAND_LOG, "a", encoding="utf-8") as log:
            log.write(line + "\n")
        super().pre_process_command(line, cmd, arg)


def main():
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(PUBLIC, perm="elr")
    authorizer.add_user("ftpuser", "ftppw", PRIVATE, perm="elr")
    Handler.authorizer = authorizer
    FTPServer(("127.0.0.1", PORT), Handler).serve_forever()


if __name__ == "__main__":
    main()
