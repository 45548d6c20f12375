"""The FTP site of the app's data-path test (pyftpdlib, 127.0.0.1 only).

    ftp_site.py PORT FOLDER

Anonymous users list and read FOLDER. A file whose name holds "slow" is sent at 32 KiB/s, so
that a folder task is still at its first file while the test acts."""

import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]
SLOW = 32 * 1024


class Handler(FTPHandler):
    permit_foreign_addresses = False
    dtp_handler = ThrottledDTPHandler  # unlimited unless a transfer sets its limit

    def ftp_RETR(self, file):
        if self.data_channel is not None:
            self.data_channel.write_limit = SLOW if "slow" in file else 0
        return super().ftp_RETR(file)


def main():
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(FOLDER, perm="elr")
    Handler.authorizer = authorizer
    FTPServer(("127.0.0.1", PORT), Handler).serve_forever()


if __name__ == "__main__":
    main()
