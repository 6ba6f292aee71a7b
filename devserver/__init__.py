"""Local servers for tests and the demo (not part of the module): the voice server with
WebTransport and datagrams, the gateway that exchanges room tokens, their certificates, and a
small aioquic WebTransport client."""
