"""Certificates for the TLS end-to-end tests, made with the openssl command.

A private CA and, signed by it, a certificate for localhost and 127.0.0.1 (the good one)
and one whose only name is mail.example.invalid (its subject's common name is localhost,
which must not count when there are subject alternative names); and a self-signed
certificate for localhost that nothing trusts unless it is given as a trust anchor.

All keys are EC P-256: the whole set takes a few tens of milliseconds.

    certs = Certificates()          # in a temporary directory of its own
    certs.ca                        # the CA's PEM file, for --tls-ca
    certs.cert("good"), certs.key("good")
    certs.server_context("wrong_name")
    certs.cleanup()
"""

import os
import ssl
import subprocess
import tempfile

OPENSSL = os.environ.get("OPENSSL", "openssl")
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
DAYS = "30"

# name: (subject common name, subject alternative names, signed by the CA)
KINDS = {
    "good": ("localhost", "DNS:localhost,IP:127.0.0.1", True),
    "wrong_name": ("localhost", "DNS:mail.example.invalid", True),
    "self_signed": ("localhost", "DNS:localhost,IP:127.0.0.1", False),
}


class Certificates:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="postwick-certs-")
        self.dir = self._dir.name
        try:
            self.ca = self._path("ca", "pem")
            self._ca_key = self._path("ca", "key")
            self._openssl("req", "-x509", *EC_KEY, "-keyout", self._ca_key, "-out", self.ca,
                          "-days", DAYS, "-subj", "/CN=Postwick end-to-end test CA",
                          "-addext", "basicConstraints=critical,CA:TRUE",
                          "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            for name, (common_name, names, signed) in KINDS.items():
                self._make(name, common_name, names, signed)
        except BaseException:
            self.cleanup()
            raise

    def cert(self, name):
        return self._path(name, "pem")

    def key(self, name):
        return self._path(name, "key")

    def one_file_with_chain(self):
        """One PEM file as some servers keep it: a certificate for localhost and 127.0.0.1
        signed by an intermediate CA, that intermediate after it, then the key. A client
        that trusts only the CA verifies it only if the intermediate is sent too."""
        inter, inter_key = self._path("intermediate", "pem"), self._path("intermediate", "key")
        request, extensions = self._path("intermediate", "csr"), self._path("intermediate", "ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:TRUE,pathlen:0\n"
                    "keyUsage=critical,keyCertSign,cRLSign\n")
        self._openssl("req", "-new", *EC_KEY, "-keyout", inter_key, "-out", request,
                      "-subj", "/CN=Postwick end-to-end intermediate CA")
        self._openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self._ca_key,
                      "-set_serial", "4097", "-days", DAYS, "-extfile", extensions, "-out", inter)
        leaf, leaf_key = self._path("chained", "pem"), self._path("chained", "key")
        request, extensions = self._path("chained", "csr"), self._path("chained", "ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self._openssl("req", "-new", *EC_KEY, "-keyout", leaf_key, "-out", request,
                      "-subj", "/CN=localhost")
        self._openssl("x509", "-req", "-in", request, "-CA", inter, "-CAkey", inter_key,
                      "-set_serial", "4098", "-days", DAYS, "-extfile", extensions, "-out", leaf)
        combined = self._path("chained-all", "pem")
        with open(combined, "wb") as out:
            for part in (leaf, inter, leaf_key):
                with open(part, "rb") as f:
                    out.write(f.read())
        return combined

    def server_context(self, name):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert(name), self.key(name))
        return context

    def client_context(self):
        """What a mail client that trusts the private CA uses to reach a server directly."""
        return ssl.create_default_context(cafile=self.ca)

    def cleanup(self):
        self._dir.cleanup()

    def _make(self, name, common_name, names, signed):
        cert, key = self.cert(name), self.key(name)
        subject = "/CN=" + common_name
        if not signed:
            self._openssl("req", "-x509", *EC_KEY, "-keyout", key, "-out", cert, "-days", DAYS,
                          "-subj", subject, "-addext", "subjectAltName=" + names)
            return
        request, extensions = self._path(name, "csr"), self._path(name, "ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s\n" % names)
        self._openssl("req", "-new", *EC_KEY, "-keyout", key, "-out", request, "-subj", subject)
        self._openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self._ca_key,
                      "-set_serial", str(0x1000 + len(os.listdir(self.dir))), "-days", DAYS,
                      "-extfile", extensions, "-out", cert)

    def _path(self, name, suffix):
        return os.path.join(self.dir, "%s.%s" % (name, suffix))

    def _openssl(self, *args):
        result = subprocess.run([OPENSSL, *args], capture_output=True, timeout=30)
        if result.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
