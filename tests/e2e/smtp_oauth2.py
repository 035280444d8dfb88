"""XOAUTH2 and OAUTHBEARER (RFC 7628) for the aiosmtpd test server, the bearer token
checked by the authorisation server's introspection endpoint (RFC 7662), as a provider's
submission server does.

A token is taken only when introspection calls it active and its user is the one that
the exchange names (XOAUTH2's user=, OAUTHBEARER's a=). Any other token gets the error
challenge (334 and Base64 JSON), and after the client's answer to it, 535; an exchange
that names no user gets 535 straight away.
"""

import asyncio
import base64
import binascii
import json
import urllib.error
import urllib.parse
import urllib.request

from aiosmtpd.smtp import MISSING, AuthResult

MECHANISMS = ("XOAUTH2", "OAUTHBEARER")
FAILED = "535 5.7.8 Username and Password not accepted"
SCOPE = "mail"


class Introspection:
    """POSTs tokens to an introspection address that carries the resource server's
    credentials as user:password@ (the form Dovecot's oauth2 passdb takes too)."""

    def __init__(self, url_with_credentials):
        parts = urllib.parse.urlsplit(url_with_credentials)
        self.url = urllib.parse.urlunsplit(parts._replace(netloc=parts.hostname + (":%d" % parts.port if parts.port else "")))
        self.issuer = "%s://%s" % (parts.scheme, self.url.split("/")[2])
        pair = "%s:%s" % (parts.username or "", parts.password or "")
        self._authorization = "Basic " + base64.b64encode(pair.encode()).decode()
        self.calls = 0

    def check(self, token):
        """The introspection answer for token (a dict; {"active": False} when refused)."""
        self.calls += 1
        request = urllib.request.Request(
            self.url, data=urllib.parse.urlencode({"token": token, "token_type_hint": "access_token"}).encode(),
            headers={"Authorization": self._authorization, "Accept": "application/json",
                     "Content-Type": "application/x-www-form-urlencoded"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.load(answer)
        except (urllib.error.URLError, ValueError, OSError):
            return {"active": False}


def parse_xoauth2(blob):
    """(user, token) from "user=U^Aauth=Bearer T^A^A"; None where it is not that."""
    fields = _fields(blob.split(b"\x01"))
    if fields is None or "user" not in fields:
        return None
    token = _bearer(fields.get("auth"))
    return None if token is None else (fields["user"], token)


def parse_oauthbearer(blob):
    """(user, token) from "n,a=U,^Aauth=Bearer T^A^A" (RFC 7628); user is None when the
    GS2 header names nobody; None where it is not that."""
    header, _, rest = blob.partition(b"\x01")
    parts = header.split(b",")
    if len(parts) < 3 or parts[0] not in (b"n", b"y"):
        return None
    user = None
    if parts[1].startswith(b"a="):
        user = parts[1][2:].replace(b"=2C", b",").replace(b"=3D", b"=").decode(errors="replace")
    elif parts[1]:
        return None
    fields = _fields(rest.split(b"\x01"))
    if fields is None:
        return None
    token = _bearer(fields.get("auth"))
    return None if token is None else (user, token)


def _fields(items):
    # The exchange ends in two ^A: the last two items are empty, and no other is.
    if len(items) < 3 or items[-1] or items[-2]:
        return None
    fields = {}
    for item in items[:-2]:
        key, equals, value = item.partition(b"=")
        if not equals:
            return None
        fields[key.decode(errors="replace")] = value.decode(errors="replace")
    return fields


def _bearer(auth):
    if auth is None or auth[:7].lower() != "bearer " or not auth[7:].strip():
        return None
    return auth[7:].strip()


class BearerMechanisms:
    """auth_XOAUTH2 and auth_OAUTHBEARER for an aiosmtpd handler: aiosmtpd calls them
    with the SMTP protocol object and the AUTH arguments. on_login(server, mechanism,
    user) is told of each success."""

    def __init__(self, introspection, on_login):
        self.introspection = introspection
        self._on_login = on_login

    async def auth_XOAUTH2(self, server, args):
        challenge = {"status": "401", "schemes": "bearer", "scope": SCOPE}
        return await self._exchange(server, args, "XOAUTH2", parse_xoauth2, challenge)

    async def auth_OAUTHBEARER(self, server, args):
        challenge = {"status": "invalid_token", "scope": SCOPE,
                     "openid-configuration": self.introspection.issuer + "/.well-known/openid-configuration"}
        return await self._exchange(server, args, "OAUTHBEARER", parse_oauthbearer, challenge)

    async def _exchange(self, server, args, mechanism, parse, challenge):
        if len(args) == 2:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        else:
            blob = await server.challenge_auth("")
            if blob is MISSING:
                return AuthResult(success=False, handled=True)
        parsed = parse(blob)
        if parsed is None:
            await server.push("501 5.5.2 Malformed %s exchange" % mechanism)
            return AuthResult(success=False, handled=True)
        user, token = parsed
        if not user:
            # As Dovecot does: an exchange that names nobody fails at once, no challenge.
            return AuthResult(success=False, handled=False, message=FAILED)
        loop = asyncio.get_running_loop()
        answer = await loop.run_in_executor(None, self.introspection.check, token)
        if answer.get("active") is True and answer.get("username") == user:
            self._on_login(server, mechanism, user)
            return AuthResult(success=True, auth_data=user)
        # The client answers the error challenge (an empty line, or ^A) before the failure.
        if await server.challenge_auth(json.dumps(challenge, separators=(",", ":"))) is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False, message=FAILED)
