import os
import sys

# Fixtures of the dev servers (voice_server, voice_server_factory, trust_dev_ca, ...).
pytest_plugins = ["devserver_fixtures"]

# The dev build stages the package under build/dev/python; ./dev test puts it on PYTHONPATH.
_stage = os.path.join(os.path.dirname(__file__), "..", "..", "build", "dev", "python")
if os.path.isdir(_stage) and _stage not in sys.path:
    sys.path.insert(0, os.path.abspath(_stage))
