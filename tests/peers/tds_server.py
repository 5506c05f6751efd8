#!/usr/bin/python3
"""A small TDS 7.x server that plays Microsoft SQL Server for the tests.

It accepts PRELOGIN (no encryption), LOGIN7 and SQL batches, and records every
login and statement to a JSON-lines file. It keeps a small catalogue of
databases: the catalogue query (FROM sys.databases) and the files of one
database (sys.master_files ... DB_ID(N'name')) are answered with result sets
(NVARCHAR columns), BACKUP DATABASE remembers which files the backup holds,
RESTORE FILELISTONLY lists them, RESTORE DATABASE ... WITH MOVE creates a
database with the moved files, DBCC CHECKDB checks that it exists and DROP
DATABASE removes it (each creation and removal is recorded too). Every other
batch is answered with DONE. A JSON configuration file can make it refuse
logins, fail, delay or drop statements, or never answer at all.

    tds_server.py --record FILE [--config FILE]

Prints the port it listens on (127.0.0.1, chosen by the system) on stdout
once it accepts connections.

Configuration (every key optional):
    {
      "refuse_login": false,        # refuse every login with error 18456
      "refuse_users": ["sa"],       # refuse these user names only
      "password": null,             # refuse logins whose password differs
      "drop_after_prelogin": false, # close the connection instead of a login answer
      "silent": false,              # accept connections, never answer anything
      "databases": [                # the user databases (master, model, msdb and
        {"name": "pubs",            # tempdb are always there); without this key
         "state": 0,                # BACKUP backs up any name and the catalogue
         "read_only": false,        # holds the system databases only
         "standby": false,
         "snapshot_of": null,       # a snapshot names its source database
         "files": [{"logical": "pubs", "physical": "/data/pubs.mdf", "type": "D"}]}
      ],
      "rules": [                    # first rule whose "match" is in the statement wins
        {"match": "BACKUP", "delay": 0.5, "info": ["10 percent processed."],
         "rows": 3, "error": {"number": 3201, "message": "...", "class": 16,
                              "terminate": true},  # then 3013 "... terminating abnormally."
         "apply": false,            # with an error: the statement's effect happens all the same
         "drop": false}
      ]
    }
"""

import argparse
import json
import re
import select
import socket
import socketserver
import struct
import sys
import threading
import time

PKT_SQL_BATCH = 0x01
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

TOKEN_COLMETADATA = 0x81
TOKEN_ROW = 0xD1
TOKEN_ERROR = 0xAA
TOKEN_INFO = 0xAB
TOKEN_LOGINACK = 0xAD
TOKEN_DONE = 0xFD

DONE_FINAL = 0x00
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

SERVER_NAME = "QUORVELTEST"
SYSTEM_DATABASES = ["master", "tempdb", "model", "msdb"]
TYPE_NVARCHAR = 0xE7
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])  # Latin1_General_CI_AS


def sql_name(quoted):
    """The text of a [bracketed] or N'literal' name, its doubled quote undone."""
    return quoted.replace("]]", "]").replace("''", "'")


NAME = r"\[((?:[^\]]|\]\])*)\]"
LITERAL = r"N'((?:[^']|'')*)'"
RE_BACKUP = re.compile(r"BACKUP DATABASE " + NAME + r" TO\s+DISK = " + LITERAL)
RE_GUARD = re.compile(r"sysdatabases where name='((?:[^']|'')*)'\)")
RE_FILELIST = re.compile(r"RESTORE FILELISTONLY FROM DISK = " + LITERAL)
RE_RESTORE = re.compile(r"RESTORE DATABASE " + NAME + r" FROM DISK = " + LITERAL)
RE_MOVE = re.compile(r"MOVE " + LITERAL + r" TO " + LITERAL)
RE_CHECKDB = re.compile(r"DBCC CHECKDB \(" + NAME + r"\)")
RE_DROP = re.compile(r"DROP DATABASE " + NAME)
RE_DB_ID = re.compile(r"DB_ID\(" + LITERAL + r"\)")


class Catalogue:
    """The server's databases, shared by all connections."""

    def __init__(self, config, recorder):
        self._lock = threading.Lock()
        self._recorder = recorder
        self.known = "databases" in config  # otherwise any name may be backed up
        self.databases = {}
        for name in SYSTEM_DATABASES:
            self.databases[name] = {"name": name}
        for db in config.get("databases") or []:
            self.databases[db["name"]] = dict(db)
        self.backups = {}  # backup file -> the files of the database it holds

    @staticmethod
    def files_of(db):
        if db.get("files"):
            return db["files"]
        name = db["name"]
        return [{"logical": name, "physical": "/var/opt/mssql/data/%s.mdf" % name, "type": "D"},
                {"logical": name + "_log", "physical": "/var/opt/mssql/data/%s_log.ldf" % name, "type": "L"}]

    def rows(self):
        with self._lock:
            out = []
            for db in self.databases.values():
                source = db.get("snapshot_of")
                out.append([db["name"], str(db.get("state", 0)), "1" if db.get("read_only") else "0",
                            "1" if db.get("standby") else "0",
                            None if source is None else str(list(self.databases).index(source) + 1
                                                            if source in self.databases else 99)])
            return out

    def physical_files(self, name):
        with self._lock:
            db = self.databases.get(name)
            return [] if db is None else [[f["physical"]] for f in self.files_of(db)]

    def backup(self, name, path):
        """False when the guard finds no such database (the statement does nothing)."""
        with self._lock:
            db = self.databases.get(name)
            if db is None:
                if self.known:
                    return False
                db = {"name": name}
            self.backups[path] = [dict(f) for f in self.files_of(db)]
            return True

    def file_list(self, path):
        with self._lock:
            return self.backups.get(path)

    def create(self, name, files):
        with self._lock:
            if name in self.databases:
                return False
            self.databases[name] = {"name": name, "files": files}
        self._recorder.add(event="created", name=name)
        return True

    def exists(self, name):
        with self._lock:
            return name in self.databases

    def drop(self, name):
        with self._lock:
            if name not in self.databases or name in SYSTEM_DATABASES:
                return False
            del self.databases[name]
        self._recorder.add(event="dropped", name=name)
        return True


class Recorder:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="ascii")

    def add(self, **event):
        line = json.dumps(event, ensure_ascii=True) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


class ConnectionClosed(Exception):
    pass


def b_varchar(text):
    data = text.encode("utf-16-le")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


class TdsHandler(socketserver.BaseRequestHandler):
    def setup(self):
        self.config = self.server.config
        self.recorder = self.server.recorder
        self.tds_version = 0x74000004
        self.pending = b""  # bytes read ahead of the current message

    # --- packets -------------------------------------------------------------

    def recv_exact(self, count):
        while len(self.pending) < count:
            chunk = self.request.recv(65536)
            if not chunk:
                raise ConnectionClosed()
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def read_message(self):
        """One message: the payloads of packets up to the one marked last."""
        payload = b""
        while True:
            header = self.recv_exact(8)
            ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
            if length < 8:
                raise ConnectionClosed()
            payload += self.recv_exact(length - 8)
            if status & 0x01:
                return ptype, payload

    def send_message(self, payload, ptype=PKT_REPLY):
        size = 4096 - 8
        chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
        out = b""
        for index, chunk in enumerate(chunks):
            last = index == len(chunks) - 1
            out += struct.pack(">BBHHBB", ptype, 0x01 if last else 0x00, len(chunk) + 8, 0, (index + 1) % 256, 0)
            out += chunk
        self.request.sendall(out)

    # --- tokens --------------------------------------------------------------

    def wide_line_numbers(self):
        return self.tds_version >= 0x72000000

    def message_token(self, token, number, message, severity, state=1):
        body = struct.pack("<iBB", number, state, severity)
        body += us_varchar(message) + b_varchar(SERVER_NAME) + b_varchar("")
        body += struct.pack("<i", 1) if self.wide_line_numbers() else struct.pack("<H", 1)
        return bytes([token]) + struct.pack("<H", len(body)) + body

    def result_set(self, columns, rows):
        """COLMETADATA, one ROW per row (NVARCHAR values, None for NULL), DONE with the count."""
        meta = struct.pack("<H", len(columns))
        for name in columns:
            user_type = struct.pack("<I", 0) if self.tds_version >= 0x72000000 else struct.pack("<H", 0)
            meta += user_type + struct.pack("<H", 0x0001) + bytes([TYPE_NVARCHAR]) + struct.pack("<H", 8000)
            meta += COLLATION + b_varchar(name)
        out = bytes([TOKEN_COLMETADATA]) + meta
        for row in rows:
            out += bytes([TOKEN_ROW])
            for value in row:
                if value is None:
                    out += struct.pack("<H", 0xFFFF)
                else:
                    data = value.encode("utf-16-le", errors="surrogatepass")
                    out += struct.pack("<H", len(data)) + data
        return out + self.done_token(DONE_COUNT, len(rows))

    def error_reply(self, number, message, terminating=None, severity=16):
        reply = self.message_token(TOKEN_ERROR, number, message, severity)
        if terminating:
            reply += self.message_token(TOKEN_ERROR, 3013, terminating, 16)
        return reply + self.done_token(DONE_ERROR)

    def builtin_answer(self, text):
        """The answer of the statements the catalogue knows; None for any other."""
        catalogue = self.server.catalogue
        if "FROM sys.databases" in text:
            columns = ["name", "state", "is_read_only", "is_in_standby", "source_database_id"]
            return self.result_set(columns, catalogue.rows())
        if "sys.master_files" in text:
            match = RE_DB_ID.search(text)
            rows = catalogue.physical_files(sql_name(match.group(1))) if match else []
            return self.result_set(["physical_name"], rows)
        match = RE_BACKUP.search(text)
        if match:
            guard = RE_GUARD.search(text)
            name = sql_name(guard.group(1)) if guard else sql_name(match.group(1))
            catalogue.backup(name, sql_name(match.group(2)))
            return self.done_token(DONE_FINAL)
        match = RE_FILELIST.search(text)
        if match:
            path = sql_name(match.group(1))
            files = catalogue.file_list(path)
            if files is None:
                return self.error_reply(3201, "Cannot open backup device '%s'. Operating system error 2(The system "
                                        "cannot find the file specified.)." % path,
                                        "RESTORE FILELIST is terminating abnormally.")
            rows = [[f["logical"], f["physical"], f["type"], "PRIMARY" if f["type"] == "D" else None, "8388608"]
                    for f in files]
            return self.result_set(["LogicalName", "PhysicalName", "Type", "FileGroupName", "Size"], rows)
        match = RE_RESTORE.search(text)
        if match:
            name = sql_name(match.group(1))
            files = catalogue.file_list(sql_name(match.group(2)))
            if files is None:
                return self.error_reply(3201, "Cannot open backup device '%s'." % sql_name(match.group(2)),
                                        "RESTORE DATABASE is terminating abnormally.")
            moves = {sql_name(m.group(1)): sql_name(m.group(2)) for m in RE_MOVE.finditer(text)}
            if not catalogue.create(name, [dict(f, physical=moves.get(f["logical"], f["physical"])) for f in files]):
                return self.error_reply(1801, "Database '%s' already exists. Choose a different database name." % name,
                                        "RESTORE DATABASE is terminating abnormally.")
            return self.done_token(DONE_FINAL)
        match = RE_CHECKDB.search(text)
        if match:
            name = sql_name(match.group(1))
            if not catalogue.exists(name):
                return self.error_reply(2520, "Could not find database '%s'." % name)
            return self.done_token(DONE_FINAL)
        match = RE_DROP.search(text)
        if match:
            name = sql_name(match.group(1))
            if not catalogue.drop(name):
                return self.error_reply(3701, "Cannot drop the database '%s', because it does not exist or you do "
                                        "not have permission." % name)
            return self.done_token(DONE_FINAL)
        return None

    def done_token(self, status, rows=0):
        if self.tds_version >= 0x72000000:
            return bytes([TOKEN_DONE]) + struct.pack("<HHq", status, 0xC1, rows)
        return bytes([TOKEN_DONE]) + struct.pack("<HHi", status, 0xC1, rows)

    # --- protocol ------------------------------------------------------------

    def prelogin_answer(self):
        version = bytes([16, 0, 0x0F, 0xA0, 0, 0])  # 16.0.4000
        options = [(0x00, version), (0x01, bytes([0x02])), (0x04, bytes([0x00]))]  # encryption not supported
        header_size = len(options) * 5 + 1
        head, data = b"", b""
        for token, value in options:
            head += struct.pack(">BHH", token, header_size + len(data), len(value))
            data += value
        return head + b"\xff" + data

    def parse_login7(self, payload):
        self.tds_version = struct.unpack("<I", payload[4:8])[0]

        def field(offset_at, obfuscated=False):
            offset, chars = struct.unpack("<HH", payload[offset_at:offset_at + 4])
            raw = bytearray(payload[offset:offset + chars * 2])
            if obfuscated:
                for i, b in enumerate(raw):
                    b ^= 0xA5
                    raw[i] = ((b << 4) & 0xF0) | (b >> 4)
            return raw.decode("utf-16-le", errors="surrogatepass")

        return {
            "host": field(36),
            "user": field(40),
            "password": field(44, obfuscated=True),
            "app": field(48),
            "server": field(52),
            "database": field(68),
        }

    def login_answer(self):
        body = bytes([0x01]) + struct.pack(">I", self.tds_version)
        body += b_varchar("Microsoft SQL Server") + bytes([16, 0, 0x0F, 0xA0])
        token = bytes([TOKEN_LOGINACK]) + struct.pack("<H", len(body)) + body
        return token + self.done_token(DONE_FINAL)

    def handle(self):
        try:
            if self.config.get("silent"):
                while self.request.recv(65536):
                    pass
                return
            self.serve()
        except (ConnectionClosed, ConnectionResetError, BrokenPipeError):
            pass

    def serve(self):
        ptype, payload = self.read_message()
        if ptype != PKT_PRELOGIN:
            return
        if self.config.get("drop_after_prelogin"):
            return
        self.send_message(self.prelogin_answer())

        ptype, payload = self.read_message()
        if ptype != PKT_LOGIN7:
            return
        login = self.parse_login7(payload)
        refused = (self.config.get("refuse_login")
                   or login["user"] in self.config.get("refuse_users", [])
                   or (self.config.get("password") is not None and login["password"] != self.config["password"]))
        self.recorder.add(event="login", refused=bool(refused), tds_version="%08x" % self.tds_version, **login)
        if refused:
            message = "Login failed for user '%s'." % login["user"]
            self.send_message(self.message_token(TOKEN_ERROR, 18456, message, 14)
                              + self.done_token(DONE_ERROR))
            return
        self.send_message(self.login_answer())

        while True:
            ptype, payload = self.read_message()
            if ptype == PKT_ATTENTION:
                self.recorder.add(event="attention")
                self.send_message(self.done_token(DONE_ATTN))
            elif ptype == PKT_SQL_BATCH:
                if not self.run_batch(payload):
                    return
            else:
                self.recorder.add(event="unsupported", packet_type=ptype)
                self.send_message(self.message_token(TOKEN_ERROR, 8009, "Unsupported request.", 16)
                                  + self.done_token(DONE_ERROR))

    def run_batch(self, payload):
        """Answers one batch; returns False when the connection is to be dropped."""
        if self.tds_version >= 0x72000000 and len(payload) >= 4:
            payload = payload[struct.unpack("<I", payload[:4])[0]:]
        text = payload.decode("utf-16-le", errors="surrogatepass")
        self.recorder.add(event="sql", text=text)

        rule = next((r for r in self.config.get("rules", []) if r.get("match", "") in text), {})
        if rule.get("delay") and self.wait_or_attention(float(rule["delay"])):
            self.recorder.add(event="attention")
            self.send_message(self.done_token(DONE_ATTN))
            return True
        if rule.get("drop"):
            self.request.shutdown(socket.SHUT_RDWR)
            return False

        reply = b""
        for info in rule.get("info", []):
            reply += self.message_token(TOKEN_INFO, 3211, info, 0)
        error = rule.get("error")
        builtin = None
        if not error or rule.get("apply"):
            builtin = self.builtin_answer(text)
        if error:
            reply += self.message_token(TOKEN_ERROR, int(error.get("number", 50000)), error.get("message", ""),
                                        int(error.get("class", 16)), int(error.get("state", 1)))
            if error.get("terminate", True):  # BACKUP follows its error by "terminating abnormally"
                reply += self.message_token(TOKEN_ERROR, 3013, "BACKUP DATABASE is terminating abnormally.", 16)
            reply += self.done_token(DONE_ERROR)
        elif "rows" in rule:
            reply += self.done_token(DONE_COUNT, int(rule["rows"]))
        elif builtin is not None:
            reply += builtin
        else:
            reply += self.done_token(DONE_FINAL)
        self.send_message(reply)
        return True

    def wait_or_attention(self, seconds):
        """Sleeps for a slow statement; True when the client cancelled it meanwhile."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.request], [], [], left)
            if readable:
                ptype, _ = self.read_message()
                if ptype == PKT_ATTENTION:
                    return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True, help="JSON-lines file receiving logins and statements")
    parser.add_argument("--config", help="JSON file with failures to play")
    args = parser.parse_args()

    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)

    server = Server(("127.0.0.1", 0), TdsHandler)
    server.config = config
    server.recorder = Recorder(args.record)
    server.catalogue = Catalogue(config, server.recorder)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
