"""Cost per call of OrvistoClient.call_rpc_json beside a Python method that
does the same forwarding, `return self.session.request_json(args=args)`,
over the same session, one whose request_json only returns the request, so
that the forwarding is nearly all there is. (The stand-in gateway session
records every call, which over a million calls measures its own growth.)
Run with the project's venv:
.venv/bin/python bench/rpc_forward_bench.py
"""
from per_call import compare
from plovane.mod.tradeapi.sdk.gate_link import OrvistoClient
from plovane.mod.tradeapi.sdk.session_ov import gateway


class PythonClient(object):
    def __init__(self, session):
        self.session = session

    def call_rpc_json(self, args):
        return self.session.request_json(args=args)


class EchoSession(object):
    def request_json(self, args):
        return args


def main():
    gateway.reset()
    client = OrvistoClient()  # made over the stand-in session, which it then closes
    opened = client.session
    request = {"method": "query_fund", "params": {"fund_token": "t"}}
    try:
        client.session = EchoSession()
        python = PythonClient(client.session)
        assert client.call_rpc_json(request) is python.call_rpc_json(request) is request
        names = {"client": client, "python": python, "request": request}
        compare([
            ("call_rpc_json(request)", "client.call_rpc_json(request)", "python.call_rpc_json(request)", names),
            ("call_rpc_json(args=request)", "client.call_rpc_json(args=request)",
             "python.call_rpc_json(args=request)", names),
        ])
    finally:
        client.session = opened
        client.close()
        gateway.reset()


if __name__ == "__main__":
    main()
