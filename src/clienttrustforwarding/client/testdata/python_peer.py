"""A forwarding peer independent of ours, for wire-compatibility tests.

Runs on Debian's python3-grpcio with a generic handler on raw bytes: no
generated code, the answers are encoded here by hand. Usage:

    python_peer.py SOCKET CONFIG_JSON

CONFIG_JSON holds "team" (id, name, user, url; absent: no account), "token",
"expires_at" (Unix seconds; absent: none) and "log" (a file that receives
one line per call: the method name and the request bytes in hex).
"""
import json
import sys
from concurrent import futures

import grpc

SERVICE = "client_trust_forwarding.ClientTrustForwarding"


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def string_field(number, text):
    b = text.encode()
    return varint(number << 3 | 2) + varint(len(b)) + b


def main():
    sock, cfg = sys.argv[1], json.loads(sys.argv[2])

    def log(method, request):
        with open(cfg["log"], "a") as f:
            f.write("%s %s\n" % (method, request.hex()))

    def team_info(request, context):
        log("RequestTeamInfo", request)
        team = cfg.get("team")
        if team is None:
            context.abort(grpc.StatusCode.UNKNOWN,
                          "error: no valid team info defined for client trust forwarding")
        return (string_field(1, team["id"]) + string_field(2, team["name"]) +
                string_field(3, team["user"]) + string_field(4, team["url"]))

    def token(request, context):
        log("RequestTrustForwardToken", request)
        out = string_field(1, cfg["token"]) + string_field(2, "https://ignored.example.com/v1")
        if "expires_at" in cfg:
            ts = varint(1 << 3 | 0) + varint(cfg["expires_at"])
            out += varint(3 << 3 | 2) + varint(len(ts)) + ts
        return out

    def ping(request, context):
        log("Ping", request)
        return b""

    raw = dict(request_deserializer=lambda b: b, response_serializer=lambda b: b)
    handlers = {
        "RequestTrustForwardToken": grpc.unary_unary_rpc_method_handler(token, **raw),
        "Ping": grpc.unary_unary_rpc_method_handler(ping, **raw),
        "RequestTeamInfo": grpc.unary_unary_rpc_method_handler(team_info, **raw),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    server.add_insecure_port("unix:" + sock)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
