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
        (byte i is i % 256), then CONFIG["stderr"] as standard error when
        given, exit-status CONFIG["exit_status"] (0 unless given; a session),
        EOF and CLOSE, and closes TCP CONFIG["hangup_after"] seconds later
        without waiting for the client's CLOSE, as small servers do. With
        CONFIG["shutdown_write"] it shuts its sending half of TCP right after
        the CLOSE instead and reads on until the client goes.
        With CONFIG["flood"] = N it takes one session and, on its "exec",
        floods while it answers: N global requests and N requests on the
        session, all wanting a reply (see flood() below).
        With CONFIG["unread_flood"] = {"kind", "want_reply", "seconds",
        "payload", "sessions"} it takes that many sessions (1 unless given)
        and, once every one's "exec" is answered, logs {"event":
        "unread_flood_start"}, reads nothing more from its socket and sends
        requests for that many seconds as fast as the socket takes them:
        "hostkeys-00@openssh.com" (kind "hostkeys") or FLOOD_REQUEST (kind
        "global"), or FLOOD_REQUEST on the sessions in turn (kind
        "channel"), each with payload bytes of data; then {"event":
        "unread_flood", "sent": count} and it hangs up.
        With CONFIG["late_status_ms"] = D it takes every session until the
        client goes and, on each "exec" of a number N, writes "ran N\n",
        sends its EOF, exit-status N D milliseconds later and only then its
        CLOSE: a CLOSE of the client's that comes first is answered only
        after the status, as RFC 4254 allows. On an "exec" of "open N" it
        first opens N "forwarded-tcpip" channels to its client one after
        another, for a port nobody asked to have forwarded, and writes
        "refused R\n", R being how many the client refused; on an "exec" of
        "drop" it ends the connection at once, without status or CLOSE, and
        logs {"event": "drop"}. Each session logs
        {"event": "late_status", "status": N, "close_first": whether the
        client's CLOSE came before the status}. With CONFIG["after_close"]
        = {"kind", "delay_ms"} it then sends on the channel it has closed,
        delay_ms later, what kind names (against RFC 4254, which asks a
        party to send nothing after its CLOSE): "request", a request that
        wants a reply, or "data"; and logs {"event": "after_close", "kind",
        "status"}. A session whose command is "wait" writes "alive\n" and
        ends with status 0 once such a message has gone on another session.
        With CONFIG["stray"] = KIND the first session of a number sends a
        message RFC 4254 does not allow there, and logs {"event": "stray",
        "kind", "status"}: "data_after_eof" or "stderr_after_eof" (data or
        standard error right after its EOF), "channel_success" or
        "request_success" (an answer, on the channel or for the connection,
        to no request), "malformed" (data whose length claims more than the
        message holds) or "past_window" (4096 bytes "x" beyond the client's
        window, after "w" bytes until its window has stayed spent for two
        seconds: the client
        reading nothing by then, the test holds its output unread until this
        event). A "wait" session ends once the stray message has gone, as
        above.
        With CONFIG["hold_opens"] = PATH every session open after the first
        logs {"event": "open_held"} and is confirmed only once the file PATH
        exists (nothing else on the connection is read meanwhile); with
        CONFIG["refuse_later_opens"] every one is refused instead
        ("administratively prohibited"); with CONFIG["refuse_opens"] the
        first one too. With CONFIG["silent_opens"] = N the N session opens
        after the first are neither confirmed nor refused, each logging
        {"event": "open_silent"}, while everything else on the connection
        goes on (the opens after them are served as ever); once the file
        CONFIG["answer_silent"] exists, when given, each of them is
        confirmed after all ({"event": "silent_confirmed"}), the client's
        CLOSE of one is answered at once and logged ({"event":
        "silent_closed"}), and whatever else comes on one is logged as
        {"event": "silent_message", "type": message number}.

    paramiko_peer.py flood CONFIG_JSON
        A client that reaches its server through CONFIG["proxy_command"],
        logs in as CONFIG["user"] with the private key CONFIG["key"], opens a
        session, sends "exec" and floods as the server does, while it answers
        the server's requests; exits 0 once every reply has come.

    paramiko_peer.py eof_after CONFIG_JSON
        A client that reaches its server through CONFIG["proxy_command"] as
        the flood client does, runs CONFIG["command"] on a session, sends
        CONFIG["requests"] requests on it that want a reply and then its
        EOF, and waits for the channel's close: {"event": "eof_after",
        "replies": replies had before the close}.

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
import gc
import json
import logging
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
MSG_GLOBAL_REQUEST = 80
MSG_REQUEST_SUCCESS = 81
MSG_REQUEST_FAILURE = 82
MSG_CHANNEL_REQUEST = 98
MSG_CHANNEL_SUCCESS = 99
MSG_CHANNEL_FAILURE = 100
FLOOD_REQUEST = "flood@vdk.test"
TIMEOUT = 60
# How long a flood may take: without a bridge, 1,000 each way take half a
# second.
FLOOD_TIMEOUT = 30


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
        self.serving = (cfg.get("output_bytes") is not None or bool(cfg.get("flood"))
                        or bool(cfg.get("unread_flood")))
        # Late-status mode: every session's command, by channel number, and
        # a flag raised once it has come.
        self.late = cfg.get("late_status_ms") is not None
        self.commands = {}
        self.exec_seen = {}
        # Set once the channel to write on is ready: an exec'd session or a
        # direct-tcpip channel.
        self.ready = threading.Event()
        self.kind = None
        # The sessions an unread flood takes, and how many have had their
        # "exec".
        flood = cfg.get("unread_flood") or {}
        self.sessions = int(flood.get("sessions", 1))
        self.opened = 0
        self.execs = 0
        self.lock = threading.Lock()
        # Set once a flood's handlers are in place: the "exec" is answered
        # only then.
        self.flood_ready = threading.Event()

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
        if self.late:
            if kind != "session":
                return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
            if self.cfg.get("refuse_opens") or (self.cfg.get("refuse_later_opens") and self.exec_seen):
                return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
            self.exec_seen[chanid] = threading.Event()
            hold = self.cfg.get("hold_opens")
            if hold and len(self.exec_seen) > 1:
                log(self.cfg, {"event": "open_held"})
                deadline = time.monotonic() + TIMEOUT
                while not os.path.exists(hold) and time.monotonic() < deadline:
                    time.sleep(0.01)
            return paramiko.OPEN_SUCCEEDED
        with self.lock:
            if self.serving and kind == "session" and self.opened < self.sessions and (
                    self.kind in (None, "session")):
                self.kind = kind
                self.opened += 1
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
        if self.late:
            # The session starts once the reply is out (serve_late_status).
            self.commands[channel.get_id()] = command.decode("utf-8", "replace")
            return True
        if self.cfg.get("flood"):
            self.flood_ready.wait(TIMEOUT)
        with self.lock:
            self.execs += 1
            if self.execs >= self.sessions:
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
        if cfg.get("flood"):
            return serve_flood(cfg, t, server)
        if cfg.get("unread_flood"):
            return serve_unread_flood(cfg, t, server)
        if server.late:
            return serve_late_status(cfg, t, server)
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
    if cfg.get("stderr"):
        chan.sendall_stderr(cfg["stderr"].encode())
    if server.kind == "session":
        chan.send_exit_status(cfg.get("exit_status", 0))
    chan.shutdown_write()
    chan.close()
    if cfg.get("shutdown_write"):
        t.sock.shutdown(socket.SHUT_WR)
        log(cfg, {"event": "closed", "kind": server.kind, "sent": sent})
        # Reads on (a reset could discard what is still on its way) until
        # the client goes; what it sends needs no answer.
        deadline = time.monotonic() + TIMEOUT
        while t.is_active() and time.monotonic() < deadline:
            t.join(0.2)
        return 0
    log(cfg, {"event": "closed", "kind": server.kind, "sent": sent})
    time.sleep(cfg.get("hangup_after", 0))
    return 0


def serve_late_status(cfg, t, server):
    delay = cfg["late_status_ms"] / 1000
    lock = threading.Lock()
    # Channels whose status is out, and the client's CLOSE held for those
    # whose status is not.
    status_sent = set()
    held = {}
    ctable = dict(type(t)._channel_handler_table)
    answer_close = ctable[paramiko.common.MSG_CHANNEL_CLOSE]

    # Session opens answered late or never (CONFIG["silent_opens"]): the
    # client's number, window and packet size of each waiting, and our
    # numbers of those confirmed late.
    silent_left = [int(cfg.get("silent_opens", 0))]
    silent_waiting = []
    silent_ids = set()
    # The transport holds its channels weakly, and one collected closes
    # itself: those confirmed late are held here.
    silent_channels = []

    def on_close(ch, m):
        with lock:
            silent = ch.get_id() in silent_ids
            if not silent and ch.get_id() not in status_sent:
                held[ch.get_id()] = m
                return
        if silent:
            log(cfg, {"event": "silent_closed"})
        answer_close(ch, m)

    ctable[paramiko.common.MSG_CHANNEL_CLOSE] = on_close
    # A session's output starts once the reply to its "exec" has gone: the
    # CLOSE must not overtake it.
    handle_request = ctable[MSG_CHANNEL_REQUEST]

    def on_request(ch, m):
        handle_request(ch, m)
        if ch.get_id() in server.commands:
            server.exec_seen[ch.get_id()].set()

    ctable[MSG_CHANNEL_REQUEST] = on_request
    for ptype, handler in list(ctable.items()):
        if ptype == paramiko.common.MSG_CHANNEL_CLOSE:
            continue

        def watched(ch, m, handler=handler, ptype=ptype):
            if ch.get_id() in silent_ids:
                log(cfg, {"event": "silent_message", "type": ptype})
            handler(ch, m)

        ctable[ptype] = watched
    t._channel_handler_table = ctable

    def confirm_silent():
        path = cfg["answer_silent"]
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
        with lock:
            waiting = list(silent_waiting)
            silent_waiting.clear()
            silent_left[0] = 0
        for chanid, window, max_packet in waiting:
            # As paramiko confirms an open itself, the channel made known
            # first so that the client's CLOSE finds it.
            with t.lock:
                mine = t._next_channel()
                chan = paramiko.Channel(mine)
                t._channels.put(mine, chan)
                t.channels_seen[mine] = True
                chan._set_transport(t)
                chan._set_window(t.default_window_size, t.default_max_packet_size)
                chan._set_remote_channel(chanid, window, max_packet)
            with lock:
                silent_ids.add(mine)
                silent_channels.append(chan)
            m = Message()
            m.add_byte(paramiko.common.cMSG_CHANNEL_OPEN_SUCCESS)
            m.add_int(chanid)
            m.add_int(mine)
            m.add_int(t.default_window_size)
            m.add_int(t.default_max_packet_size)
            t._send_user_message(m)
            log(cfg, {"event": "silent_confirmed"})

    handlers = dict(type(t)._handler_table)
    parse_open = handlers[paramiko.common.MSG_CHANNEL_OPEN]
    confirmer = []

    def on_open(tr, m):
        kind = m.get_text()
        chanid = m.get_int()
        window = m.get_int()
        max_packet = m.get_int()
        m.rewind()
        with lock:
            silent = kind == "session" and bool(server.exec_seen) and silent_left[0] > 0
            if silent:
                silent_left[0] -= 1
                silent_waiting.append((chanid, window, max_packet))
        if not silent:
            return parse_open(tr, m)
        log(cfg, {"event": "open_silent"})
        if cfg.get("answer_silent") and not confirmer:
            confirmer.append(threading.Thread(target=confirm_silent, daemon=True))
            confirmer[0].start()

    handlers[paramiko.common.MSG_CHANNEL_OPEN] = on_open
    t._handler_table = handlers

    after = cfg.get("after_close")
    late_sent = threading.Event()
    stray = cfg.get("stray")
    stray_taken = []

    def send_stray(chan, status):
        m = Message()
        kind = stray
        if kind in ("data_after_eof", "past_window"):
            m.add_byte(paramiko.common.cMSG_CHANNEL_DATA)
            m.add_int(chan.remote_chanid)
            m.add_string(b"late" if kind == "data_after_eof" else b"x" * 4096)
        elif kind == "stderr_after_eof":
            m.add_byte(paramiko.common.cMSG_CHANNEL_EXTENDED_DATA)
            m.add_int(chan.remote_chanid)
            m.add_int(1)
            m.add_string(b"late")
        elif kind == "channel_success":
            m.add_byte(bytes([MSG_CHANNEL_SUCCESS]))
            m.add_int(chan.remote_chanid)
        elif kind == "request_success":
            m.add_byte(bytes([MSG_REQUEST_SUCCESS]))
        else:  # malformed
            m.add_byte(paramiko.common.cMSG_CHANNEL_DATA)
            m.add_int(chan.remote_chanid)
            m.add_int(10)
            m.add_bytes(b"abc")
        t._send_user_message(m)
        log(cfg, {"event": "stray", "kind": kind, "status": status})
        late_sent.set()

    def fill_window(chan):
        # Sends until the window stays spent for two seconds: by then
        # nothing the client has granted is still on its way.
        chan.settimeout(2.0)
        block = b"w" * 32768
        try:
            while True:
                chan.send(block)
        except socket.timeout:
            pass
        chan.settimeout(None)

    def send_after_close(chan, status):
        time.sleep(after["delay_ms"] / 1000)
        m = Message()
        if after["kind"] == "data":
            m.add_byte(paramiko.common.cMSG_CHANNEL_DATA)
            m.add_int(chan.remote_chanid)
            m.add_string(b"late")
        else:
            m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
            m.add_int(chan.remote_chanid)
            m.add_string("late@vdk.test")
            m.add_boolean(True)
        t._send_user_message(m)
        log(cfg, {"event": "after_close", "kind": after["kind"], "status": status})
        late_sent.set()

    def session(chan):
        seen = server.exec_seen.get(chan.get_id())
        if seen is None:
            return
        # A session the client closes before its command, or whose
        # connection ends, has nothing more to wait for.
        deadline = time.monotonic() + TIMEOUT
        while not seen.wait(0.05):
            with lock:
                closed = chan.get_id() in held
            if closed or not t.is_active() or time.monotonic() > deadline:
                return
        command = server.commands[chan.get_id()].strip()
        status = int(command) if command.isdigit() else 0
        if command == "drop":
            # The whole connection ends at once, as a target's that crashes
            # or gives up on an assertion: no status, no CLOSE.
            log(cfg, {"event": "drop"})
            t.sock.shutdown(socket.SHUT_RDWR)
            t.close()
            return
        strays = False
        if command == "wait":
            late_sent.wait(TIMEOUT)
            chan.sendall(b"alive\n")
        else:
            with lock:
                strays = bool(stray) and command.isdigit() and not stray_taken
                if strays:
                    stray_taken.append(command)
            if strays and stray == "past_window":
                fill_window(chan)
            if strays and not stray.endswith("_after_eof"):
                send_stray(chan, status)
            if command.startswith("open "):
                chan.sendall(("refused %d\n" % open_refused(t, int(command[5:]))).encode())
            chan.sendall(("ran %s\n" % command).encode())
        chan.shutdown_write()
        if command != "wait" and strays and stray.endswith("_after_eof"):
            send_stray(chan, status)
        time.sleep(delay)
        chan.send_exit_status(status)
        with lock:
            status_sent.add(chan.get_id())
            m = held.pop(chan.get_id(), None)
        log(cfg, {"event": "late_status", "status": status, "close_first": m is not None})
        if m is not None:
            answer_close(chan, m)
        else:
            chan.close()
        if after and command != "wait":
            send_after_close(chan, status)

    threads = []
    while t.is_active():
        chan = t.accept(0.2)
        if chan is None:
            continue
        th = threading.Thread(target=session, args=(chan,), daemon=True)
        th.start()
        threads.append(th)
    for th in threads:
        th.join(TIMEOUT)
    return 0


def open_refused(t, n):
    """Opens n "forwarded-tcpip" channels one after another, for a port
    nobody asked to have forwarded: the number the client refused."""
    # paramiko logs each refusal; thousands of lines would fill the pipe of
    # a standard error nobody reads while the peer runs.
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)
    refused = 0
    for _ in range(n):
        # One open at a time on the whole transport: paramiko keeps a
        # refusal in one slot per transport, so two sessions' opens refused
        # at once can swap or lose it, and one of them then fails with
        # "Unable to open channel." instead of its refusal.
        with OPENS:
            try:
                chan = t.open_channel("forwarded-tcpip", ("127.0.0.1", 1), ("127.0.0.1", 2),
                                      timeout=TIMEOUT)
                chan.close()
            except paramiko.ChannelException:
                refused += 1
    return refused


OPENS = threading.Lock()


class Flood:
    """Floods the other side with n global requests and n requests on chan,
    all named FLOOD_REQUEST with want-reply and a number (uint32) 0..n-1,
    while it answers the other side's: request i is granted unless i % 3 ==
    0, a granted global request with its number as the reply's payload. The
    replies it gets are checked against that, in the order sent."""

    def __init__(self, t, chan, n, own_first_reply=False):
        # own_first_reply: the first reply on chan answers a request of
        # paramiko's own (a client's "exec", sent once the handlers are in
        # place, since the other side may flood before it answers it).
        self.t, self.chan, self.n = t, chan, n
        self.own_first_reply = own_first_reply
        self.cv = threading.Condition()
        self.global_replies, self.chan_replies = [], []
        self.answered_global = self.answered_chan = 0
        table = dict(type(t)._handler_table)
        original_global = table[MSG_GLOBAL_REQUEST]

        def on_global_request(tr, m):
            start = m.packet.tell()
            kind = m.get_text()
            want = m.get_boolean()
            if kind != FLOOD_REQUEST:
                m.packet.seek(start)
                return original_global(tr, m)
            i = m.get_int()
            if want:
                r = Message()
                if i % 3:
                    r.add_byte(bytes([MSG_REQUEST_SUCCESS]))
                    r.add_int(i)
                else:
                    r.add_byte(bytes([MSG_REQUEST_FAILURE]))
                tr._send_message(r)
            with self.cv:
                self.answered_global += 1
                self.cv.notify_all()

        def on_global_reply(ok):
            def handle(tr, m):
                with self.cv:
                    self.global_replies.append(m.get_int() if ok else None)
                    self.cv.notify_all()
            return handle

        table[MSG_GLOBAL_REQUEST] = on_global_request
        table[MSG_REQUEST_SUCCESS] = on_global_reply(True)
        table[MSG_REQUEST_FAILURE] = on_global_reply(False)
        t._handler_table = table

        ctable = dict(type(t)._channel_handler_table)
        original_request = ctable[MSG_CHANNEL_REQUEST]

        def on_chan_request(ch, m):
            start = m.packet.tell()
            kind = m.get_text()
            want = m.get_boolean()
            if kind != FLOOD_REQUEST:
                m.packet.seek(start)
                return original_request(ch, m)
            i = m.get_int()
            if want:
                r = Message()
                r.add_byte(bytes([MSG_CHANNEL_SUCCESS if i % 3 else MSG_CHANNEL_FAILURE]))
                r.add_int(ch.remote_chanid)
                ch.transport._send_user_message(r)
            with self.cv:
                self.answered_chan += 1
                self.cv.notify_all()

        def on_chan_reply(ok):
            original = ctable[MSG_CHANNEL_SUCCESS if ok else MSG_CHANNEL_FAILURE]

            def handle(ch, m):
                if self.own_first_reply:
                    self.own_first_reply = False
                    return original(ch, m)
                with self.cv:
                    self.chan_replies.append(ok)
                    self.cv.notify_all()
            return handle

        ctable[MSG_CHANNEL_REQUEST] = on_chan_request
        ctable[MSG_CHANNEL_SUCCESS] = on_chan_reply(True)
        ctable[MSG_CHANNEL_FAILURE] = on_chan_reply(False)
        t._channel_handler_table = ctable

    def run(self):
        """Sends the flood; returns the event to log once every reply has
        come and every request of the other side has been answered (or the
        time is up)."""
        start = time.monotonic()
        for i in range(self.n):
            g = Message()
            g.add_byte(bytes([MSG_GLOBAL_REQUEST]))
            g.add_string(FLOOD_REQUEST)
            g.add_boolean(True)
            g.add_int(i)
            self.t._send_user_message(g)
            c = Message()
            c.add_byte(bytes([MSG_CHANNEL_REQUEST]))
            c.add_int(self.chan.remote_chanid)
            c.add_string(FLOOD_REQUEST)
            c.add_boolean(True)
            c.add_int(i)
            self.t._send_user_message(c)
        n = self.n
        with self.cv:
            self.cv.wait_for(
                lambda: (len(self.global_replies) >= n and len(self.chan_replies) >= n
                         and self.answered_global >= n and self.answered_chan >= n)
                or not self.t.is_active(),
                FLOOD_TIMEOUT)
            return {
                "event": "flood",
                "seconds": time.monotonic() - start,
                "global_replies": len(self.global_replies),
                "global_in_order": self.global_replies
                == [i if i % 3 else None for i in range(n)],
                "channel_replies": len(self.chan_replies),
                "channel_in_order": self.chan_replies == [bool(i % 3) for i in range(n)],
                "answered_global": self.answered_global,
                "answered_channel": self.answered_chan,
            }


def serve_flood(cfg, t, server):
    chan = t.accept(TIMEOUT)
    # In place before the "exec" is answered: the client floods from then.
    flood = Flood(t, chan, cfg["flood"]) if chan is not None else None
    server.flood_ready.set()
    if chan is None or not server.ready.wait(TIMEOUT):
        log(cfg, {"event": "error", "error": "no session"})
        return 1
    log(cfg, flood.run())
    chan.send_exit_status(0)
    chan.shutdown_write()
    chan.close()
    deadline = time.monotonic() + TIMEOUT
    while t.is_active() and time.monotonic() < deadline:
        t.join(0.2)
    return 0


def serve_unread_flood(cfg, t, server):
    spec = cfg["unread_flood"]
    chans = [t.accept(TIMEOUT) for _ in range(server.sessions)]
    if None in chans or not server.ready.wait(TIMEOUT):
        log(cfg, {"event": "error", "error": "no session"})
        return 1
    # The answers that the reader still takes are dropped: paramiko would
    # close its channel at a refused request of its own.
    ctable = dict(type(t)._channel_handler_table)
    ctable[MSG_CHANNEL_SUCCESS] = ctable[MSG_CHANNEL_FAILURE] = lambda ch, m: None
    t._channel_handler_table = ctable
    table = dict(type(t)._handler_table)
    table[MSG_REQUEST_SUCCESS] = table[MSG_REQUEST_FAILURE] = lambda tr, m: None
    t._handler_table = table
    # The exec's answer goes out first; then the transport's reader stops
    # at its next message, and the socket is never read again.
    time.sleep(0.2)
    stop = threading.Event()
    t.packetizer.read_message = lambda: (stop.wait(), (_ for _ in ()).throw(EOFError()))[1]
    log(cfg, {"event": "unread_flood_start"})
    payload = b"x" * int(spec.get("payload", 0))
    deadline = time.monotonic() + float(spec["seconds"])
    sent = 0
    try:
        while time.monotonic() < deadline:
            m = Message()
            if spec["kind"] == "channel":
                m.add_byte(bytes([MSG_CHANNEL_REQUEST]))
                m.add_int(chans[sent % len(chans)].remote_chanid)
            else:
                m.add_byte(bytes([MSG_GLOBAL_REQUEST]))
            m.add_string("hostkeys-00@openssh.com" if spec["kind"] == "hostkeys" else FLOOD_REQUEST)
            m.add_boolean(bool(spec.get("want_reply", True)))
            m.add_string(payload)
            t.packetizer.send_message(m)
            sent += 1
    except Exception:  # the bridge hung up: the count so far stands
        pass
    log(cfg, {"event": "unread_flood", "sent": sent})
    stop.set()
    return 0


def proxied_session(cfg, work):
    """Reaches the server through CONFIG["proxy_command"], logs in and runs
    work(transport, session); 0 once it has returned, 1 on an error."""
    publish_port(cfg, 0)
    sock = paramiko.ProxyCommand(cfg["proxy_command"])
    t = make_transport(cfg, sock)
    try:
        t.start_client(timeout=TIMEOUT)
        t.auth_publickey(cfg["user"], load_host_key(cfg["key"]))
        work(t, t.open_session(timeout=TIMEOUT))
    except Exception as e:  # reported to the test through the log and status
        log(cfg, {"event": "error", "error": repr(e)})
        return 1
    finally:
        t.close()
    return 0


def eof_after(cfg):
    def work(t, chan):
        chan.exec_command(cfg["command"])
        replies = []
        ctable = dict(type(t)._channel_handler_table)
        closed = threading.Event()
        original_close = ctable[paramiko.common.MSG_CHANNEL_CLOSE]

        def on_reply(ok):
            def handle(ch, m):
                replies.append(ok)
            return handle

        def on_close(ch, m):
            closed.set()
            return original_close(ch, m)

        ctable[MSG_CHANNEL_SUCCESS] = on_reply(True)
        ctable[MSG_CHANNEL_FAILURE] = on_reply(False)
        ctable[paramiko.common.MSG_CHANNEL_CLOSE] = on_close
        t._channel_handler_table = ctable
        for i in range(int(cfg["requests"])):
            c = Message()
            c.add_byte(bytes([MSG_CHANNEL_REQUEST]))
            c.add_int(chan.remote_chanid)
            c.add_string(FLOOD_REQUEST)
            c.add_boolean(True)
            c.add_int(i)
            t._send_user_message(c)
        chan.shutdown_write()
        closed.wait(FLOOD_TIMEOUT)
        log(cfg, {"event": "eof_after", "replies": len(replies), "closed": closed.is_set()})
    return proxied_session(cfg, work)


def flood_client(cfg):
    def work(t, chan):
        flood = Flood(t, chan, cfg["flood"], own_first_reply=True)
        chan.exec_command("flood")
        log(cfg, flood.run())
        chan.status_event.wait(TIMEOUT)
    return proxied_session(cfg, work)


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
    # paramiko's Channel.__del__ closes the channel, which takes the
    # transport's send lock: a collection of cycles that runs while a thread
    # holds that lock (in the middle of its own send) deadlocks the whole
    # transport, and the peer stops answering. Cycles are left to the end of
    # this short-lived process; reference counting still frees the rest.
    gc.disable()
    mode, cfg = sys.argv[1], json.loads(sys.argv[2])
    if mode == "flood":
        sys.exit(flood_client(cfg))
    if mode == "eof_after":
        sys.exit(eof_after(cfg))
    sys.exit(serve(cfg) if mode == "server" else client(cfg))


if __name__ == "__main__":
    main()
