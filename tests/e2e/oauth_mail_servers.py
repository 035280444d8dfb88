"""The servers of the OAuth2 end-to-end tests, started once a module: the authorisation
server (oidc-provider), Dovecot (POP3 and IMAP) and the SMTP server, both taking OAuth2
tokens alone and checking them by introspection.

    servers = OAuthMailServers({"alice": "alice-pw"})   # cleaned up with the module
    servers.dovecot.set_messages("alice", [MESSAGE])
    servers.accounts_line("alice")                      # the account's accounts-file line
    servers.oauth_line("alice")                         # its line of oauth.txt: tokens held
    servers.authorize(relay.accounts_path, "alice", "local pw")  # consent, as the user gives it
"""

import re
import subprocess
import unittest

import oauth_server
from dovecot_server import HOST, DovecotServer
from oauth_server import OAuthServer
from postwick_process import BINARY
from smtp_server import SmtpServer


class OAuthMailServers:
    """users: {name: password at the provider}; each is a mail user of both servers too.
    mechanisms: the bearer mechanisms the mail servers offer ("XOAUTH2", "OAUTHBEARER").
    The rest goes to OAuthServer."""

    def __init__(self, users, mechanisms=("XOAUTH2", "OAUTHBEARER"), oauth=None, **oauth_options):
        if oauth is None:
            oauth = OAuthServer(users, **oauth_options)
            unittest.addModuleCleanup(oauth.stop)
        self.oauth = oauth
        introspection = oauth.introspection_url_with_credentials()
        self.dovecot = DovecotServer({user: "unused" for user in users}, imap=True, oauth2=introspection,
                                     oauth2_only=True,
                                     oauth2_mechanisms=tuple(m.lower() for m in mechanisms))
        unittest.addModuleCleanup(self.dovecot.stop)
        self.smtp = SmtpServer(oauth2=introspection, oauth2_mechanisms=tuple(mechanisms)).start()
        unittest.addModuleCleanup(self.smtp.stop)

    def accounts_line(self, user):
        """user, POP3 server, SMTP server, sender address, IMAP server."""
        return "%s\t%s:%d\t%s:%d\t%s@example.test\t%s:%d\n" % (
            user, HOST, self.dovecot.port, HOST, self.smtp.port, user, HOST, self.dovecot.imap_port)

    def oauth_line(self, user, client_id=oauth_server.PUBLIC_CLIENT):
        """The account's line of the file beside the accounts file: Postwick holds its
        tokens, from this provider and client registration."""
        return "%s\tissuer\t%s\t\t%s\t%s\n" % (user, client_id, self.oauth.issuer, oauth_server.SCOPE)

    def authorize(self, accounts_path, user, password=None, timeout=20):
        """postwick --authorize by the device grant, the user approving the code at the
        provider. An account of devices has no local password: none is given."""
        process = subprocess.Popen([BINARY, "--accounts", accounts_path, "--authorize", user,
                                    "--authorize-flow", "device"] + (["--password-stdin"] if password else []),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if password:
                process.stdin.write((password + "\n").encode())
                process.stdin.flush()
            code = None
            while code is None:
                line = process.stdout.readline().decode()
                if not line:
                    raise AssertionError("no device code for %s: %s" % (user, process.stderr.read().decode()))
                match = re.search(r"code (\d{4}-\d{4})", line)
                code = match and match.group(1)
            self.oauth.approve_device(code, user)
            _, err = process.communicate(timeout=timeout)
            if process.returncode != 0:
                raise AssertionError("--authorize %s failed: %s" % (user, err.decode()))
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
