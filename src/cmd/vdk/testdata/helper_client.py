#!/usr/bin/python3
"""A client of the helper service independent of ours: python3-grpcio on raw
bytes, or Python's own TLS for the checks below the RPC layer.

  helper_client.py call ADDR CA CERT KEY METHOD
      One unary call with an empty request over mutual TLS (CERT and KEY may
      be "" to present no certificate); prints "ok <answer hex>" or
      "error <CODE> <details>".
  helper_client.py streams ADDR CA CERT KEY DATADIR
      Two Watch calls and a UIActions call; prints "quiet <n> <n>" (events
      before any change), replaces DATADIR/state.json, prints "saved <hex>
      <hex>" (the events each call got), then the status of a second
      UIActions call ("second <CODE> <details>"), "holding", and keeps the
      calls open until its own standard input ends; then prints how the
      first calls ended.
  helper_client.py settings ADDR CA CERT KEY
      TLS without ALPN, then the HTTP/2 client preface; prints the type of
      the first frame the server sends ("settings" or "frame <n>") and the
      negotiated protocol ("alpn none").
"""
import socket
import ssl
import sys


def call(addr, ca, cert, key, method):
    import grpc
    root = open(ca, "rb").read()
    if cert:
        creds = grpc.ssl_channel_credentials(root, open(key, "rb").read(), open(cert, "rb").read())
    else:
        creds = grpc.ssl_channel_credentials(root)
    with grpc.secure_channel(addr, creds) as ch:
        try:
            if method.endswith(("/Watch", "/Prepare")):
                answer = b"".join(ch.unary_stream(method)(b"", timeout=20))
            else:
                answer = ch.unary_unary(method)(b"", timeout=20)
            print("ok " + answer.hex())
        except grpc.RpcError as e:
            print("error %s %s" % (e.code().name, e.details()))


def streams(addr, ca, cert, key, datadir):
    import json
    import os
    import queue
    import threading
    import time
    import grpc
    creds = grpc.ssl_channel_credentials(
        open(ca, "rb").read(), open(key, "rb").read(), open(cert, "rb").read())
    ch = grpc.secure_channel(addr, creds)
    got = [[], []]
    ends = []

    def watch(i):
        call = ch.unary_stream("/helper.Agent/Watch")(b"")
        try:
            for ev in call:
                got[i].append(ev.hex())
        except grpc.RpcError as e:
            ends.append("watch %s" % e.code().name)

    threads = [threading.Thread(target=watch, args=(i,), daemon=True) for i in (0, 1)]
    for t in threads:
        t.start()
    answers = queue.Queue()

    def replies():
        while True:
            item = answers.get()
            if item is None:
                return
            yield item

    first = ch.stream_stream("/helper.Agent/UIActions")(replies())
    time.sleep(1.0)
    print("quiet %d %d" % (len(got[0]), len(got[1])), flush=True)
    tmp = os.path.join(datadir, "state.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"version": "v1", "teams": []}, f)
    os.replace(tmp, os.path.join(datadir, "state.json"))
    time.sleep(1.5)
    print("saved %s %s" % (",".join(got[0]), ",".join(got[1])), flush=True)
    second = ch.stream_stream("/helper.Agent/UIActions")(iter([]))
    try:
        for _ in second:
            pass
        print("second OK", flush=True)
    except grpc.RpcError as e:
        print("second %s %s" % (e.code().name, e.details()), flush=True)
    print("holding", flush=True)
    sys.stdin.read()
    answers.put(None)
    try:
        for _ in first:
            pass
        print("first ended OK", flush=True)
    except grpc.RpcError as e:
        print("first ended %s" % e.code().name, flush=True)


def settings(addr, ca, cert, key):
    host, port = addr.rsplit(":", 1)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.load_verify_locations(ca)
    tls.load_cert_chain(cert, key)
    with socket.create_connection((host, int(port)), timeout=20) as raw:
        with tls.wrap_socket(raw, server_hostname=host) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
            head = b""
            while len(head) < 9:
                more = s.recv(9 - len(head))
                if not more:
                    break
                head += more
            kind = "settings" if len(head) == 9 and head[3] == 4 else "frame %r" % head
            print("%s alpn %s" % (kind, s.selected_alpn_protocol() or "none"))


if __name__ == "__main__":
    if sys.argv[1] == "call":
        call(*sys.argv[2:7])
    elif sys.argv[1] == "streams":
        streams(*sys.argv[2:7])
    else:
        settings(*sys.argv[2:6])
