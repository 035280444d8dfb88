"""The servers of the OAuth2 end-to-end tests, started once a module: the authorisation
server (oidc-provider), Dovecot (POP3 and IMAP) and the SMTP server, both taking OAuth2
tokens alone and checking them by introspection.

    servers = OAuthMailServers({"alice": "alice-pw"})   # cleaned up with the module
    servers.dovecot.set_messages("alice", [MESSAGE])
    servers.accounts_line("alice")                      # the account's accounts-file line
"""

import unittest

from dovecot_server import HOST, DovecotServer
from oauth_server import OAuthServer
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
