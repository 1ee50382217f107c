"""An SMTP server on the loopback address for the e-mail tests.

Prints the port it listens on, stores every message it accepts in the
folder given (NNN.eml the message as received, NNN.env the envelope, the
connection's TLS state and the login, NNN.body the decoded text part,
NNN.att.NAME each decoded attachment) and ends when its standard input
closes.
"""
import argparse
import email
import email.policy
import os
import socket
import ssl
import sys
import warnings
import logging

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%03d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        login = session.auth_data.login.decode() if session.authenticated and session.auth_data else ""
        with open(base + ".env", "w") as f:
            f.write("from=%s\n" % envelope.mail_from)
            for r in envelope.rcpt_tos:
                f.write("rcpt=%s\n" % r)
            tls = session.ssl or server.transport.get_extra_info("ssl_object")
            f.write("tls=%d\n" % (1 if tls else 0))
            f.write("login=%s\n" % login)
        msg = email.message_from_bytes(envelope.original_content or envelope.content, policy=email.policy.default)
        for part in msg.walk():
            if part.is_multipart():
                continue
            name = part.get_filename()
            data = part.get_payload(decode=True)
            if name:
                with open(base + ".att." + name, "wb") as f:
                    f.write(data)
            elif part.get_content_type() == "text/plain":
                with open(base + ".body", "wb") as f:
                    f.write(data)
        return "250 Message accepted"


def main():
    warnings.filterwarnings("ignore")
    logging.disable(logging.CRITICAL)
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--auth", help="USER:PASSWORD that the server accepts")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--implicit-tls", action="store_true", help="TLS from the first byte (no STARTTLS)")
    p.add_argument("--port", type=int, default=0, help="the port to listen on (default: a free one)")
    a = p.parse_args()

    port = a.port
    if not port:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]

    context = None
    if a.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

    kwargs = {}
    if a.auth:
        user, password = a.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login.decode() == user and auth_data.password.decode() == password
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
    if context and a.implicit_tls:
        kwargs["ssl_context"] = context
    elif context:
        kwargs["tls_context"] = context
    controller = Controller(Store(a.folder), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print(port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
