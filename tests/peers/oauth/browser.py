#!/usr/bin/python3
"""The person at a browser, for the OAuth tests: walks the authorization
server's pages (server.mjs) with plain HTTP and a cookie jar.

  browser.py device URL USER_CODE --ca CA --account NAME [--deny]
      opens the verification page URL, enters the code, logs in, consents.
  browser.py authorize URL --ca CA --account NAME [--deny] [--no-follow]
      opens the authorization address a program printed, logs in, consents,
      and opens the redirect to the loopback address (unless --no-follow).
  browser.py deliver URL
      opens URL (the loopback redirect) once.
  browser.py control URL --ca CA [--token-on-fd3]
      posts to one of the server's test controls (with token=<descriptor 3's
      bytes> when asked) and prints "DONE <answer>".
  browser.py post URL --ca CA
      posts the form on descriptor 3 (URL-encoded) as a client would and
      prints "STATUS <http status>", "FIELD <name> <value>" for each field of
      the JSON reply that is a string or a number, then "DONE".

Prints "REDIRECT <url>" for the address the server sent it to, "LOOPBACK
<status>" for the program's answer, "DONE <text>" at the end; on failure
"FAILED <what the page said>" and exit status 1.
"""
import argparse
import html.parser
import http.cookiejar
import json
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


class Forms(html.parser.HTMLParser):
    """The forms of a page (id, action, hidden and text inputs) and its error text."""

    def __init__(self):
        super().__init__()
        self.forms, self.error, self.result = [], None, None
        self._form, self._capture = None, None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self._form = {"id": a.get("id", ""), "action": a.get("action", ""), "fields": {}}
            self.forms.append(self._form)
        elif tag == "input" and self._form is not None and a.get("name"):
            self._form["fields"][a["name"]] = a.get("value") or ""
        elif tag == "p" and (a.get("class") == "error" or a.get("id") == "result"):
            self._capture = "error" if a.get("class") == "error" else "result"
            setattr(self, self._capture, "")

    def handle_endtag(self, tag):
        if tag == "form":
            self._form = None
        elif tag == "p":
            self._capture = None

    def handle_data(self, data):
        if self._capture:
            setattr(self, self._capture, getattr(self, self._capture) + data)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fail(text):
    print("FAILED " + " ".join(text.split()), flush=True)
    sys.exit(1)


def is_loopback(url):
    parsed = urllib.parse.urlsplit(url)
    return parsed.scheme == "http" and parsed.hostname in ("127.0.0.1", "localhost", "::1")


def deliver(url):
    try:
        with urllib.request.urlopen(url, timeout=15) as response:
            status = response.status
    except urllib.error.HTTPError as e:
        status = e.code
    except OSError as e:
        fail("the loopback address did not answer: %s" % e)
    print("LOOPBACK %d" % status, flush=True)
    return status


def control(url, context, token_on_fd3):
    form = {}
    if token_on_fd3:
        with os.fdopen(3, "rb") as f:
            form["token"] = f.read().decode()
    try:
        with urllib.request.urlopen(url, data=urllib.parse.urlencode(form).encode(), context=context, timeout=15) as r:
            print("DONE " + r.read().decode().strip(), flush=True)
    except urllib.error.HTTPError as e:
        fail("%s: %s" % (url, e.read().decode()))
    except OSError as e:
        fail("%s did not answer: %s" % (url, e))


def post(url, context):
    with os.fdopen(3, "rb") as f:
        form = f.read()
    request = urllib.request.Request(url, data=form, headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, context=context, timeout=15) as r:
            status, body = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    except OSError as e:
        fail("%s did not answer: %s" % (url, e))
    print("STATUS %d" % status, flush=True)
    try:
        reply = json.loads(body)
    except ValueError:
        reply = {}
    for name, value in (reply.items() if isinstance(reply, dict) else []):
        if isinstance(value, (str, int)) and not isinstance(value, bool):
            print("FIELD %s %s" % (name, value), flush=True)
        elif isinstance(value, bool):
            print("FIELD %s %s" % (name, "true" if value else "false"), flush=True)
    print("DONE", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["device", "authorize", "deliver", "control", "post"])
    parser.add_argument("url")
    parser.add_argument("user_code", nargs="?")
    parser.add_argument("--ca")
    parser.add_argument("--account", default="backup@example.com")
    parser.add_argument("--deny", action="store_true")
    parser.add_argument("--no-follow", action="store_true")
    parser.add_argument("--token-on-fd3", action="store_true")
    args = parser.parse_args()
    if args.mode == "deliver":
        deliver(args.url)
        print("DONE delivered", flush=True)
        return

    context = ssl.create_default_context(cafile=args.ca)
    if args.mode == "control":
        control(args.url, context, args.token_on_fd3)
        return
    if args.mode == "post":
        post(args.url, context)
        return
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
        urllib.request.HTTPSHandler(context=context), NoRedirect())

    url, data = args.url, None
    seen = {}
    for _ in range(20):
        request = urllib.request.Request(url, data=urllib.parse.urlencode(data).encode() if data is not None else None)
        try:
            response = opener.open(request, timeout=15)
        except urllib.error.HTTPError as e:
            response = e
        except OSError as e:
            fail("%s did not answer: %s" % (url, e))
        status = response.status if hasattr(response, "status") else response.code
        body = response.read().decode("utf-8", "replace")
        if status in (301, 302, 303, 307, 308):
            location = urllib.parse.urljoin(url, response.headers["Location"])
            if is_loopback(location):
                print("REDIRECT " + location, flush=True)
                if not args.no_follow:
                    deliver(location)
                print("DONE redirected", flush=True)
                return
            url, data = location, None
            continue
        page = Forms()
        page.feed(body)
        if page.result is not None:
            if args.deny:
                fail("the login went through although denied")
            print("DONE " + page.result, flush=True)
            return
        if args.deny and seen.get("consent"):
            # a device login ends on the server's page; the program learns it by polling
            print("DONE denied: " + " ".join((page.error or "").split()), flush=True)
            return
        form = page.forms[0] if page.forms else None
        if form is None or page.error is not None and seen.get(form["id"]):
            fail(page.error or ("HTTP %d: %s" % (status, body[:300])))
        seen[form["id"]] = seen.get(form["id"], 0) + 1
        if seen[form["id"]] > 2:
            fail(page.error or "the page %s came back again" % form["id"])
        fields = dict(form["fields"])
        if form["id"] == "op.deviceInputForm":
            if args.mode != "device":
                fail(page.error or "a device code page where none was expected")
            if page.error is not None:
                fail(page.error)
            fields["user_code"] = args.user_code or ""
        elif form["id"] == "login":
            if page.error is not None:
                fail(page.error)
            fields["login"] = args.account
        elif form["id"] == "consent":
            fields["decision"] = "deny" if args.deny else "approve"
        url, data = urllib.parse.urljoin(url, form["action"]), fields
    fail("too many pages without an end")


if __name__ == "__main__":
    main()
