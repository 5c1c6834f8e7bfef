"""A broker peer independent of ours, for wire-compatibility tests.

Runs on Debian's python3-grpcio with generic handlers on raw bytes: no
generated code. Two modes:

    broker_peer.py serve CONFIG_JSON
        Serves tunnel.RDPTunnel on 127.0.0.1 (an ephemeral port, written to
        CONFIG["port_file"]). CONFIG: "cert_chain", "key" (PEM files; absent:
        plaintext), "client_ca" (PEM file; with it client certificates are
        required and verified), "log" (a file receiving one JSON line per
        call: method, user agent, request hex, the client certificate's PEM),
        "answer_hex" (the CreateSession answer), "error" ([code, message]:
        every call fails with it).

    broker_peer.py call CONFIG_JSON
        Calls CreateSession once on CONFIG["target"] over TLS: "ca", "cert",
        "key" (PEM files), "name" (the server name expected), "request_hex".
        Prints the answer in hex, or "error <code> <details>".
"""
import json
import sys
from concurrent import futures

import grpc

SERVICE = "tunnel.RDPTunnel"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def serve(cfg):
    def log(method, request, context):
        ua = dict(context.invocation_metadata()).get("user-agent", "")
        peer = context.auth_context().get("x509_pem_cert", [b""])
        with open(cfg["log"], "a") as f:
            f.write(json.dumps({"method": method, "user_agent": ua, "request": request.hex(),
                                "client_cert": peer[0].decode()}) + "\n")

    def fail(context):
        code, message = cfg["error"]
        context.abort(grpc.StatusCode[code], message)

    def create_session(request, context):
        log("CreateSession", request, context)
        if "error" in cfg:
            fail(context)
        return bytes.fromhex(cfg.get("answer_hex", ""))

    def cert(request, context):
        log("GetRDPServerCert", request, context)
        if "error" in cfg:
            fail(context)
        return bytes.fromhex(cfg.get("fingerprint_hex", ""))

    raw = dict(request_deserializer=lambda b: b, response_serializer=lambda b: b)
    handlers = {
        "CreateSession": grpc.unary_unary_rpc_method_handler(create_session, **raw),
        "GetRDPServerCert": grpc.unary_unary_rpc_method_handler(cert, **raw),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    if "cert_chain" in cfg:
        ca = read(cfg["client_ca"]) if "client_ca" in cfg else None
        creds = grpc.ssl_server_credentials([(read(cfg["key"]), read(cfg["cert_chain"]))],
                                            root_certificates=ca,
                                            require_client_auth=ca is not None)
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    with open(cfg["port_file"] + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])
    server.wait_for_termination()


def call(cfg):
    creds = grpc.ssl_channel_credentials(root_certificates=read(cfg["ca"]),
                                         private_key=read(cfg["key"]),
                                         certificate_chain=read(cfg["cert"]))
    opts = [("grpc.ssl_target_name_override", cfg["name"])]
    with grpc.secure_channel(cfg["target"], creds, options=opts) as ch:
        fn = ch.unary_unary("/%s/CreateSession" % SERVICE, request_serializer=lambda b: b,
                            response_deserializer=lambda b: b)
        try:
            print(fn(bytes.fromhex(cfg["request_hex"]), timeout=20).hex())
        except grpc.RpcError as e:
            print("error %s %s" % (e.code().name, e.details()))


if __name__ == "__main__":
    {"serve": serve, "call": call}[sys.argv[1]](json.loads(sys.argv[2]))
