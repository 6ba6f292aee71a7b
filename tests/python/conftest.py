import os
import sys

# Fixtures of the dev servers (voice_server, voice_server_factory, trust_dev_ca, ...).
pytest_plugins = ["devserver_fixtures"]

# The dev build stages the package under build/dev/python; ./dev test puts it on PYTHONPATH, and
# an explicit PYTHONPATH (another build directory) wins.
_stage = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "dev", "python"))
if not os.environ.get("PYTHONPATH") and os.path.isdir(_stage) and _stage not in sys.path:
    sys.path.insert(0, _stage)
