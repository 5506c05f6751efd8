#!/usr/bin/python3
"""SMTP server for the mail and backup cycle tests (aiosmtpd, AUTH LOGIN; TLS on request).

Listens on 127.0.0.1 at a free port and prints "PORT <n>". Each message it
accepts is parsed with the email package and written to the spool folder as
  <n>.from  <n>.rcpt (one address a line)  <n>.subject (decoded, UTF-8)
  <n>.header-from (the From field, decoded, UTF-8)
  <n>.body (the text part's bytes, transfer encoding undone, charset kept)  <n>.attachment (the bytes)
  <n>.filename  <n>.eml (as received)
then "MESSAGE <n>" is printed. Logins print "AUTH <user> ok|refused".

Options: --spool DIR (required), --user U --password P (the one login
accepted), --refuse-login, --refuse-rcpt ADDRESS (550 for that recipient),
--tls starttls|implicit with --cert FILE --key FILE (STARTTLS required before
anything else, or TLS from the first byte; AUTH only over TLS),
--mechanism NAMES (the login methods offered, comma-separated: LOGIN, PLAIN,
XOAUTH2, OAUTHBEARER), --size-limit N (SIZE N).

Bearer tokens (XOAUTH2, OAUTHBEARER) are checked by introspection (RFC 7662):
--oauth-introspect URL --oauth-ca CAFILE --oauth-client ID --oauth-secret-file
FILE (the introspecting client's credentials, sent in the form body), the
scope a token must carry (--oauth-scope, default mail.send; empty: any), and
--oauth-mailbox ADDRESS (repeatable) for tokens without a subject (an
application's own token may send as these). A token is accepted when active,
not expired, with the scope, and issued to the user the client names (or, for
one without a subject, naming one of those mailboxes). A refused token gets
the 334 with the JSON error, the client's answer, then 535 5.7.8; when the
authorization server cannot be asked, 454 4.7.0. These logins print
"AUTH <user> ok|refused|error <MECHANISM>[ <why>]", and what the client
answered the error with as "AUTH_ERROR_ANSWER empty|x01|closed|<base64>".
Their continuation lines (which carry the token) are not printed as CMD.

Every command line is printed as "CMD <VERB> tls=<0|1>" (MAIL with its
arguments after it, AUTH with its mechanism), and "CLOSED" when a connection ends.
"""
import argparse
import asyncio
import base64
import binascii
import email
import email.header
import email.policy
import json
import os
import sys
import logging
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

# aiosmtpd itself sets the deprecated login_data on every login; only errors matter here.
logging.getLogger("mail.log").setLevel(logging.ERROR)


def say(line):
    print(line, flush=True)


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0
        self.bearer = BearerChecker(args)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.refuse_data_after and self.count >= self.args.refuse_data_after:
            return "552 5.3.4 Message refused by test rule"
        self.count += 1
        n = self.count
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw)
        base = os.path.join(self.args.spool, str(n))

        def put(suffix, data):
            with open(base + "." + suffix, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

        subject = str(email.header.make_header(email.header.decode_header(message.get("Subject", ""))))
        body, attachment, filename = None, b"", ""
        for part in message.walk():
            if part.is_multipart():
                continue
            if part.get_content_disposition() == "attachment" or part.get_filename():
                attachment = part.get_payload(decode=True) or b""
                filename = part.get_filename() or ""
            elif body is None:
                body = part.get_payload(decode=True) or b""
        put("eml", raw)
        put("attachment", attachment)
        put("filename", filename)
        put("body", body or b"")
        put("subject", subject)
        put("rcpt", "".join(a + "\n" for a in envelope.rcpt_tos))
        put("header-from", str(email.header.make_header(email.header.decode_header(message.get("From", "")))))
        put("from", envelope.mail_from)
        say("MESSAGE %d" % n)
        return "250 Message accepted for delivery"


class RecordingSMTP(SMTP):
    """Prints each command line the client sends, with whether TLS carried it."""

    def connection_made(self, transport):
        super().connection_made(transport)
        if getattr(self, "_recording", False):
            return  # STARTTLS makes the connection anew on the same reader
        self._recording = True
        self._in_data = False
        original = self._reader.readuntil

        async def readuntil(*a, **kw):
            line = await original(*a, **kw)
            self._record(line)
            return line

        self._reader.readuntil = readuntil

    def _record(self, line):
        if getattr(self, "_bearer_exchange", False):
            return  # the lines of a token login carry the token
        if self._in_data:
            if line in (b".\r\n", b".\n"):
                self._in_data = False
            return
        verb, _, rest = line.strip().partition(b" ")
        verb = verb.decode("ascii", "replace").upper()
        tls = 1 if self.transport is not None and self.transport.get_extra_info("ssl_object") else 0
        extra = ""
        if verb == "MAIL":
            extra = " " + rest.decode("ascii", "replace")
        elif verb == "AUTH":  # the mechanism only, never an initial response
            extra = " " + rest.split(b" ")[0].decode("ascii", "replace").upper()
        say("CMD %s tls=%d%s" % (verb, tls, extra))
        if verb == "DATA":
            self._in_data = True

    def connection_lost(self, error):
        say("CLOSED")
        super().connection_lost(error)

    # Offered only when --mechanism names them (the others are excluded).
    async def auth_XOAUTH2(self, _, args):
        # base64 of "user=<user>^Aauth=Bearer <token>^A^A"
        blob = await self._initial_response(args)
        if blob is None:
            self._bearer_exchange = False
            return AuthResult(success=False, handled=True)
        fields = dict(f.partition("=")[::2] for f in blob.decode("utf-8", "replace").split("\x01") if f)
        return await self._check_bearer("XOAUTH2", fields.get("user", ""), fields.get("auth", ""))

    async def auth_OAUTHBEARER(self, _, args):
        # RFC 7628: "n,a=<user>,^Ahost=...^Aport=...^Aauth=Bearer <token>^A^A"
        blob = await self._initial_response(args)
        self._bearer_exchange = False
        if blob is None:
            return AuthResult(success=False, handled=True)
        text = blob.decode("utf-8", "replace")
        gs2, _, rest = text.partition("\x01")
        parts = gs2.split(",")
        if len(parts) < 3 or parts[0] not in ("n", "y") or not rest.endswith("\x01"):
            await self.push("501 5.5.2 Malformed OAUTHBEARER message")
            return AuthResult(success=False, handled=True)
        user = parts[1][2:] if parts[1].startswith("a=") else ""
        fields = dict(f.partition("=")[::2] for f in rest.split("\x01") if f)
        return await self._check_bearer("OAUTHBEARER", user, fields.get("auth", ""))

    async def _initial_response(self, args):
        """The client's first message: the initial response, or the answer to an empty 334."""
        self._bearer_exchange = True
        if len(args) > 1:
            if args[1] == "=":
                return b""
            try:
                return base64.b64decode(args[1].encode(), validate=True)
            except (binascii.Error, ValueError):
                await self.push("501 5.5.2 Can't decode base64")
                return None
        blob = await self.challenge_auth("")
        return None if blob is MISSING else blob

    async def _check_bearer(self, mechanism, user, auth):
        self._bearer_exchange = True
        try:
            return await self._check_bearer_token(mechanism, user, auth)
        finally:
            self._bearer_exchange = False

    async def _check_bearer_token(self, mechanism, user, auth):
        checker = self.event_handler.bearer
        scheme, _, token = auth.partition(" ")
        why = await checker.refusal(user, token) if scheme.lower() == "bearer" and token else "no bearer token"
        if why is None:
            say("AUTH %s ok %s" % (user, mechanism))
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        if why.startswith("temporary"):
            say("AUTH %s error %s %s" % (user, mechanism, why))
            await self.push("454 4.7.0 Temporary authentication failure")
            return AuthResult(success=False, handled=True)
        say("AUTH %s refused %s %s" % (user, mechanism, why))
        if mechanism == "XOAUTH2":
            error = {"status": "401", "schemes": "bearer", "scope": checker.scope}
        else:
            error = {"status": "invalid_token", "scope": checker.scope}
            if checker.issuer:
                error["openid-configuration"] = checker.issuer + "/.well-known/openid-configuration"
        await self.push(b"334 " + base64.b64encode(json.dumps(error, separators=(",", ":")).encode()))
        raw = await self._reader.readline()
        line = raw.strip()
        answer = "closed" if not raw else "empty" if not line else "x01" if line == b"AQ==" else line.decode("ascii", "replace")
        say("AUTH_ERROR_ANSWER %s" % answer)
        await self.push("535 5.7.8 Authentication credentials invalid")
        return AuthResult(success=False, handled=True)


class BearerChecker:
    """Asks the authorization server about a token (RFC 7662)."""

    def __init__(self, args):
        self.url = args.oauth_introspect
        self.scope = args.oauth_scope
        self.mailboxes = args.oauth_mailbox
        self.client_id = args.oauth_client
        self.secret = ""
        if args.oauth_secret_file:
            with open(args.oauth_secret_file, encoding="utf-8") as f:
                self.secret = f.read().strip()
        self.context = ssl.create_default_context(cafile=args.oauth_ca) if self.url else None
        parsed = urllib.parse.urlsplit(self.url or "")
        self.issuer = "%s://%s" % (parsed.scheme, parsed.netloc) if self.url else ""

    def _introspect(self, token):
        form = urllib.parse.urlencode({"token": token, "token_type_hint": "access_token",
                                       "client_id": self.client_id, "client_secret": self.secret}).encode()
        with urllib.request.urlopen(self.url, data=form, context=self.context, timeout=10) as response:
            return json.loads(response.read())

    async def refusal(self, user, token):
        """None when the token lets `user` send; otherwise why not ("temporary: ..." when unknown)."""
        if not self.url:
            return "no token checks configured (--oauth-introspect)"
        try:
            info = await asyncio.get_running_loop().run_in_executor(None, self._introspect, token)
        except (OSError, ValueError, urllib.error.URLError) as e:
            return "temporary: introspection failed: %s" % e
        if info.get("active") is not True:
            return "inactive token"
        if "exp" in info and int(info["exp"]) <= time.time():
            return "expired token"
        if self.scope and self.scope not in str(info.get("scope", "")).split():
            return "token without scope %s" % self.scope
        subject = info.get("sub") or info.get("username")
        if subject:
            if user != subject:
                return "token of %s, not %s" % (subject, user)
        elif user not in self.mailboxes:
            return "application token may not send as %s" % (user or "(nobody)")
        return None


def authenticator(args):
    def check(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False, message="504 5.5.4 Unrecognized authentication type")
        user = auth_data.login.decode("utf-8", "replace")
        ok = (not args.refuse_login and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        say("AUTH %s %s" % (user, "ok" if ok else "refused"))
        if ok:
            return AuthResult(success=True)
        return AuthResult(success=False, handled=False, message="535 5.7.8 Authentication credentials invalid")
    return check


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spool", required=True)
    parser.add_argument("--user", default="backup")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--refuse-login", action="store_true")
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--mechanism", default="LOGIN")  # comma-separated
    parser.add_argument("--size-limit", type=int, default=33554432)
    parser.add_argument("--refuse-data-after", type=int, default=0)  # refuse every message after the Nth
    parser.add_argument("--oauth-introspect")
    parser.add_argument("--oauth-ca")
    parser.add_argument("--oauth-client", default="")
    parser.add_argument("--oauth-secret-file")
    parser.add_argument("--oauth-scope", default="mail.send")
    parser.add_argument("--oauth-mailbox", action="append", default=[])
    args = parser.parse_args()
    handler = Handler(args)
    loop = asyncio.get_running_loop()
    context = None
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    offered = {m.strip().upper() for m in args.mechanism.split(",")}
    excluded = [m for m in ("LOGIN", "PLAIN", "XOAUTH2", "OAUTHBEARER") if m not in offered]
    options = dict(hostname="spool.test", auth_exclude_mechanism=excluded, authenticator=authenticator(args),
                   timeout=60, data_size_limit=args.size_limit)
    if args.tls == "starttls":
        options.update(tls_context=context, require_starttls=True, auth_require_tls=True)
    else:
        # With implicit TLS the whole session is protected; aiosmtpd only knows STARTTLS.
        options.update(auth_require_tls=False)
    server = await loop.create_server(lambda: RecordingSMTP(handler, **options), "127.0.0.1", 0,
                                      ssl=context if args.tls == "implicit" else None)
    say("PORT %d" % server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
