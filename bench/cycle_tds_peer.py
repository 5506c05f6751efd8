#!/usr/bin/python3
"""The TDS test peer (tests/peers/tds_server.py) as a server that writes its
backups: BACKUP DATABASE [name] TO DISK = N'path' copies TEMPLATE/name.bak to
path before it answers, as SQL Server writes the file before the statement
ends. Started by bench/cycle_throughput.py.

    cycle_tds_peer.py TEMPLATE --record FILE
"""
import os
import shutil
import sys

template = sys.argv.pop(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import tds_server  # noqa: E402 (found through the path above)

remember = tds_server.Catalogue.backup


def backup(self, name, path):
    if not remember(self, name, path):
        return False
    # copyfile uses the kernel's copy (sendfile), as fast as cp.
    shutil.copyfile(os.path.join(template, name + ".bak"), path)
    return True


tds_server.Catalogue.backup = backup
tds_server.main()
