#!/usr/bin/python3
"""A client of the helper service independent of ours: python3-grpcio on raw
bytes, or Python's own TLS for the checks below the RPC layer.

  helper_client.py call ADDR CA CERT KEY METHOD
      One unary call with an empty request over mutual TLS (CERT and KEY may
      be "" to present no certificate); prints "ok <answer hex>" or
      "error <CODE> <details>".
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
        fn = ch.unary_unary(method)
        try:
            answer = fn(b"", timeout=20)
            print("ok " + answer.hex())
        except grpc.RpcError as e:
            print("error %s %s" % (e.code().name, e.details()))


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
    else:
        settings(*sys.argv[2:6])
