#!/usr/bin/python3
"""The TDS test peer (tests/peers/tds_server.py) as a server that writes its
backups: BACKUP DATABASE [name] TO DISK = N'path' copies TEMPLATE/name.bak to
path before it answers, as SQL Server writes the file before the statement
ends. Started by bench/cycle_throughput.py.

    cycle_tds_peer.py TEMPLATE --record FILE
"""
import importlib.util
import os
import shutil
import sys

template = sys.argv.pop(1)
spec = importlib.util.spec_from_file_location(
    "tds_server", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", "tds_server.py"))
tds_server = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tds_server)
remember = tds_server.Catalogue.backup


def backup(self, name, path):
    if not remember(self, name, path):
        return False
    # copyfile uses the kernel's copy (sendfile), as fast as cp.
    shutil.copyfile(os.path.join(template, name + ".bak"), path)
    return True


tds_server.Catalogue.backup = backup
tds_server.main()
