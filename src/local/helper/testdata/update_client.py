#!/usr/bin/python3
"""A client of the helper's update service independent of ours: python3-grpcio
on raw bytes over mutual TLS.

  update_client.py ADDR CA CERT KEY METHOD REQUEST_HEX
      One call of METHOD ("/update.Update/Prepare") with the request's bytes
      in hex; prints "msg <hex>" for each answer message, then "end OK" or
      "end <CODE> <details>".
"""
import sys

import grpc


def main(addr, ca, cert, key, method, request_hex):
    creds = grpc.ssl_channel_credentials(
        open(ca, "rb").read(), open(key, "rb").read(), open(cert, "rb").read())
    request = bytes.fromhex(request_hex)
    with grpc.secure_channel(addr, creds) as ch:
        try:
            if method.endswith(("/Watch", "/Prepare")):
                for msg in ch.unary_stream(method)(request, timeout=30):
                    print("msg " + msg.hex(), flush=True)
            else:
                print("msg " + ch.unary_unary(method)(request, timeout=30).hex())
            print("end OK")
        except grpc.RpcError as e:
            print("end %s %s" % (e.code().name, e.details()))


if __name__ == "__main__":
    main(*sys.argv[1:7])
