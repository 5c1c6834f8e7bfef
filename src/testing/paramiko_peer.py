"""An SSH peer independent of ours, on Debian's python3-paramiko, for
interoperability tests with odd but legal protocol behaviour. Two modes:

    paramiko_peer.py server CONFIG_JSON
        Serves one connection on 127.0.0.1, an ephemeral port written to
        CONFIG["port_file"], with the host key in CONFIG["host_key"] (an
        OpenSSH or PEM private key file: Ed25519, ECDSA or RSA). Password
        authentication for CONFIG["user"] with CONFIG["password"], and
        public-key authentication with the key of the OpenSSH public key
        file CONFIG["client_key"] when given.
        With CONFIG["output_bytes"] it also takes one channel, a session
        (on its "exec") or a "direct-tcpip", and sends that many bytes on it
        (byte i is i % 256), then exit-status 0 (a session), EOF and CLOSE,
        and closes TCP CONFIG["hangup_after"] seconds later without waiting
        for the client's CLOSE, as small servers do.

    paramiko_peer.py client CONFIG_JSON
        Connects to 127.0.0.1:CONFIG["port"] (written back to port_file at
        start), finishes the key exchange, sends the global request
        "ping@vdk.test" with want-reply and exits 0 once it has its answer.

Both modes take CONFIG["kex"] (the key exchanges offered, in order) and
CONFIG["guess"]: true makes the KEXINIT announce a guessed key exchange
packet and sends one right after it (the client an ECDH init on P-256, the
server a reply whose first string claims 4 GB), which the other side must
drop when the guess is wrong. CONFIG["log"], when given, gets one JSON line
per event: {"event": "done", "kex": name, "reply": bool} and errors.
"""
import json
import os
import socket
import sys
import threading
import time

import paramiko
from paramiko.message import Message
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization

MSG_KEXINIT = 20
MSG_KEX_ECDH_INIT = 30
MSG_KEX_ECDH_REPLY = 31
TIMEOUT = 60


def publish_port(cfg, port):
    with open(cfg["port_file"] + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])


def log(cfg, record):
    if cfg.get("log"):
        with open(cfg["log"], "a") as f:
            f.write(json.dumps(record) + "\n")


def guessed_packet(server_mode):
    if server_mode:
        # A reply whose host key string runs far past the packet.
        return bytes([MSG_KEX_ECDH_REPLY]) + b"\xff\xff\xff\xf0" + b"\x00" * 16
    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    m = Message()
    m.add_byte(bytes([MSG_KEX_ECDH_INIT]))
    m.add_string(point)
    return m.asbytes()


class PeerTransport(paramiko.Transport):
    """A transport whose KEXINIT may announce and send a guessed packet."""

    guess = False

    def _send_kex_init(self):
        if not self.guess:
            return super()._send_kex_init()
        send = self._send_message

        def send_guessing(m):
            data = bytearray(m.asbytes())
            if data[0] != MSG_KEXINIT:
                return send(m)
            data[-5] = 1  # first_kex_packet_follows, before the reserved word
            # The exchange hash covers the KEXINIT as sent.
            self.local_kex_init = self._latest_kex_init = bytes(data)
            send(Message(bytes(data)))
            send(Message(guessed_packet(self.server_mode)))

        self._send_message = send_guessing
        try:
            super()._send_kex_init()
        finally:
            del self._send_message


def make_transport(cfg, sock):
    t = PeerTransport(sock)
    t.guess = bool(cfg.get("guess"))
    if cfg.get("kex"):
        t.get_security_options().kex = tuple(cfg["kex"])
    return t


class Server(paramiko.ServerInterface):
    def __init__(self, cfg):
        self.cfg = cfg
        self.client_key = None
        if cfg.get("client_key"):
            with open(cfg["client_key"]) as f:
                self.client_key = f.read().split()[1]
        self.serving = cfg.get("output_bytes") is not None
        # Set once the channel to write on is ready: an exec'd session or a
        # direct-tcpip channel.
        self.ready = threading.Event()
        self.kind = None

    def get_allowed_auths(self, username):
        return "password,publickey" if self.client_key else "password"

    def check_auth_password(self, username, password):
        if username == self.cfg.get("user") and password == self.cfg.get("password"):
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        if username == self.cfg.get("user") and key.get_base64() == self.client_key:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if self.serving and kind == "session" and self.kind is None:
            self.kind = kind
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        if self.serving and self.kind is None:
            self.kind = "direct-tcpip"
            self.ready.set()
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        log(self.cfg, {"event": "exec", "command": command.decode("utf-8", "replace")})
        self.ready.set()
        return True


def load_host_key(path):
    for cls in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            return cls.from_private_key_file(path)
        except (paramiko.SSHException, ValueError):
            continue
    raise SystemExit("cannot load host key " + path)


def serve(cfg):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    publish_port(cfg, lsock.getsockname()[1])
    lsock.settimeout(TIMEOUT)
    conn, _ = lsock.accept()
    t = make_transport(cfg, conn)
    t.add_server_key(load_host_key(cfg["host_key"]))
    done = threading.Event()
    try:
        server = Server(cfg)
        t.start_server(event=done, server=server)
        done.wait(TIMEOUT)
        if not t.is_active():
            log(cfg, {"event": "error", "error": str(t.get_exception())})
            return 1
        log(cfg, {"event": "kex", "kex": t.kex_engine.__class__.__name__})
        if server.serving:
            return send_and_hang_up(cfg, t, server)
        # Serve until the client goes.
        while t.is_active():
            t.join(0.2)
    finally:
        t.close()
    return 0


def send_and_hang_up(cfg, t, server):
    chan = t.accept(TIMEOUT)
    if chan is None or not server.ready.wait(TIMEOUT):
        log(cfg, {"event": "error", "error": "no channel to write on"})
        return 1
    n = cfg["output_bytes"]
    block = bytes(range(256)) * 256
    sent = 0
    while sent < n:
        part = block[: min(len(block), n - sent)]
        chan.sendall(part)
        sent += len(part)
    if server.kind == "session":
        chan.send_exit_status(0)
    chan.shutdown_write()
    chan.close()
    log(cfg, {"event": "closed", "kind": server.kind, "sent": sent})
    time.sleep(cfg.get("hangup_after", 0))
    return 0


def client(cfg):
    publish_port(cfg, cfg["port"])
    sock = socket.create_connection(("127.0.0.1", cfg["port"]), timeout=TIMEOUT)
    t = make_transport(cfg, sock)
    try:
        t.start_client(timeout=TIMEOUT)
        reply = t.global_request("ping@vdk.test", wait=True)
        log(cfg, {"event": "done", "kex": t.kex_engine.__class__.__name__,
                  "reply": reply is not None})
    except Exception as e:  # reported to the test through the log and status
        log(cfg, {"event": "error", "error": repr(e)})
        return 1
    finally:
        t.close()
    return 0


def main():
    mode, cfg = sys.argv[1], json.loads(sys.argv[2])
    sys.exit(serve(cfg) if mode == "server" else client(cfg))


if __name__ == "__main__":
    main()
