"""Local servers for tests and the demo (not part of the module): the voice server with
WebTransport and datagrams, its certificates, and a small aioquic WebTransport client."""
