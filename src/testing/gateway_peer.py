"""An access gateway independent of ours, for wire-compatibility tests.

Runs on Debian's python3-grpcio with generic handlers on raw bytes; the
few messages it reads and writes are coded here by hand (no generated
code). Two modes:

    gateway_peer.py serve CONFIG_JSON
        Serves gateway.SSH (and gateway.GatewayMetadataService when
        CONFIG["capabilities"] is set) on 127.0.0.1, an ephemeral port
        written to CONFIG["port_file"]. CONFIG: "cert_chain", "key" (PEM
        files), "client_ca" (PEM file; with it client certificates are
        required and verified), "log" (one JSON line per stream: req (hex),
        connection_type, version, the client certificate's PEM), "banner"
        (sent before any data), "capabilities" ({"ssh": bool}). Each SSH
        stream is relayed to the "host:port" its init's req names.
        gateway.RDP is served as well: its first message's hop text is
        logged, then CONFIG["rdp"] drives the handshake: "identities" (a
        credential request with these, answered or not; absent: none),
        "launch" (file sent as the launch certificate), "verify" and
        "verify_id" (a certificate question sent after the launch); then
        data is echoed. "rdp_log" gets one JSON line per event: init (hops
        hex), creds (identity, password), verify_response (id, trusted).
        CONFIG["capabilities"] may also hold "rdp".

    gateway_peer.py tls12 CONFIG_JSON
        A plain TLS server that speaks TLS 1.2 at most ("cert_chain", "key",
        "port_file"): a gateway too old for the client.
"""
import json
import os
import queue
import socket
import ssl
import sys
import threading
from concurrent import futures

import grpc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def publish_port(cfg, port):
    with open(cfg["port_file"] + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])


# ---- the protobuf wire format, as far as these messages need it ----

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(buf, i):
    shift = n = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def fields(buf):
    """(number, value) pairs: ints for varints, bytes for lengths."""
    i = 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, i = read_varint(buf, i)
        elif kind == 2:
            size, i = read_varint(buf, i)
            value, i = buf[i:i + size], i + size
        else:
            raise ValueError("wire type %d" % kind)
        yield number, value


def length_field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def data_message(payload):
    # SSHStreamResponse{data: TransportData{data}}
    return length_field(20, length_field(1, payload))


def banner_message(text):
    # SSHStreamResponse{bannerText: BannerText{banner}}
    return length_field(30, length_field(1, text.encode()))


def rdp_launch(pem):
    # RDPStreamResponse{launch_rdp_client: LaunchRDPClient{pemEncodedCertificate}}
    return length_field(50, length_field(1, pem))


def rdp_verify(pem, ident):
    # RDPStreamResponse{verify_target_x509_request: {pemEncodedCertificate, id}}
    body = length_field(1, pem)
    if ident:
        body += varint(2 << 3) + varint(ident)
    return length_field(40, body)


def rdp_credential_request(identities):
    # RDPStreamResponse{req: ADCredentialRequest{adIdentities...}}
    return length_field(2, b"".join(length_field(1, i.encode()) for i in identities))


def rdp_data(payload):
    # RDPStreamResponse{data: TransportData{data}}
    return length_field(1, length_field(1, payload))


# ---- the gateway ----

def serve(cfg):
    def ssh_stream(requests, context):
        first = next(requests, None)
        if first is None:
            return
        init = dict(fields(dict(fields(first)).get(10, b"")))
        peer = context.auth_context().get("x509_pem_cert", [b""])
        with open(cfg["log"], "a") as f:
            f.write(json.dumps({"req": init.get(1, b"").hex(),
                                "connection_type": init.get(2, 0),
                                "version": init.get(3, 0),
                                "client_cert": peer[0].decode()}) + "\n")
        if "banner" in cfg:
            yield banner_message(cfg["banner"])
        host, port = init.get(1, b"").decode().rsplit(":", 1)
        conn = socket.create_connection((host, int(port)))

        def up():
            try:
                for raw in requests:
                    data = dict(fields(raw)).get(20)
                    if data is not None:
                        conn.sendall(dict(fields(data)).get(1, b""))
            finally:
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        threading.Thread(target=up, daemon=True).start()
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                yield data_message(chunk)
        finally:
            conn.close()

    lock = threading.Lock()

    def rdp_event(event):
        with lock, open(cfg["rdp_log"], "a") as f:
            f.write(json.dumps(event) + "\n")

    def rdp_client_message(raw):
        """Logs an answer of the client; returns the data it carries, if any."""
        f = dict(fields(raw))
        if 3 in f:
            creds = dict(fields(f[3]))
            rdp_event({"event": "creds", "identity": creds.get(1, b"").decode(),
                       "password": creds.get(2, b"").decode()})
        elif 40 in f:
            answer = dict(fields(f[40]))
            rdp_event({"event": "verify_response", "trusted": answer.get(1, 0),
                       "id": answer.get(2, 0)})
        elif 2 in f:
            return dict(fields(f[2])).get(1, b"")
        return None

    def rdp_stream(requests, context):
        rdp = cfg.get("rdp", {})
        first = next(requests, None)
        if first is None:
            return
        init = dict(fields(dict(fields(first)).get(1, b"")))
        rdp_event({"event": "init", "hops": init.get(1, b"").hex()})
        if "identities" in rdp:
            yield rdp_credential_request(rdp["identities"])
            answer = next(requests, None)
            if answer is None:
                return
            rdp_client_message(answer)
        yield rdp_launch(read(rdp["launch"]))
        if "verify" in rdp:
            yield rdp_verify(read(rdp["verify"]), rdp.get("verify_id", 0))
        # Reading goes on while an echo waits to be sent, as a relaying
        # gateway's two directions do: a client answering a question while
        # its data waits must not find the gateway deaf.
        echoes = queue.Queue()

        def read_all():
            try:
                for raw in requests:
                    data = rdp_client_message(raw)
                    if data is not None:
                        echoes.put(data)
            finally:
                echoes.put(None)

        threading.Thread(target=read_all, daemon=True).start()
        while True:
            data = echoes.get()
            if data is None:
                return
            yield rdp_data(data)

    def capabilities(request, context):
        # GatewayCapabilitiesResponse{vaultedPasswordSSH = 1, vaultedPasswordRDP = 2}
        out = b""
        for number, name in ((1, "ssh"), (2, "rdp")):
            if cfg["capabilities"].get(name, False):
                out += varint(number << 3) + varint(1)
        return out

    raw = dict(request_deserializer=lambda b: b, response_serializer=lambda b: b)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "gateway.SSH", {"Stream": grpc.stream_stream_rpc_method_handler(ssh_stream, **raw)}),))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "gateway.RDP", {"Stream": grpc.stream_stream_rpc_method_handler(rdp_stream, **raw)}),))
    if "capabilities" in cfg:
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            "gateway.GatewayMetadataService",
            {"Capabilities": grpc.unary_unary_rpc_method_handler(capabilities, **raw)}),))
    ca = read(cfg["client_ca"]) if "client_ca" in cfg else None
    creds = grpc.ssl_server_credentials([(read(cfg["key"]), read(cfg["cert_chain"]))],
                                        root_certificates=ca, require_client_auth=ca is not None)
    publish_port(cfg, server.add_secure_port("127.0.0.1:0", creds))
    server.start()
    server.wait_for_termination()


def tls12(cfg):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cfg["cert_chain"], cfg["key"])
    listener = socket.create_server(("127.0.0.1", 0))
    publish_port(cfg, listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (ssl.SSLError, OSError):
            pass


if __name__ == "__main__":
    {"serve": serve, "tls12": tls12}[sys.argv[1]](json.loads(sys.argv[2]))
