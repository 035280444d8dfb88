"""The real authorisation server of the end-to-end tests (../e2e/oauth_server.py) for the
unit tests of the token client: started here, then driven a line at a time on standard
input, each answer one line of JSON on standard output.

    consent USER           -> {"refresh_token": ...}   device grant, consent given
    refresh TOKEN          -> {"status": 200} or {"status": 400, "error": "invalid_grant"}
    revoke TOKEN           -> {}
    introspect TOKEN       -> the introspection answer
    requests               -> [{path, grant_type, client_id, status}, ...]
    pause / resume         -> {}   the provider takes connections but answers none
"""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from oauth_server import OAuthError, OAuthServer  # noqa: E402


def main():
    with OAuthServer({"alice": "alice-pw", "bob": "bob-pw", "scanner": "scanner-pw"}) as oauth:
        def say(value):
            sys.stdout.write(json.dumps(value) + "\n")
            sys.stdout.flush()

        say({"issuer": oauth.issuer, "token_endpoint": oauth.token_url})
        for line in sys.stdin:
            command, _, argument = line.strip().partition(" ")
            if command == "consent":
                say({"refresh_token": oauth.token_for(argument).refresh_token})
            elif command == "refresh":
                try:
                    oauth.refresh(argument)
                    say({"status": 200})
                except OAuthError as error:
                    say({"status": error.status, "error": error.error})
            elif command == "revoke":
                oauth.revoke(argument)
                say({})
            elif command == "introspect":
                say(oauth.introspect(argument))
            elif command == "requests":
                say(oauth.requests())
            elif command == "pause":
                os.kill(oauth.process.pid, signal.SIGSTOP)
                say({})
            elif command == "resume":
                os.kill(oauth.process.pid, signal.SIGCONT)
                say({})
            else:
                say({"unknown": command})


if __name__ == "__main__":
    main()
